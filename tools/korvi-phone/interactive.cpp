// The interactive mode: the phone in a terminal, driven key by key
// (ncursesw). Every terminal key becomes a scenario command (or a change of
// what is shown); the layout, legend, stack column, prompt, record and the
// explanations of the status line come from interactive_model.h.
#define NCURSES_WIDECHAR 1
#include "tools/korvi-phone/interactive.h"

#include <langinfo.h>
#include <ncurses.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <deque>

#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "scenario/render.h"
#include "tools/korvi-phone/cleanup.h"
#include "tools/korvi-phone/interactive_model.h"

namespace korvi::tool {

namespace {

// ---------------------------------------------------------------- terminal keys

struct Key {
  // None stands for anything the terminal loop should ignore: a failed read, an unknown function
  // key or an unused control code. Only Char carries text.
  enum Kind {
    None, Char, Enter, Escape, Backspace, Delete, Tab, Up, Down, Left, Right, Home, End, PageUp, PageDown, F1, F2,
    Resize,
  };
  Kind kind = None;
  std::string text;  // Char: the character, UTF-8
  // Compares a single byte, so a character that takes several bytes in UTF-8 matches no c at all.
  bool is(char c) const { return kind == Char && text.size() == 1 && text[0] == c; }
};

// Picks the sequence length by range, then spreads the bits over the bytes, six to each
// continuation byte. For example 0xE9 is below 0x800 and gives 0xC0 | 3 and 0x80 | 0x29, the bytes
// C3 A9; 0x20AC gives E2 82 AC.
std::string utf8_of(wint_t c) {
  std::string out;
  uint32_t u = static_cast<uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

Key read_key() {
  wint_t c = 0;
  int r = get_wch(&c);
  Key k;
  // The kind is still None here, so loop() just draws again and reads the next key.
  if (r == ERR) return k;
  // get_wch reports function keys by its return value, not by the number in c. The two cases need
  // separate switches, because a KEY_ code may equal the number of an ordinary character.
  if (r == KEY_CODE_YES) {
    switch (c) {
      case KEY_UP: k.kind = Key::Up; break;
      case KEY_DOWN: k.kind = Key::Down; break;
      case KEY_LEFT: k.kind = Key::Left; break;
      case KEY_RIGHT: k.kind = Key::Right; break;
      case KEY_HOME: k.kind = Key::Home; break;
      case KEY_END: k.kind = Key::End; break;
      case KEY_PPAGE: k.kind = Key::PageUp; break;
      case KEY_NPAGE: k.kind = Key::PageDown; break;
      case KEY_ENTER: k.kind = Key::Enter; break;
      case KEY_BACKSPACE: k.kind = Key::Backspace; break;
      case KEY_DC: k.kind = Key::Delete; break;
      case KEY_RESIZE: k.kind = Key::Resize; break;
      // KEY_F(n) is compared here rather than listed as a case. Other function keys keep the kind
      // None and are dropped without a message.
      default:
        if (c == static_cast<wint_t>(KEY_F(1))) k.kind = Key::F1;
        if (c == static_cast<wint_t>(KEY_F(2))) k.kind = Key::F2;
    }
    return k;
  }
  switch (c) {
    case '\n':
    case '\r': k.kind = Key::Enter; return k;
    // With keypad mode on, curses assembles the sequences of arrow and function keys itself; a 27
    // that arrives here is one it did not join to a known key within the escape delay.
    case 27: k.kind = Key::Escape; return k;
    // Terminals differ in what the Backspace key sends: 127 or 8 arrive as plain characters, other
    // set-ups give KEY_BACKSPACE above.
    case 127:
    case 8: k.kind = Key::Backspace; return k;
    case '\t': k.kind = Key::Tab; return k;
  }
  // The remaining control codes are dropped before they can become a Char, so they cannot get into
  // the prompt or the editor's entry line.
  if (c < 0x20) return k;
  k.kind = Key::Char;
  k.text = utf8_of(c);
  return k;
}

// The phone key a terminal key stands for, as a scenario key word; "" if none.
std::string phone_key(const Key& k) {
  // Named keys are settled in this switch; only Char goes on to the character table below. Escape,
  // Backspace, Tab, Home, End and the paging keys have no phone key and give "".
  switch (k.kind) {
    case Key::Enter: return "ENTER";
    case Key::Up: return "UP";
    case Key::Down: return "DOWN";
    case Key::Left: return "LEFT";
    case Key::Right: return "RIGHT";
    case Key::F1: return "LSK";
    case Key::F2: return "RSK";
    case Key::Char: break;
    default: return "";
  }
  // The table holds one-byte characters only, so a longer UTF-8 text has no phone key.
  if (k.text.size() != 1) return "";
  char c = k.text[0];
  if (c >= '0' && c <= '9') return std::string(1, c);
  switch (c) {
    case '[': return "LSK";
    case ']': return "RSK";
    case 'r': return "RED";
    case 'g': return "GREEN";
    case '*': return "STAR";
    case '#': return "HASH";
  }
  return "";
}

// ---------------------------------------------------------------- legends

const LegendKey kPhoneLegend[] = {
    {"0-9", "digits", 1},
    {"Enter", "ENTER", 1},
    {"arrows", "UP DOWN LEFT RIGHT", 1},
    {"[ ]", "soft keys (or F1 F2)", 1},
    {"E", "hold Enter: Korvi", 1},
    {"r", "red", 1},
    {"e", "editor", 2},
    {"k", "lock", 2},
    {":", "command", 2},
    {"w", "save as scenario", 2},
    {"o", "open app", 2},
    {"c", "close top", 2},
    {"R", "hold red", 3},
    {"g", "green", 3},
    {"* #", "STAR HASH", 3},
    {"l d u", "then a key: long press / key-down / key-up", 3},
    {"s", "settle", 3},
    {"m", "message 0x6000", 3},
    {"a", "descriptor addresses", 3},
    {"PgUp PgDn", "scroll the stack", 3},
    {"?", "all keys", 0},
    {"q", "quit", 0},
};
// Kept apart from the phone legend because it applies only with a trace; legend() inserts it ahead
// of the last two phone entries.
const LegendKey kTraceLegend[] = {{"{ }", "scroll the calls", 3}};

// Shown while the editor's window is in front but no text is being entered. handle() has no
// separate branch for that state, so these keys run through the same code as the phone's.
const LegendKey kEditorLegend[] = {
    {"Up Down", "item", 1},
    {"Left Right", "change a choice", 1},
    {"Enter", "edit a text / next label", 1},
    {"[", "Save", 1},
    {"]", "Back", 1},
    {"0-9", "pick a label", 2},
    {"r", "red", 2},
    {":", "command", 2},
    {"w", "save as scenario", 3},
    {"E", "hold Enter: Korvi", 3},
    {"k", "lock", 3},
    {"a", "descriptor addresses", 3},
    {"?", "all keys", 0},
    {"q", "quit", 0},
};

// In this state handle() passes keys to entry_key() before it looks at the letter commands, which
// is why q, : and ? are typed as text.
const LegendKey kEntryLegend[] = {
    {"typing", "inserts at the cursor", 1},
    {"Left Right", "move", 1},
    {"Up Down", "start / end (or Home End)", 2},
    {"F1 F2", "OK / Clear", 2},
    {"Backspace", "delete", 0},
    {"Enter", "accept", 0},
    {"Esc", "cancel", 0},
    {"q : ?", "are typed too: Esc first", 1},
};

const LegendKey kPromptLegend[] = {
    {"Enter", "run", 0},
    {"Esc", "cancel", 0},
    {"Up Down", "history", 0},
    {"Tab", "complete the command", 1},
    {"Left Right Home End", "move", 2},
    {"help [WORD]", "lists the commands", 1},
};

const LegendKey kFileLegend[] = {{"Enter", "save the session there", 0}, {"Esc", "cancel", 0}};

const LegendKey kPrefixLegend[] = {
    {"a phone key", "0-9 Enter arrows [ ] r g * #", 0},
    {"Esc", "cancel", 0},
};

// The o key goes through these in order and starts again with a number appended.
const char* const kAppNames[] = {"Camera", "Mail", "Maps", "Music", "Games", "Calendar", "Chat", "Weather"};

const char kDefaultRecord[] = "korvi-session.scn";

// ---------------------------------------------------------------- the terminal

class Terminal {
 public:
  // The session, the trace and the record are kept as references and must outlive this object;
  // run_interactive owns all three.
  Terminal(Session& session, std::deque<std::string>& trace, bool show_trace, SessionRecord& record,
           std::string record_path)
      : session_(session), trace_(trace), show_trace_(show_trace), record_(record),
        record_path_(std::move(record_path)) {}

  void loop() {
    status_ = "Korvi is installed: E (a long press of Enter) opens the task list; ? shows every key.";
    for (;;) {
      // Everything is drawn again before each read, so a key handler only changes state and the
      // session and does not draw.
      draw();
      Key k = read_key();
      // A resize needs no handling of its own: going round the loop draws with the new LINES and
      // COLS.
      if (k.kind == Key::None || k.kind == Key::Resize) continue;
      if (!handle(k)) return;
    }
  }

 private:
  // Selects who gets the next key in handle(). Prompt and FileName share one edit line and one key
  // handler; they differ in label, in history and in what Enter does.
  enum class Mode { Phone, Prefix, Prompt, FileName, Help };

  Phone& phone() { return session_.phone(); }
  bool entry_in_front() {
    Launcher& l = phone().launcher();
    // Both tests are needed: an entry may still be open while another window lies in front, and
    // then the keys must act on the phone instead of being typed.
    return l.entering() && phone().gui().front() == l.editor_window();
  }
  bool editor_in_front() {
    Launcher& l = phone().launcher();
    return l.editor_task() && phone().gui().front() == l.editor_window();
  }

  // ---- running commands

  // Checks and runs one scenario command, records it and reports it in the
  // status line.
  void run(const std::vector<std::string>& words) {
    Command c;
    c.words = words;
    c.source = command_line(words);
    std::string why;
    // A command that fails this check is neither run nor recorded, so a typing mistake at the
    // prompt does not end up in the saved scenario.
    if (!check_command(words, &why)) {
      status_ = c.source + ": " + why;
      return;
    }
    // Goes into the trace before the command runs, so that the service calls it causes follow
    // their own heading line.
    if (show_trace_) push_trace("$ " + c.source);
    // Has to be taken before the command runs: explain() gets it to tell what changed, and the
    // typing hint below needs to know whether an entry was open already.
    Sight before = sight_of(session_);
    bool ok = session_.run(c, &why);
    status_ = "$ " + c.source;
    if (!ok)
      status_ += " -> " + why;
    else if (c.is_expectation())
      status_ += " -> held";
    else if (std::string more = explain(session_, words, before); !more.empty())
      status_ += " -> " + more;
    if (editor_in_front() && !phone().launcher().status().empty())
      status_ += " (editor: " + phone().launcher().status() + ")";
    // Said only when this command opened the entry line; otherwise each typed character would
    // repeat it.
    if (entry_in_front() && !before.editor_entering) status_ += " -> typing: Enter accepts, Esc cancels";
    for (const std::string& f : session_.take_faults()) status_ += " FAULT: " + f;
    // A command that was run but failed is recorded too, together with its outcome and the reason.
    record_.add(words, ok, why);
    // With a path set, the whole record is written after each command. That holds for --record and
    // also from the first successful w on, since save_as() leaves the path set.
    if (!record_path_.empty()) save(false);
  }

  // Writes the record; `say` puts the outcome in the status line, else only a failure is added.
  bool save(bool say) {
    std::string error;
    bool written;
    {
      HeldSignals hold;  // a signal waits for the rename: no temporary file is left
      written = record_.write(record_path_, &error);
    }
    if (!written) {
      status_ = say ? error : status_ + " (" + error + ")";
      return false;
    }
    if (say)
      status_ = "the session (" + std::to_string(record_.commands()) + " commands after the set-up) is in " +
                record_path_ + ": korvi-phone --script " + record_path_ + " replays it";
    return true;
  }

  // The deque is shared with the trace callback in run_interactive, which applies the same limit
  // of 5000 lines; change both together.
  void push_trace(const std::string& line) {
    trace_.push_back(line);
    if (trace_.size() > 5000) trace_.pop_front();
  }

  // ---- keys

  // False when the user quits.
  bool handle(const Key& k) {
    // The order of the tests decides who owns a key: first the mode, then an open entry line, then
    // the scrolling keys and letter commands, and last the phone keys.
    switch (mode_) {
      case Mode::Help: return help_key(k);
      case Mode::Prefix: prefix_key(k); return true;
      case Mode::Prompt:
      case Mode::FileName: prompt_key(k); return true;
      case Mode::Phone: break;
    }
    // Must come before the letter commands, or typing a q into a text item would quit the program.
    if (entry_in_front()) {
      entry_key(k);
      return true;
    }
    switch (k.kind) {
      case Key::PageUp:
      case Key::PageDown: scroll_stack(k.kind == Key::PageUp ? 1 : -1); return true;
      case Key::Escape: status_.clear(); return true;
      default: break;
    }
    // Characters without a case here, such as 5, r or [, fall out of the switch and are tried as
    // phone keys below.
    if (k.kind == Key::Char && k.text.size() == 1) {
      char c = k.text[0];
      switch (c) {
        case 'q': return false;
        case '?': mode_ = Mode::Help; help_scroll_ = 0; return true;
        case ':': open_prompt(Mode::Prompt, ""); return true;
        // Asks for a name only while there is no path; after that w writes to the same file at
        // once.
        case 'w':
          if (record_path_.empty())
            open_prompt(Mode::FileName, kDefaultRecord);
          else
            save(true);
          return true;
        // Only remembers the kind of press. The next key goes to prefix_key(), which builds the
        // command from both.
        case 'l':
        case 'd':
        case 'u':
          prefix_ = c;
          mode_ = Mode::Prefix;
          status_ = std::string(c == 'l' ? "long press" : c == 'd' ? "key-down" : "key-up") + ": which key?";
          return true;
        case 'a':
          addresses_ = !addresses_;
          status_ = addresses_ ? "the stack shows each task's descriptor address (as in \"Unknown %08X!\")"
                               : "descriptor addresses hidden";
          return true;
        // The offset counts lines back from the newest. Only the lower bound is kept here;
        // draw_trace() applies the upper one, as it knows how many rows there are.
        case '{':
        case '}':
          if (!show_trace_)
            status_ = "the service calls show with --trace";
          else
            trace_scroll_ = std::max(0, trace_scroll_ + (c == '{' ? 1 : -1));
          return true;
        case 'E': run({"hold", "ENTER"}); return true;
        case 'R': run({"hold", "RED"}); return true;
        case 's': run({"settle"}); return true;
        case 'k': run({phone().keypad().locked() ? "unlock" : "lock"}); return true;
        case 'e': run({"edit"}); return true;
        case 'm': run({"message", "idle", "0x6000"}); return true;
        case 'o': {
          const size_t n = sizeof kAppNames / sizeof kAppNames[0];
          // Makes names that do not repeat: counts 0 to 7 give the plain names, 8 gives Camera2 (8
          // / 8 + 1 = 2) and 16 gives Camera3. The count goes up even when the command then fails.
          std::string name = kAppNames[apps_ % n];
          if (apps_ >= n) name += std::to_string(apps_ / n + 1);
          ++apps_;
          run({"app", name});
          return true;
        }
        case 'c': run({"close", phone().task_name(phone().queue()->top)}); return true;
      }
    }
    std::string key = phone_key(k);
    if (!key.empty())
      run({"press", key});
    else
      status_ = "that key does nothing here (? shows every key, q quits)";
    return true;
  }

  // PgUp shows lower tasks, PgDn higher ones, a row at a time (the top stays).
  void scroll_stack(int by) {
    int before = stack_scroll_;
    // Only the lower bound is applied here. stack_column() gets the address of the offset and
    // brings it down to what the column can scroll, so an unchanged value afterwards means the end
    // was reached.
    stack_scroll_ = std::max(0, stack_scroll_ + by);
    Layout l = current_layout();
    if (l.usable) stack_column(stack_entries(phone()), l.stack.w, l.stack.h, &stack_scroll_, addresses_);
    if (stack_scroll_ == before) {
      // Starts far beyond any real stack, so what stack_column() leaves in it is the largest
      // possible offset; 0 means that all tasks fit.
      int most = 1 << 20;  // clamped to how far the stack can scroll
      if (l.usable) stack_column(stack_entries(phone()), l.stack.w, l.stack.h, &most, addresses_);
      status_ = most == 0 ? "the stack column shows every task"
                : by > 0  ? "the lowest task is shown already"
                          : "the tasks right below the top are shown already";
    } else
      status_ = std::to_string(stack_scroll_) + " tasks below the top are scrolled past";
  }

  // The editor's entry line in front: the terminal's editing keys become
  // the editor's phone keys, every printable character is typed.
  void entry_key(const Key& k) {
    // Backspace becomes a press of RSK and Escape a long press of it; Home and End become UP and
    // DOWN. Digits are a Char here, so they are typed and not pressed as phone keys.
    switch (k.kind) {
      case Key::Char: run({"type", k.text}); return;
      case Key::Backspace: run({"press", "RSK"}); return;
      case Key::Escape: run({"hold", "RSK"}); return;
      case Key::Home: run({"press", "UP"}); return;
      case Key::End: run({"press", "DOWN"}); return;
      default: break;
    }
    // What still finds a phone key here is Enter, the arrows, F1 and F2; Delete, Tab and the
    // paging keys end in the hint below.
    std::string key = phone_key(k);
    if (!key.empty())
      run({"press", key});
    else
      status_ = "on the entry line: type, Left/Right, Backspace, Enter accepts, Esc cancels";
  }

  void prefix_key(const Key& k) {
    // Reset before anything else, so a prefix lasts for exactly one key, whether that key is
    // valid, unknown or Escape.
    mode_ = Mode::Phone;
    if (k.kind == Key::Escape) {
      status_ = "cancelled";
      return;
    }
    std::string key = phone_key(k);
    if (key.empty()) {
      status_ = "no phone key on that key";
      return;
    }
    // For example d and then 5 runs "down 5", and l and then Enter runs "hold ENTER".
    run({prefix_ == 'l' ? "hold" : prefix_ == 'd' ? "down" : "up", key});
  }

  // Returns true on every path: in the help a q only closes the page and does not quit the
  // program.
  bool help_key(const Key& k) {
    switch (k.kind) {
      case Key::Up: help_scroll_ = std::max(0, help_scroll_ - 1); return true;
      // May run past the end of the text; draw_help() clamps the offset on the next draw.
      case Key::Down: ++help_scroll_; return true;
      case Key::PageUp: help_scroll_ = std::max(0, help_scroll_ - (LINES - 2)); return true;
      // Shares the code below with the space bar. Any other character breaks out of the switch and
      // closes the help. A page is two rows less than the screen, so two lines stay visible for
      // orientation.
      case Key::PageDown:
      case Key::Char:
        if (k.kind == Key::PageDown || k.is(' ')) {
          help_scroll_ += LINES - 2;
          return true;
        }
        break;
      default: break;
    }
    mode_ = Mode::Phone;
    return true;
  }

  // ---- the prompt

  void open_prompt(Mode mode, const std::string& text) {
    // The text is what the line starts with: empty for a command, the default file name for w.
    mode_ = mode;
    line_.set(text);
    history_.reset();
  }

  void prompt_key(const Key& k) {
    switch (k.kind) {
      case Key::Escape:
        mode_ = Mode::Phone;
        status_ = "cancelled";
        return;
      case Key::Enter: {
        bool file = mode_ == Mode::FileName;
        // Left before the command runs, because "help" switches to Help mode in prompt_command();
        // a later reset would close it again.
        mode_ = Mode::Phone;
        std::string text = line_.text();
        // File names return here and so stay out of the command history.
        if (file) return save_as(text);
        history_.add(text);
        prompt_command(text);
        return;
      }
      case Key::Up:
        if (mode_ == Mode::Prompt) line_.set(history_.up(line_.text()));
        return;
      case Key::Down:
        if (mode_ == Mode::Prompt) line_.set(history_.down(line_.text()));
        return;
      case Key::Left: line_.left(); return;
      case Key::Right: line_.right(); return;
      case Key::Home: line_.home(); return;
      case Key::End: line_.end(); return;
      case Key::Backspace: line_.backspace(); return;
      case Key::Delete: line_.erase(); return;
      case Key::Tab: complete(); return;
      case Key::Char: line_.insert(k.text); return;
      default: return;
    }
  }
  // The file `w` writes from now on, when the session can be written there.
  void save_as(const std::string& path) {
    if (path.empty()) {
      status_ = "no file name: nothing saved";
      return;
    }
    // Kept so that a path that cannot be written is not adopted; otherwise run() would try it
    // again after each command and add the error each time.
    std::string before = record_path_;
    record_path_ = path;
    if (!save(true)) record_path_ = before;
  }

  // Tab: the command word completed as far as the command words agree.
  void complete() {
    std::string text = line_.text();
    // Only the first word is completed; once there is a space, Tab does nothing.
    if (text.find(' ') != std::string::npos) return;
    std::vector<std::string> words = command_words();
    // Added by hand because the prompt itself handles "help"; it is not run as a scenario command.
    words.push_back("help");
    std::string common;
    bool any = false;
    for (const std::string& w : words) {
      if (w.rfind(text, 0) != 0) continue;
      // The first match is taken whole and each further one shortens it to the shared beginning.
      // With "help" and "hold" both matching "h", the first three letters "hel" do not survive and
      // "h" remains.
      if (!any) common = w, any = true;
      size_t n = 0;
      while (n < common.size() && n < w.size() && common[n] == w[n]) ++n;
      common.resize(n);
    }
    if (!any) return;
    line_.set(common == text ? text : common);
    std::string list;
    for (const std::string& w : words)
      if (w.rfind(text, 0) == 0) list += (list.empty() ? "" : " ") + w;
    status_ = list;
  }

  void prompt_command(const std::string& text) {
    std::vector<std::string> words;
    std::string why;
    if (!split_line(text, &words, &why)) {
      status_ = ":" + text + ": " + why;
      return;
    }
    // An empty line, or one without words, closes the prompt and leaves the last status message as
    // it was.
    if (words.empty()) return;
    if (words[0] == "help") {
      if (words.size() == 1) {
        mode_ = Mode::Help;
        help_text();  // finds the line where the commands start
        help_scroll_ = commands_line_;
        return;
      }
      // rfind at position 0 is a prefix test, so the beginning of a command word is enough to list
      // its usage lines.
      std::string list;
      for (const std::string& u : usage_lines())
        if (u.rfind(words[1], 0) == 0) list += (list.empty() ? "" : " | ") + u;
      status_ = list.empty() ? "no command starts with " + quoted(words[1]) + " (help lists them all)" : list;
      return;
    }
    // Catches unknown words here to offer the nearest name. expect and fail are let through
    // whatever find_command() says; run() then checks them like any other command.
    if (!find_command(words) && words[0] != "expect" && words[0] != "fail") {
      std::vector<std::string> names = command_words();
      names.push_back("help");
      status_ = ":" + text + ": unknown command " + quoted(words[0]) + " (nearest: " + nearest_name(words[0], names) +
                "; help lists them all)";
      return;
    }
    run(words);
  }

  // ---- drawing

  void put(int y, int x, const std::string& text, int width, attr_t attr = A_NORMAL) {
    // Rows outside the terminal and columns past its right edge are skipped and the width is cut
    // to fit, so callers may pass positions from a layout without checking them.
    if (y < 0 || y >= LINES || x >= COLS || width <= 0) return;
    width = std::min(width, COLS - x);
    // The width asked of fit() is at most that of the text, so the attribute covers the text
    // alone. A caller that wants a full bar, such as the status rows, passes a text already fitted
    // to the whole width.
    std::string t = fit(text, std::min<size_t>(static_cast<size_t>(width), text_width(text)));
    attron(attr);
    mvaddstr(y, x, t.c_str());
    attroff(attr);
  }

  std::span<const LegendKey> legend() {
    // The returned span points into this buffer and the next call rebuilds it, so a span must not
    // be used after another call to legend() or current_layout().
    legend_buf_.clear();
    auto add = [this](std::span<const LegendKey> keys) { legend_buf_.insert(legend_buf_.end(), keys.begin(), keys.end()); };
    switch (mode_) {
      case Mode::Prompt: add(kPromptLegend); break;
      case Mode::FileName: add(kFileLegend); break;
      case Mode::Prefix: add(kPrefixLegend); break;
      default:
        if (entry_in_front()) {
          add(kEntryLegend);
        } else if (editor_in_front()) {
          add(kEditorLegend);
        } else {
          add(kPhoneLegend);
          // Inserted before the last two entries, so that "all keys" and "quit" stay at the end.
          if (show_trace_) legend_buf_.insert(legend_buf_.end() - 2, kTraceLegend[0]);
        }
    }
    return legend_buf_;
  }

  // The layout for the terminal as it is now, with the legend and status of now.
  Layout current_layout() {
    Phone& p = phone();
    int cols = box_cols(p.options().screen_width), rows = box_rows(p.options().screen_height);
    // The heights of the status and the legend go into the plan, so a longer message or another
    // mode can shift the other areas; a layout holds only for the state it was made from.
    return plan_layout(COLS, LINES, cols + 2, rows + 2, show_trace_, static_cast<int>(status_lines(COLS).size()),
                       legend_height(legend(), COLS - 2));
  }

  // The status rows: the prompt being typed, or the last message folded.
  std::vector<std::string> status_lines(int width) {
    // The prompt counts as one row however long it is, since draw_prompt() scrolls it sideways;
    // only messages are folded.
    if (mode_ == Mode::Prompt || mode_ == Mode::FileName) return {prompt_label() + line_.text()};
    return fold(status_, width);
  }
  std::string prompt_label() const { return mode_ == Mode::FileName ? "save the session as: " : ":"; }

  void draw() {
    // The picture is built from nothing each time; curses compares it with what the terminal shows
    // and sends the differences on refresh().
    erase();
    // Hidden by default; only draw_prompt() turns the cursor on again, so leaving a prompt needs
    // no clean-up.
    curs_set(0);
    if (mode_ == Mode::Help) {
      draw_help();
      refresh();
      return;
    }
    Phone& p = phone();
    Screen screen = p.gui().screen();
    View view = view_of(p, screen.popup, screen.dimmed);
    int cols = box_cols(p.options().screen_width), rows = box_rows(p.options().screen_height);
    std::vector<std::string> box = screen_box(view, cols, rows);
    Layout l = current_layout();
    std::span<const LegendKey> keys = legend();  // after the layout, which builds the legend too
    std::vector<std::string> status = status_lines(COLS);
    if (!l.usable) {
      // One message, folded only when the terminal is narrower than it.
      std::vector<std::string> lines = fold(l.too_small, COLS);
      for (size_t i = 0; i < lines.size(); ++i) put(static_cast<int>(i), 0, lines[i], COLS, A_BOLD);
      refresh();
      return;
    }
    std::string title = std::string("korvi-phone: Korvi on the simulated phone (") +
                        image_kind_name(session_.options().kind) + " image)";
    if (p.keypad().locked()) title += "   [keypad locked]";
    if (!record_path_.empty()) title += "   [recording to " + record_path_ + "]";
    put(l.title.y, 1, title, l.title.w - 1, A_BOLD);

    for (size_t i = 0; i < box.size() && static_cast<int>(i) < l.box.h; ++i) {
      attr_t attr = view.dimmed ? A_DIM : A_NORMAL;
      if (i == 1) attr |= A_BOLD;
      // The selected item (a menu's or the editor's): "> " in front.
      if (i >= 3 && i + 2 < box.size() && box[i].compare(1, 2, "> ") == 0) attr |= A_REVERSE;
      put(l.box.y + static_cast<int>(i), l.box.x, box[i], l.box.w, attr);
    }
    if (!view.popup.empty())
      put(l.note.y, l.note.x, "pop-up: " + view.popup, l.note.w, A_BOLD);
    else if (view.dimmed)
      put(l.note.y, l.note.x, "(dim overlay drawn)", l.note.w, A_DIM);

    // Passing the member's address keeps the corrected offset, so it does not stay too large when
    // the stack has become shorter since the last draw.
    std::vector<std::string> stack = stack_column(stack_entries(p), l.stack.w, l.stack.h, &stack_scroll_, addresses_);
    for (size_t i = 0; i < stack.size(); ++i) {
      bool top = i + 1 == stack.size();
      put(l.stack.y + static_cast<int>(i), l.stack.x, stack[i], l.stack.w, i == 0 || top ? A_BOLD : A_NORMAL);
    }

    if (show_trace_) draw_trace(l.trace);

    bool condensed = false;
    std::vector<std::string> legend_text = legend_lines(keys, l.legend.w, l.legend.h, &condensed);
    for (size_t i = 0; i < legend_text.size(); ++i)
      put(l.legend.y + static_cast<int>(i), l.legend.x, legend_text[i], l.legend.w, A_DIM);

    for (int i = 0; i < l.status.h; ++i) {
      std::string text = i < static_cast<int>(status.size()) ? status[static_cast<size_t>(i)] : "";
      // The last row shows that lines were left out: on 80 columns the text is cut to 76 and the
      // four characters of the mark fill the rest.
      if (i + 1 == l.status.h && static_cast<int>(status.size()) > l.status.h) text = fit(text, static_cast<size_t>(COLS - 4)) + " ...";
      put(l.status.y + i, 0, fit(text, static_cast<size_t>(COLS)), COLS, A_REVERSE);
    }
    // Comes after all other output because it writes over the status row and leaves the cursor
    // where the user types.
    if (mode_ == Mode::Prompt || mode_ == Mode::FileName) draw_prompt(l.status);
    refresh();
  }

  // The prompt's line in the status row, scrolled sideways to keep the cursor in view.
  void draw_prompt(const Rect& r) {
    std::string label = prompt_label();
    // One column stays free at the right. On 80 columns with the label ":" the room is 78; a
    // cursor at column 78 gives first = 1 and lands at screen column 1 + 78 - 1 = 78.
    int room = std::max(4, r.w - static_cast<int>(text_width(label)) - 1);
    int column = static_cast<int>(line_.cursor_column());
    int first = column < room ? 0 : column - room + 1;
    std::string shown = line_.text();
    size_t skip = 0;
    // Steps over whole characters: after each first byte the continuation bytes (binary 10xxxxxx)
    // are skipped as well, so the text is not cut inside a UTF-8 sequence.
    for (int n = 0; n < first && skip < shown.size(); ++n) {
      ++skip;
      while (skip < shown.size() && (static_cast<unsigned char>(shown[skip]) & 0xC0) == 0x80) ++skip;
    }
    put(r.y, 0, fit(label + shown.substr(skip), static_cast<size_t>(r.w)), r.w, A_REVERSE);
    curs_set(1);
    move(r.y, static_cast<int>(text_width(label)) + column - first);
  }

  void draw_trace(const Rect& r) {
    // One row goes to the heading.
    int room = r.h - 1;
    int total = static_cast<int>(trace_.size());
    // Written back to the member, so pressing { at the oldest line does not pile up steps that }
    // would have to undo. With fewer lines than rows it becomes 0.
    trace_scroll_ = std::clamp(trace_scroll_, 0, std::max(0, total - room));
    // The window ends trace_scroll_ lines before the newest. With 100 lines, 10 rows and an offset
    // of 3, last is 97 and first is 87, so the indexes 87 to 96 are shown.
    int last = total - trace_scroll_;
    int first = std::max(0, last - room);
    std::string heading = "service calls, newest last (" + std::to_string(total) + ")";
    if (trace_scroll_ > 0) heading += ", " + std::to_string(trace_scroll_) + " newer below";
    heading += "   { } scroll";
    put(r.y, r.x, heading, r.w, A_BOLD);
    for (int i = first; i < last; ++i) {
      const std::string& line = trace_[static_cast<size_t>(i)];
      // Lines beginning with "$ " are the commands pushed by run(); bold sets them off from the
      // calls they caused.
      put(r.y + 1 + (i - first), r.x + 2, line, r.w - 2, line.rfind("$ ", 0) == 0 ? A_BOLD : A_NORMAL);
    }
  }

  // Every key of every legend, then the commands of the scenario language.
  std::vector<std::string> help_text() {
    std::vector<std::string> out;
    auto section = [&out](const char* title, std::span<const LegendKey> keys) {
      out.push_back("");
      out.push_back(title);
      for (const LegendKey& k : keys) out.push_back("  " + fit(k.keys, 20) + " " + k.what);
    };
    out.push_back("korvi-phone: every key   (Up/Down/PgUp/PgDn/Space scroll; any other key returns)");
    section("The phone and Korvi", kPhoneLegend);
    if (show_trace_) section("With --trace", kTraceLegend);
    section("The configuration editor in front (e, or the bookmark menu's Config)", kEditorLegend);
    section("The editor's entry line (Enter on a text or path item)", kEntryLegend);
    section("The : prompt", kPromptLegend);
    out.push_back("");
    out.push_back("The status line says what each command did, and why when nothing changed.");
    out.push_back("w writes every command so far as a scenario (--record FILE: after every command);");
    out.push_back("korvi-phone --script FILE replays it to the same screen.");
    out.push_back("");
    // Taken before the heading is added, so it is the heading's own index. "help" at the prompt
    // uses it as the scroll offset.
    commands_line_ = static_cast<int>(out.size());
    out.push_back("Scenario commands (the : prompt takes them; docs/scenarios.md describes them):");
    for (const std::string& u : usage_lines()) out.push_back("  " + u);
    return out;
  }

  void draw_help() {
    std::vector<std::string> text = help_text();
    int room = LINES;
    // Corrects what help_key() and the prompt's "help" have set. With 90 lines on 24 rows the
    // largest offset is 66, so the last page is always full.
    help_scroll_ = std::clamp(help_scroll_, 0, std::max(0, static_cast<int>(text.size()) - room));
    for (int i = 0; i < room && help_scroll_ + i < static_cast<int>(text.size()); ++i) {
      const std::string& line = text[static_cast<size_t>(help_scroll_ + i)];
      // Entries are indented by two spaces, so a line that starts with anything else is a title or
      // running text and is drawn bold.
      bool heading = !line.empty() && line[0] != ' ';
      put(i, 1, line, COLS - 1, heading ? A_BOLD : A_NORMAL);
    }
  }

  Session& session_;
  std::deque<std::string>& trace_;
  bool show_trace_;
  SessionRecord& record_;
  // Empty means that nothing is written to a file.
  std::string record_path_;
  std::string status_;
  Mode mode_ = Mode::Phone;
  // One of l, d and u; it has a meaning only in Prefix mode.
  char prefix_ = 0;
  size_t apps_ = 0;
  bool addresses_ = false;
  // The offsets count from different ends: tasks below the top of the stack, lines back from the
  // newest call, and lines from the start of the help. commands_line_ is set by help_text().
  int stack_scroll_ = 0, trace_scroll_ = 0, help_scroll_ = 0, commands_line_ = 0;
  LineEdit line_;
  History history_;
  std::vector<LegendKey> legend_buf_;
};

}  // namespace

// Does all that can fail early, the set-up commands and the first write of the record, before
// curses takes over the terminal, so those errors reach the caller with the screen untouched.
// Returns 2 for a bad set-up script, file or terminal, 1 for a failed set-up command or a phone
// fault, else 0.
int run_interactive(RunOptions options, bool show_trace, std::string* error, const std::string& record_path) {
  // The locale has to be set before initscr(), because curses uses it to read and write characters
  // beyond ASCII.
  std::setlocale(LC_ALL, "");
  // The texts here are handled as UTF-8 bytes, so a locale with another character set is replaced.
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_ALL, "C.UTF-8");
  // Declared before the session and so destroyed after it: the callback holds a reference to this
  // deque for as long as the session may call it.
  std::deque<std::string> trace;
  if (show_trace)
    options.trace = [&trace](const std::string& line) {
      trace.push_back(line);
      if (trace.size() > 5000) trace.pop_front();
    };
  Session session(options);
  std::vector<Command> setup;
  ScriptError bad;
  if (!parse_script(interactive_setup(), &setup, &bad)) {
    *error = "the set-up does not parse: line " + std::to_string(bad.line) + ": " + bad.message;
    return 2;
  }
  // These commands are not passed to record.add(); the record receives the set-up text itself
  // below, which is why w counts only the commands after it.
  for (const Command& c : setup) {
    std::string why;
    if (!session.run(c, &why)) {
      *error = "set-up: " + c.source + ": " + why;
      return 1;
    }
  }
  std::string screen = std::to_string(options.screen_width) + "x" + std::to_string(options.screen_height);
  SessionRecord record({"A session of korvi-phone's interactive mode (" + std::string(image_kind_name(options.kind)) +
                            " image, screen " + screen + ").",
                        "korvi-phone --script FILE replays it (with --screen " + screen +
                            " when that is not 132x176; --image for the ARM image)."},
                       interactive_setup());
  // Writing the record before the first key shows at once whether the file can be written, not
  // after a session's worth of work.
  if (!record_path.empty()) {
    HeldSignals hold;
    if (!record.write(record_path, error)) return 2;
  }
  if (!initscr()) {
    *error = "cannot start the terminal";
    return 2;
  }
  // Delivers each key at once instead of after Enter, while Ctrl-C still raises its signal.
  cbreak();
  noecho();
  // Makes curses turn the escape sequences of arrow and function keys into the single KEY_ codes
  // that read_key() expects.
  keypad(stdscr, TRUE);
  curs_set(0);
  // In milliseconds: how long curses waits after an escape byte for the rest of a sequence. The
  // default of a second would make the Esc key feel stuck.
  set_escdelay(25);
  Terminal terminal(session, trace, show_trace, record, record_path);
  terminal.loop();
  // Restores the normal screen first; the faults printed to stderr below would otherwise land in
  // the curses display.
  endwin();
  session.finish();
  // Asked for after finish(), so that faults raised while the session ends are reported and
  // counted in the exit code as well.
  std::vector<std::string> faults = session.take_faults();
  for (const std::string& f : faults) std::fprintf(stderr, "korvi-phone: phone fault: %s\n", f.c_str());
  return faults.empty() ? 0 : 1;
}

}  // namespace korvi::tool
