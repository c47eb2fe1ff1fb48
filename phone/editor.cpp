// The configuration editor's model of a file, and the one-shot change of an
// item in the file Korvi uses.
#include "phone/editor.h"

#include <cstring>

#include "phone/phone.h"

namespace korvi {

namespace {

constexpr uint32_t kHeaderSize = 44;
constexpr uint32_t kLabelSize = 32;
constexpr uint32_t kTypePath = 2, kTypeText = 4, kTypeChoice = 5;
// Larger fields than these are no configuration file the editor knows.
constexpr uint32_t kMaxTextField = 4096;
constexpr uint32_t kMaxLabels = 64;

uint32_t word_at(const std::string& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

void put_word(std::string& bytes, size_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }

// The 8-bit text of a field: up to its first NUL, never past the field.
std::string field_text(const std::string& bytes, size_t offset, size_t size) {
  std::string raw = bytes.substr(offset, size);
  size_t nul = raw.find('\0');
  if (nul != std::string::npos) raw.resize(nul);
  return cp1251_to_utf8(raw);
}

// UTF-8 to cp1251, false when a character has no cp1251 form.
bool to_cp1251(const std::string& utf8, std::string* out) {
  *out = utf8_to_cp1251(utf8);
  return cp1251_to_utf8(*out) == utf8 && out->find('\0') == std::string::npos;
}

std::string message_path(const std::string& path) { return cp1251_to_utf8(path); }

bool parse_index(const std::string& s, uint32_t* out) {
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string ConfigItem::value() const {
  if (!is_choice()) return text;
  if (choice < labels.size()) return labels[choice];
  return "[" + std::to_string(choice) + "]";
}

bool ConfigEditor::open(const std::string& path, std::string* error) {
  close();
  Files& files = phone_.files();
  int fh = files.open(path, 0x8000, 0x80);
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
  if (!parse(error)) {
    close();
    return false;
  }
  open_ = true;
  return true;
}

bool ConfigEditor::parse(std::string* error) {
  items_.clear();
  size_t at = 0;
  while (at < bytes_.size()) {
    auto fail = [&](const std::string& why) {
      *error = message_path(path_) + ": item at byte " + std::to_string(at) + ": " + why;
      return false;
    };
    if (bytes_.size() - at < kHeaderSize) return fail("the file ends inside the item header");
    ConfigItem item;
    item.offset = static_cast<uint32_t>(at);
    item.type = word_at(bytes_, at);
    item.name = field_text(bytes_, at + 4, 32);
    item.min = word_at(bytes_, at + 36);
    item.max = word_at(bytes_, at + 40);
    size_t value = at + kHeaderSize;
    size_t size = 0;
    if (item.type == kTypePath || item.type == kTypeText) {
      if (item.max >= kMaxTextField) return fail("a text field of " + std::to_string(item.max) + " bytes");
      size = item.max + 1;
    } else if (item.type == kTypeChoice) {
      if (item.max > kMaxLabels) return fail(std::to_string(item.max) + " labels");
      size = 4 + kLabelSize * item.max;
    } else {
      return fail("unknown type " + std::to_string(item.type));
    }
    if (bytes_.size() - value < size) return fail("the file ends inside the value");
    if (item.is_choice()) {
      item.choice = word_at(bytes_, value);
      for (uint32_t i = 0; i < item.max; ++i) item.labels.push_back(field_text(bytes_, value + 4 + kLabelSize * i, kLabelSize));
    } else {
      item.text = field_text(bytes_, value, size);
    }
    items_.push_back(std::move(item));
    at = value + size;
  }
  if (items_.empty()) {
    *error = message_path(path_) + ": no items";
    return false;
  }
  return true;
}

void ConfigEditor::close() {
  open_ = false;
  modified_ = false;
  path_.clear();
  bytes_.clear();
  items_.clear();
}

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
  ConfigItem& item = items_[index];
  size_t field = item.offset + kHeaderSize;
  if (item.is_choice()) {
    uint32_t choice = 0;
    bool found = false;
    for (size_t i = 0; i < item.labels.size() && !found; ++i)
      if (item.labels[i] == value) choice = static_cast<uint32_t>(i), found = true;
    if (!found && parse_index(value, &choice)) found = choice < item.labels.size();
    if (!found) {
      std::string known;
      for (const std::string& l : item.labels) known += (known.empty() ? "" : ", ") + ("\"" + l + "\"");
      *error = "\"" + item.name + "\" takes one of " + known + " (or its number from 0)";
      return false;
    }
    item.choice = choice;
    put_word(bytes_, field, choice);
  } else {
    std::string text;
    if (!to_cp1251(value, &text)) {
      *error = "\"" + item.name + "\": the text has characters that cp1251 cannot hold";
      return false;
    }
    if (text.size() > item.max) {
      *error = "\"" + item.name + "\" holds at most " + std::to_string(item.max) + " bytes";
      return false;
    }
    std::memset(&bytes_[field], 0, item.max + 1);
    std::memcpy(&bytes_[field], text.data(), text.size());
    item.text = value;
  }
  modified_ = true;
  return true;
}

bool ConfigEditor::step(size_t index, int delta) {
  if (!open_ || index >= items_.size() || !items_[index].is_choice() || items_[index].labels.empty()) return false;
  ConfigItem& item = items_[index];
  uint32_t n = static_cast<uint32_t>(item.labels.size());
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
  int fh = files.open(path_, 0x302, 0x180);
  if (fh < 0) {
    *error = "cannot write " + message_path(path_) + " (" + files.last_error() + ")";
    return false;
  }
  int n = files.write(fh, bytes_.data(), static_cast<int>(bytes_.size()));
  files.close(fh);
  if (n != static_cast<int>(bytes_.size())) {
    *error = "cannot write " + message_path(path_) + ": " + std::to_string(n < 0 ? 0 : n) + " of " +
             std::to_string(bytes_.size()) + " bytes written";
    return false;
  }
  modified_ = false;
  // The announcement: the idle task is told which file was saved.
  Phone* phone = &phone_;
  std::string saved = path_;
  phone_.post([phone, saved] {
    uint32_t text = phone->firmware_text(saved);
    phone->deliver_message(phone->idle_id(), kMsgReconfigure, 0, text);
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
