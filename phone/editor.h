// Files handed to the firmware with fw_execute_file, and the firmware's
// configuration editor.
//
// fw_execute_file takes (wide-string path, 0, 0). The path must be a live
// wide string whose characters cp1251 can hold; a path that is not a
// firmware path, or names no file, is a missing file and starts nothing. A
// file ending in ".bcfg" (any case) opens the configuration editor, a
// firmware task named "editor"; any other file starts a program, a demo
// application named after the file (its last path component).
//
// fw_execute_file shows the phone's own pop-up "File not found" when it
// starts nothing because the file is missing.
//
// The editor reads the item headers of the file itself (type, name, min,
// max, labels; phone/bcfg.h). Saving writes the file (with the firmware's write
// flags, so injected file faults apply) and then sends the idle task the
// message 0xDEAF with the saved path, an 8-bit text in the arena, in data0.
//
// The editor's window takes phone keys. In the list of items: UP / DOWN
// choose an item (wrapping); LEFT / RIGHT step a choice through its labels,
// ENTER steps it to the next, a digit picks the label of that index; ENTER
// on a text or path item opens its entry line; the left soft key ("Save")
// saves and closes, the right soft key ("Back") and the red key close
// without saving. On the entry line (soft keys "OK" and "Clear"): the
// phone's text input inserts characters at the cursor (type), as do the
// digit keys, STAR and HASH; LEFT / RIGHT move the cursor, UP / DOWN put it
// at the start / end; the right soft key deletes the character before the
// cursor, a long press of it or the red key cancels the entry; ENTER or the
// left soft key accepts it. A character that cp1251 cannot hold, or one more
// than the item's field holds (max bytes), is refused and the window says
// why in its last line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "phone/bcfg.h"

namespace korvi {

class Phone;

// The editor's model of one file: read, change, write.
class ConfigEditor {
 public:
  explicit ConfigEditor(Phone& phone) : phone_(phone) {}

  // Reads and parses a file (firmware path, cp1251). On failure nothing is open.
  bool open(const std::string& path, std::string* error);
  void close();
  bool is_open() const { return open_; }
  const std::string& path() const { return path_; }  // cp1251
  const std::vector<ConfigItem>& items() const { return items_; }
  // Index of the item with that name (UTF-8), -1 when none.
  int find(const std::string& name) const;

  // Changes an item. A text or path item takes the text (UTF-8; it must fit
  // in max bytes of cp1251); a choice item takes one of its labels or the
  // decimal index of one.
  bool set(size_t index, const std::string& value, std::string* error);
  // A choice item moves to the next (+1) or previous (-1) label, wrapping;
  // a value out of range starts from the first label.
  bool step(size_t index, int delta);
  bool modified() const { return modified_; }

  // Writes the file and announces it to the idle task (message 0xDEAF,
  // delivered as the next event).
  bool save(std::string* error);

 private:
  bool parse(std::string* error);

  Phone& phone_;
  bool open_ = false;
  bool modified_ = false;
  std::string path_;
  std::string bytes_;  // the file, with the changes made so far
  std::vector<ConfigItem> items_;
};

// What became of one fw_execute_file call.
struct Launch {
  enum class Outcome { Missing, Editor, Program };
  std::string path;  // cp1251; "" when the wide string held no firmware path
  Outcome outcome = Outcome::Missing;
  uint32_t task = 0;  // the task started, 0 when none
  std::string error;  // why an existing .bcfg file opened no editor
};
const char* launch_outcome_name(Launch::Outcome outcome);

// The phone's side of fw_execute_file: the launch log, the programs and the
// configuration editor task with its window.
class Launcher {
 public:
  // make_editor_task(name) starts the editor's firmware task under that
  // name on top of the stack and gives its id.
  Launcher(Phone& phone, std::function<uint32_t(const std::string&)> make_editor_task);

  const std::vector<Launch>& launches() const { return launches_; }
  void clear_launches() { launches_.clear(); }

  // What fw_execute_file does with a decoded path (also for tools).
  Launch execute(const std::string& path);
  // fw_execute_file's own step: decodes a wide string's characters.
  Launch execute_wide(const std::u16string& path);

  // ---- the editor task
  // The open editor's model, or null when no editor task runs.
  ConfigEditor* editor() { return editor_task_ ? &editor_ : nullptr; }
  uint32_t editor_task() const { return editor_task_; }
  uint32_t editor_window() const { return editor_window_; }
  int selected() const { return selected_; }
  // Opens the editor task on a file; 0 when the file cannot be read.
  uint32_t open_editor(const std::string& path, std::string* error);
  // Saves, then ends the editor task.
  bool save_and_close(std::string* error);
  // Ends the editor task without saving.
  void close_editor();
  // The lines the editor's window shows (also for the terminal front end):
  // one per item, "> " before the selected one, whose value shows as
  // "[before|after]" while its entry line is open; then the window's
  // message, when there is one.
  std::vector<std::string> lines() const;
  // The window's message (why a save or a character was refused), "" when none.
  const std::string& status() const { return status_; }
  // Key event for the editor window (the keys above). Returns 1 when the
  // window closes.
  int key(uint32_t key, uint32_t msg);
  // A value set whole (for front ends without a keypad): selects item
  // `index` and gives it `value` (as ConfigEditor::set takes it), closing an
  // open entry line. False, with *error, when no editor is open, there is no
  // such item or the value does not fit; the item keeps its value.
  bool enter(size_t index, const std::string& value, std::string* error);

  // ---- the entry line of a text or path item
  bool entering() const { return editor_task_ && entering_; }
  std::string entry() const;  // its text (UTF-8), "" when none is open
  size_t cursor() const { return cursor_; }  // in characters
  // The phone's text input: characters (UTF-8) as its input method makes
  // them of the keys pressed, inserted one by one at the cursor of the entry
  // line, as one top-level action. The key events behind the characters are
  // not modelled: no key hook sees them. While the keypad is locked nothing
  // is typed. False, with *error, when no entry line is in front.
  bool type(const std::string& text, std::string* error);

  // The phone closes a task (the editor's own, say).
  void task_closing(uint32_t task);

 private:
  void show();
  void end_task();
  void entry_key(uint32_t key, uint32_t msg);
  void insert(const std::string& utf8_char);

  Phone& phone_;
  std::function<uint32_t(const std::string&)> make_editor_task_;
  std::vector<Launch> launches_;
  ConfigEditor editor_;
  uint32_t editor_task_ = 0;
  uint32_t editor_window_ = 0;
  int selected_ = 0;
  std::string status_;
  bool entering_ = false;
  std::string entry_;  // the entry line, cp1251 (one byte a character)
  size_t cursor_ = 0;
};

// `config "ITEM NAME" VALUE`: changes the item in the configuration file
// that Korvi loaded or wrote last (successed_config_filename), writes the
// file and sends 0xDEAF with its path to the idle task. The message is
// queued; settle() delivers it.
bool configure_item(Phone& phone, const std::string& item, const std::string& value, std::string* error);

}  // namespace korvi
