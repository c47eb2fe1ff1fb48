// fw_execute_file and the configuration editor task.
#include <cstdio>
#include <cstring>

#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "phone/phone.h"

namespace korvi {

namespace {

const char kFileNotFound[] = "File not found";

// Only ASCII letters are folded, which is enough for the extension: "A.BCFG" and "a.bcfg" both
// match.
bool ends_with_bcfg(const std::string& path) {
  static const char kExt[] = ".bcfg";
  // Leaves out the terminating NUL, so n is 5.
  size_t n = sizeof kExt - 1;
  if (path.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = path[path.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExt[i]) return false;
  }
  return true;
}

// Bytes of the UTF-8 character at text[i] (1 for a byte that starts none).
size_t utf8_length(const std::string& text, size_t i) {
  // The lead byte gives the length, for example 0xD0 means 2. If a continuation byte is absent or
  // wrong the result falls back to 1, so a caller that steps by it always advances and never
  // passes the end of the text.
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  for (size_t k = 1; k < n; ++k)
    if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  return n;
}

// A character for a message: itself in quotes, or its bytes when it is not printable.
std::string quoted_char(const std::string& c) {
  unsigned char first = static_cast<unsigned char>(c[0]);
  // A lone byte from 0x80 up is a piece of broken UTF-8 and would spoil the status line if shown
  // raw. A line feed becomes "the byte 0x0A".
  if (c.size() == 1 && (first < 0x20 || first >= 0x7F)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "the byte 0x%02X", first);
    return buf;
  }
  return "\"" + c + "\"";
}

}  // namespace

const char* launch_outcome_name(Launch::Outcome outcome) {
  switch (outcome) {
    case Launch::Outcome::Missing: return "missing";
    case Launch::Outcome::Editor: return "editor";
    case Launch::Outcome::Program: return "program";
  }
  return "?";
}

void Phone::install_launcher() {
  // The editor task takes every message; its window closing ends it.
  uint32_t editor_message = add_routine("editor message handler", [this](const uint32_t* a) {
    if (!handler_arguments_hold("the editor's message handler", a, 0)) return 0u;
    const Message* m = at<Message>(a[1]);
    if (m->code == kMsgGuiClosed && launcher_ && launcher_->editor_window() && m->data0 == launcher_->editor_window())
      at<CsmRecord>(a[0])->state = -3;
    return 1u;
  });
  auto make_editor_task = [this, editor_message, descriptor = uint32_t{0}](const std::string& name) mutable {
    if (!descriptor) {
      descriptor = alloc_firmware(sizeof(CsmDescriptor), "descriptor of " + name);
      CsmDescriptor* desc = at<CsmDescriptor>(descriptor);
      desc->onMessage = at<int(CsmRecord*, Message*)>(editor_message);
      desc->onCreate = at<void(CsmRecord*)>(app_nothing_);
      desc->onClose = at<void(CsmRecord*)>(app_nothing_);
      desc->datasize = sizeof(CsmRecord);
      firmware_tasks_[descriptor] = FirmwareTask{name, descriptor};
    }
    uint32_t id = 0;
    top_level([&] { id = create_task(descriptor); });
    return id;
  };
  launcher_ = std::make_shared<Launcher>(*this, make_editor_task);
  on_task_closing.push_back([this](uint32_t task) { launcher_->task_closing(task); });
}

// ---------------------------------------------------------------- Launcher

Launcher::Launcher(Phone& phone, std::function<uint32_t(const std::string&)> make_editor_task)
    : phone_(phone), make_editor_task_(std::move(make_editor_task)), editor_(phone) {}

Launch Launcher::execute_wide(const std::u16string& path) {
  // A firmware path is cp1251 text: a character cp1251 cannot hold, or a
  // NUL inside, makes it no path at all.
  std::string cp = utf8_to_cp1251(wide_to_utf8(path));
  // The path must survive the way to cp1251 and back unchanged; a character that the conversion
  // replaced or dropped makes the two differ.
  bool decodable = path.find(u'\0') == std::u16string::npos && cp1251_to_wide(cp) == path;
  // execute records its own launch, so only the undecodable path is added to launches_ here.
  // Either way a call leaves one record.
  Launch l;
  if (decodable)
    l = execute(cp);
  else
    launches_.push_back(l);
  // What the user sees of a launch that found nothing: the phone says so.
  if (l.outcome == Launch::Outcome::Missing) phone_.show_popup(kFileNotFound);
  return l;
}

Launch Launcher::execute(const std::string& path) {
  Launch l;
  l.path = path;
  // Tested before the extension, so a .bcfg file that does not exist counts as missing and not as
  // an editor error.
  if (!phone_.files().exists(path)) {
    l.outcome = Launch::Outcome::Missing;
  } else if (ends_with_bcfg(path)) {
    l.outcome = Launch::Outcome::Editor;
    // If the editor cannot open the file, the outcome stays Editor, with task 0 and the reason in
    // error.
    l.task = open_editor(path, &l.error);
  } else {
    l.outcome = Launch::Outcome::Program;
    // Without a backslash rfind gives npos, and npos + 1 is 0, so the whole path is taken. The
    // program is opened by its file name alone.
    std::string file = path.substr(path.rfind('\\') + 1);
    l.task = phone_.open_app(cp1251_to_utf8(file));
  }
  launches_.push_back(l);
  return l;
}

uint32_t Launcher::open_editor(const std::string& path, std::string* error) {
  // Must come before the new file is opened, because closing the old task ends in task_closing,
  // which closes editor_ and would take the new file with it.
  close_editor();
  // The file is opened before the task is made, so a file that cannot be read leaves no empty task
  // behind.
  if (!editor_.open(path, error)) return 0;
  editor_task_ = make_editor_task_("editor");
  if (!editor_task_) {
    editor_.close();
    *error = "the editor task could not be made";
    return 0;
  }
  selected_ = 0;
  status_.clear();
  entering_ = false;
  // Needs editor_task_ to be set already. The window handle is 0 after the previous editor closed,
  // so this opens a new window.
  show();
  return editor_task_;
}

bool Launcher::save_and_close(std::string* error) {
  if (!editor_task_) {
    *error = "no editor is open";
    return false;
  }
  // A failed save keeps the editor and its values open and shows the reason as the status line.
  if (!editor_.save(error)) {
    status_ = *error;
    show();
    return false;
  }
  close_editor();
  return true;
}

void Launcher::close_editor() {
  if (!editor_task_) return;
  // The id is copied because task_closing sets editor_task_ to 0 while the task is being closed.
  uint32_t id = editor_task_;
  phone_.top_level([&] { phone_.close_task(id); });
}

void Launcher::task_closing(uint32_t task) {
  // Called for tasks of other kinds as well; only the editor's own resets the state.
  if (task != editor_task_) return;
  editor_task_ = 0;
  editor_window_ = 0;
  entering_ = false;
  editor_.close();
}

std::vector<std::string> Launcher::lines() const {
  std::vector<std::string> out;
  if (!editor_task_) return out;
  const auto& items = editor_.items();
  for (size_t i = 0; i < items.size(); ++i) {
    // The selected line shows the entry being typed in place of the stored value, with a bar at
    // the cursor: "ab" with the cursor at 1 reads [a|b]. The entry is cp1251, one byte per
    // character, so it can be cut at any cursor position before it is converted.
    bool selected = static_cast<int>(i) == selected_;
    std::string value = items[i].value();
    if (selected && entering_)
      value = "[" + cp1251_to_utf8(entry_.substr(0, cursor_)) + "|" + cp1251_to_utf8(entry_.substr(cursor_)) + "]";
    out.push_back(std::string(selected ? "> " : "  ") + items[i].name + ": " + value);
  }
  if (!status_.empty()) out.push_back(status_);
  return out;
}

std::string Launcher::entry() const { return entering() ? cp1251_to_utf8(entry_) : ""; }

// Gives 1 when the editor is done with, that is after a save that worked or on the right soft or
// red key, which do not save; otherwise 0. While an entry line is open all keys go to entry_key
// and the result is 0.
int Launcher::key(uint32_t key, uint32_t msg) {
  if (!editor_task_) return 0;
  if (entering_) {
    entry_key(key, msg);
    return 0;
  }
  // Only key-downs act, so holding a key does not repeat its step.
  if (msg != kKeyDown) return 0;
  int n = static_cast<int>(editor_.items().size());
  const ConfigItem& item = editor_.items()[static_cast<size_t>(selected_)];
  status_.clear();
  if (key == kKeyNavUp) {
    // Adding n - 1 avoids a negative remainder: with 3 items, going up from item 0 gives (0 + 3 -
    // 1) % 3 = 2, the last one.
    selected_ = (selected_ + n - 1) % n;
  } else if (key == kKeyNavDown) {
    selected_ = (selected_ + 1) % n;
  } else if (key == kKeyNavLeft || key == kKeyNavRight) {
    editor_.step(static_cast<size_t>(selected_), key == kKeyNavLeft ? -1 : 1);
  } else if (key == kKeyEnter) {
    if (item.is_choice()) {
      editor_.step(static_cast<size_t>(selected_), 1);
    } else {
      entering_ = true;
      // The typing happens on a copy. The item keeps its old text until Enter or the left soft key
      // hands the entry to editor_.set.
      entry_ = utf8_to_cp1251(item.text);
      cursor_ = entry_.size();
    }
  } else if (key >= kKeyDigit0 && key <= kKeyDigit9) {
    // A digit picks the label with that index, as the file stores it.
    uint32_t index = key - kKeyDigit0;
    // A digit past the last label changes nothing: with 3 labels, 0 to 2 pick one and 3 is
    // ignored.
    if (item.is_choice() && index < item.labels.size()) {
      std::string ignored;
      editor_.set(static_cast<size_t>(selected_), std::to_string(index), &ignored);
    }
  } else if (key == kKeyLeftSoft) {
    std::string error;
    if (editor_.save(&error)) return 1;
    status_ = error;
  } else if (key == kKeyRightSoft || key == kKeyRed) {
    return 1;
  } else {
    return 0;
  }
  show();
  return 0;
}

bool Launcher::enter(size_t index, const std::string& value, std::string* error) {
  if (!editor_task_) {
    *error = "no editor is open";
    return false;
  }
  if (index >= editor_.items().size()) {
    *error = "the file has no item " + std::to_string(index);
    return false;
  }
  selected_ = static_cast<int>(index);
  status_.clear();
  entering_ = false;  // a value set whole replaces an entry line that was open
  // The editor decides whether the value is acceptable. A refusal goes both to the caller and to
  // the status line, and the item stays selected.
  bool ok = editor_.set(index, value, error);
  if (!ok) status_ = *error;
  show();
  return ok;
}

void Launcher::entry_key(uint32_t key, uint32_t msg) {
  // The right soft key has two uses: its key-down erases a character, its long press cancels.
  // Holding it therefore erases one character first, which does no harm as cancelling drops the
  // whole entry. For the other keys only the key-down counts.
  bool cancel = (key == kKeyRightSoft && msg == kKeyLong) || (key == kKeyRed && msg == kKeyDown);
  if (!cancel && msg != kKeyDown) return;
  status_.clear();
  if (cancel) {
    entering_ = false;
  } else if (key == kKeyEnter || key == kKeyLeftSoft) {
    // A value that set refuses leaves the line open with its text, so the user can correct it.
    std::string error;
    if (editor_.set(static_cast<size_t>(selected_), cp1251_to_utf8(entry_), &error))
      entering_ = false;
    else
      status_ = error;
  } else if (key == kKeyRightSoft) {
    // Erases the character before the cursor: "abc" with the cursor at 2 becomes "ac" with the
    // cursor at 1.
    if (cursor_ > 0) entry_.erase(--cursor_, 1);
  } else if (key == kKeyNavLeft) {
    if (cursor_ > 0) --cursor_;
  } else if (key == kKeyNavRight) {
    if (cursor_ < entry_.size()) ++cursor_;
  } else if (key == kKeyNavUp) {
    cursor_ = 0;
  } else if (key == kKeyNavDown) {
    cursor_ = entry_.size();
  } else if (key >= kKeyDigit0 && key <= kKeyDigit9) {
    insert(std::string(1, static_cast<char>('0' + (key - kKeyDigit0))));
  } else if (key == kKeyStar || key == kKeyHash) {
    insert(key == kKeyStar ? "*" : "#");
  } else {
    return;
  }
  show();
}

// One character (UTF-8) at the cursor, if cp1251 holds it and the field has room.
void Launcher::insert(const std::string& utf8_char) {
  const ConfigItem& item = editor_.items()[static_cast<size_t>(selected_)];
  // The character is accepted only if it becomes a single byte that converts back to the same
  // text. This refuses what cp1251 lacks, and broken UTF-8 too; control characters are ruled out
  // by their value.
  std::string cp = utf8_to_cp1251(utf8_char);
  unsigned char first = cp.empty() ? 0 : static_cast<unsigned char>(cp[0]);
  if (cp.size() != 1 || cp1251_to_utf8(cp) != utf8_char || first < 0x20 || first == 0x7F) {
    status_ = quoted_char(utf8_char) + " cannot be written in cp1251";
  } else if (entry_.size() + 1 > item.max) {
    status_ = item.name + " holds at most " + std::to_string(item.max) + " characters";
  } else {
    // The cursor moves past the new character, so successive calls insert text in reading order.
    entry_.insert(cursor_++, cp);
  }
}

bool Launcher::type(const std::string& text, std::string* error) {
  if (!entering() || phone_.gui().front() != editor_window_) {
    *error = "no entry line in front (Enter on a text or path item of the editor opens one)";
    return false;
  }
  // With the keypad locked nothing is typed, just as key presses would not reach the window, yet
  // this is no error.
  if (phone_.keypad().locked()) return true;
  // Typed text bypasses Keypad::deliver and with it the hooks and the key log, so the input is
  // reported here.
  phone_.gui().input_event(kKeyDown);
  phone_.top_level([&] {
    status_.clear();
    // insert sets status_ on a refusal and never clears it, so the first text seen after the
    // clearing belongs to the first refusal. Refused characters do not stop the rest: of "a", a
    // line feed and "b", both letters are entered and the status names the byte 0x0A.
    std::string first_refusal;
    for (size_t i = 0; i < text.size();) {
      size_t n = utf8_length(text, i);
      insert(text.substr(i, n));
      if (first_refusal.empty()) first_refusal = status_;
      i += n;
    }
    // The first refusal is the one that explains what is missing.
    status_ = first_refusal;
    show();
  });
  return true;
}

void Launcher::show() {
  if (!editor_task_) return;
  Gui& gui = phone_.gui();
  // An open window is updated in place, and its soft-key labels follow whether an entry line is
  // open. The code after this block runs only for the first show of an editor.
  if (editor_window_) {
    if (PhoneView* view = gui.phone_view(editor_window_)) {
      view->lines = lines();
      view->left = entering_ ? "OK" : "Save";
      view->right = entering_ ? "Clear" : "Back";
      gui.invalidate(editor_window_);
    }
    return;
  }
  PhoneView view;
  std::string file = editor_.path().substr(editor_.path().rfind('\\') + 1);
  view.title = cp1251_to_utf8(file);
  view.lines = lines();
  view.left = "Save";
  view.right = "Back";
  // this-> is needed because the parameter key hides the method of that name.
  view.on_key = [this](uint32_t key, uint32_t msg) { return this->key(key, msg); };
  // The handle is kept so that later calls update this window, type can tell whether it is in
  // front, and the task's message handler can recognise its closing.
  editor_window_ = gui.open_phone_window(editor_task_, std::move(view));
}

// ---------------------------------------------------------------- services

int Services::fw_execute_file(WideString* path, int /*zero1*/, int /*zero2*/) {
  uint32_t addr = addr_of(path);
  if (!phone_.wide().valid(addr)) {
    phone_.fault("fw_execute_file: " + hex(addr) + " is not a wide string");
    return 0;
  }
  return phone_.launcher().execute_wide(phone_.wide().get(addr)).task ? 1 : 0;
}

}  // namespace korvi
