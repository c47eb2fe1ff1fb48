// The configuration editor's model of a file, and the one-shot change of an
// item in the file Korvi uses.
#include "phone/editor.h"

#include <cstring>

#include "phone/phone.h"

namespace korvi {

namespace {

// Paths are held and passed to the file calls as cp1251; only error texts need the UTF-8 form.
std::string message_path(const std::string& path) { return cp1251_to_utf8(path); }

}  // namespace

// Whatever was open is dropped first, unsaved changes included, so a failed open leaves the editor
// closed rather than on the old file.
bool ConfigEditor::open(const std::string& path, std::string* error) {
  close();
  Files& files = phone_.files();
  int fh = files.open(path, Files::kReadFlags, Files::kReadMode);
  if (fh < 0) {
    *error = "cannot open " + message_path(path) + " (" + files.last_error() + ")";
    return false;
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    int n = files.read(fh, buf, sizeof buf);
    if (n < 0) {
      files.close(fh);
      *error = "cannot read " + message_path(path);
      return false;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  files.close(fh);
  path_ = path;
  bytes_ = std::move(bytes);
  // parse() reads bytes_ and names path_ in its error, so both are set before it and cleared only
  // after it fails.
  if (!parse(error)) {
    close();
    return false;
  }
  open_ = true;
  return true;
}

bool ConfigEditor::parse(std::string* error) {
  if (parse_config_items(bytes_, &items_, error)) return true;
  *error = message_path(path_) + ": " + *error;
  return false;
}

void ConfigEditor::close() {
  open_ = false;
  modified_ = false;
  path_.clear();
  bytes_.clear();
  items_.clear();
}

// With duplicate names the first item in file order wins; -1 when none matches.
int ConfigEditor::find(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].name == name) return static_cast<int>(i);
  return -1;
}

bool ConfigEditor::set(size_t index, const std::string& value, std::string* error) {
  if (!open_ || index >= items_.size()) {
    *error = "no item " + std::to_string(index);
    return false;
  }
  // This changes the raw bytes and the parsed item together, which is why save() can write bytes_
  // without rebuilding the file from items_.
  if (!set_config_item(&bytes_, &items_[index], value, error)) return false;
  modified_ = true;
  return true;
}

bool ConfigEditor::step(size_t index, int delta) {
  if (!open_ || index >= items_.size() || !items_[index].is_choice() || items_[index].labels.empty()) return false;
  ConfigItem& item = items_[index];
  uint32_t n = static_cast<uint32_t>(item.labels.size());
  // The remainder keeps the sign of delta, so adding n before the unsigned sum keeps it from going
  // below zero: with 3 labels, choice 0 and delta -4, it is (0 + 3 - 1) % 3 = 2. A stored index
  // that names no label goes to 0, whatever delta is.
  uint32_t next = item.choice >= n ? 0 : (item.choice + n + static_cast<uint32_t>(delta % static_cast<int>(n))) % n;
  std::string ignored;
  return set(index, std::to_string(next), &ignored);
}

bool ConfigEditor::save(std::string* error) {
  if (!open_) {
    *error = "no file is open";
    return false;
  }
  Files& files = phone_.files();
  int fh = files.open(path_, Files::kWriteFlags, Files::kWriteMode);
  if (fh < 0) {
    *error = "cannot write " + message_path(path_) + " (" + files.last_error() + ")";
    return false;
  }
  int n = files.write(fh, bytes_.data(), static_cast<int>(bytes_.size()));
  files.close(fh);
  // After a short or failed write modified_ stays set and nothing is announced.
  if (n != static_cast<int>(bytes_.size())) {
    *error = "cannot write " + message_path(path_) + ": " + std::to_string(n < 0 ? 0 : n) + " of " +
             std::to_string(bytes_.size()) + " bytes written";
    return false;
  }
  modified_ = false;
  // The announcement: the idle task is told which file was saved.
  Phone* phone = &phone_;
  // The callback takes copies and not the editor, which may be gone when it runs: configure_item's
  // is a local.
  std::string saved = path_;
  phone_.post([phone, saved] {
    uint32_t text = phone->firmware_text(saved);
    phone->deliver_message(phone->idle_id(), kMsgReconfigure, 0, text);
    // The message carries only the address of the text, which is valid just until the delivery
    // returns.
    phone->free_firmware(text);
  });
  return true;
}

bool configure_item(Phone& phone, const std::string& item, const std::string& value, std::string* error) {
  if (!phone.image_loaded()) {
    *error = "Korvi is not loaded";
    return false;
  }
  uint32_t name = phone.symbol("successed_config_filename");
  if (!name) {
    *error = "the image has no successed_config_filename";
    return false;
  }
  const char* text = at<const char>(name);
  // The name lies in image memory, so the scan stops at 128 bytes even without a terminator.
  std::string path(text, strnlen(text, 128));
  if (path.empty()) {
    *error = "Korvi has loaded no configuration file yet";
    return false;
  }
  ConfigEditor editor(phone);
  if (!editor.open(path, error)) return false;
  int index = editor.find(item);
  if (index < 0) {
    *error = message_path(path) + " has no item \"" + item + "\"";
    return false;
  }
  return editor.set(static_cast<size_t>(index), value, error) && editor.save(error);
}

}  // namespace korvi
