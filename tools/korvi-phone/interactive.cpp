// The interactive mode: the phone in a terminal, driven key by key (ncurses).
#include "tools/korvi-phone/interactive.h"

#include <langinfo.h>
#include <ncurses.h>

#include <clocale>
#include <cstring>
#include <deque>

#include "phone/keypad.h"
#include "scenario/render.h"

namespace korvi::tool {

namespace {

// The phone key a terminal key stands for, as a scenario key word; "" if none.
std::string phone_key(int ch) {
  if (ch >= '0' && ch <= '9') return std::string(1, static_cast<char>(ch));
  switch (ch) {
    case '\n':
    case '\r':
    case KEY_ENTER: return "ENTER";
    case KEY_UP: return "UP";
    case KEY_DOWN: return "DOWN";
    case KEY_LEFT: return "LEFT";
    case KEY_RIGHT: return "RIGHT";
    case '[':
    case KEY_F(1): return "LSK";
    case ']':
    case KEY_F(2): return "RSK";
    case 'r':
    case KEY_BACKSPACE: return "RED";
    case 'g': return "GREEN";
    case '*': return "STAR";
    case '#': return "HASH";
  }
  return "";
}

const char* const kLegend[] = {
    "keys  0-9 digits   Enter ENTER   arrows UP DOWN LEFT RIGHT   [ or F1 left soft key   ] or F2 right soft key",
    "      r RED   g GREEN   * STAR   # HASH   E hold Enter (opens Korvi)   R hold Red",
    "      l then a key: long press (down, long, up)   d then a key: key-down only   u then a key: key-up only",
    "      s deliver queued events",
    "cmds  o open an application   c close the top task   k lock / unlock the keypad   e edit the configuration",
    "      m message 0x6000 to the idle task   : type a scenario command (e.g. :config \"Red button mode\" Classic)",
    "      q quit",
};

const char* const kAppNames[] = {"Camera", "Mail", "Maps", "Music", "Games", "Calendar", "Chat", "Weather"};

class Terminal {
 public:
  Terminal(Session& session, std::deque<std::string>& trace, bool show_trace)
      : session_(session), trace_(trace), show_trace_(show_trace) {}

  void loop() {
    status_ = "Korvi is installed; hold Enter (E) to open the task list.";
    for (;;) {
      draw();
      int ch = getch();
      if (ch == 'q') return;
      if (ch == KEY_RESIZE) continue;
      handle(ch);
    }
  }

 private:
  // Runs one scenario command and reports it in the status line.
  void run(const std::vector<std::string>& words) {
    Command c;
    c.words = words;
    for (const std::string& w : words) {
      bool bare = !w.empty() && w.find_first_of(" \"\t\r\n") == std::string::npos;
      c.source += (c.source.empty() ? "" : " ") + (bare ? w : "\"" + w + "\"");
    }
    std::string why;
    if (!check_command(words, &why)) {
      status_ = c.source + ": " + why;
      return;
    }
    bool ok = session_.run(c, &why);
    status_ = "$ " + c.source + (ok ? (c.is_expectation() ? "   held" : "") : "   -> " + why);
    for (const std::string& f : session_.take_faults()) status_ += "   FAULT: " + f;
  }

  void handle(int ch) {
    if (prefix_) {
      std::string key = phone_key(ch);
      const char* cmd = prefix_ == 'l' ? "hold" : prefix_ == 'd' ? "down" : "up";
      prefix_ = 0;
      if (key.empty()) {
        status_ = "no phone key on that key";
        return;
      }
      run({cmd, key});
      return;
    }
    switch (ch) {
      case 'l':
      case 'd':
      case 'u':
        prefix_ = ch;
        status_ = std::string(ch == 'l' ? "long press" : ch == 'd' ? "key-down" : "key-up") + ": which key?";
        return;
      case 'E': run({"hold", "ENTER"}); return;
      case 'R': run({"hold", "RED"}); return;
      case 's': run({"settle"}); return;
      case 'k': run({session_.phone().keypad().locked() ? std::string("unlock") : std::string("lock")}); return;
      case 'e': run({"edit"}); return;
      case 'm': run({"message", "idle", "0x6000"}); return;
      case 'o': {
        std::string name = kAppNames[apps_ % (sizeof kAppNames / sizeof kAppNames[0])];
        if (apps_ >= sizeof kAppNames / sizeof kAppNames[0]) name += std::to_string(apps_ / (sizeof kAppNames / sizeof kAppNames[0]) + 1);
        ++apps_;
        run({"app", name});
        return;
      }
      case 'c': {
        std::string top = session_.phone().task_name(session_.phone().queue()->top);
        run({"close", top});
        return;
      }
      case ':': prompt(); return;
    }
    std::string key = phone_key(ch);
    if (!key.empty())
      run({"press", key});
    else
      status_ = "that key does nothing here (q quits)";
  }

  void prompt() {
    int rows = getmaxy(stdscr);
    move(rows - 1, 0);
    clrtoeol();
    addstr(":");
    echo();
    curs_set(1);
    char buf[512] = {};
    getnstr(buf, sizeof buf - 1);
    noecho();
    curs_set(0);
    std::vector<std::string> words;
    std::string why;
    if (!split_line(buf, &words, &why)) {
      status_ = why;
      return;
    }
    if (words.empty()) return;
    run(words);
  }

  void put(int y, int x, const std::string& text, attr_t attr = A_NORMAL) {
    int rows = getmaxy(stdscr), cols = getmaxx(stdscr);
    if (y < 0 || y >= rows || x >= cols) return;
    attron(attr);
    mvaddstr(y, x, fit(text, static_cast<size_t>(std::min<int>(cols - x, static_cast<int>(text_width(text))))).c_str());
    attroff(attr);
  }

  void draw() {
    erase();
    Phone& phone = session_.phone();
    put(0, 1, std::string("korvi-phone: Korvi on the simulated phone (") + image_kind_name(session_.options().kind) +
                  " image)" + (phone.keypad().locked() ? "   [keypad locked]" : ""),
        A_BOLD);
    View view = view_of(phone, session_.last_popup(), session_.overlay_drawn());
    int cols = box_cols(phone.options().screen_width), rows = box_rows(phone.options().screen_height);
    std::vector<std::string> box = screen_box(view, cols, rows);
    const int top = 2, left = 1;
    // The row of the selected item inside the box, as screen_box lays it out.
    int sel_row = -1;
    if (view.kind == WindowKind::Menu && view.selected >= 0) {
      int space = rows - 4;
      int from = view.selected >= space ? view.selected - space + 1 : 0;
      sel_row = 1 + 2 + (view.selected - from);
    }
    for (size_t i = 0; i < box.size(); ++i) {
      attr_t attr = view.dimmed ? A_DIM : A_NORMAL;
      if (i == 1) attr |= A_BOLD;
      if (static_cast<int>(i) == sel_row) attr |= A_REVERSE;
      put(top + static_cast<int>(i), left, box[i], attr);
    }
    if (!view.popup.empty()) put(top + static_cast<int>(box.size()), left, "pop-up: " + view.popup, A_BOLD);
    else if (view.dimmed) put(top + static_cast<int>(box.size()), left, "(dim overlay drawn)", A_DIM);
    std::vector<StackRow> stack = stack_rows(phone);
    std::vector<std::string> lines = stack_lines(stack);
    int sx = left + cols + 6;
    for (size_t i = 0; i < lines.size(); ++i)
      put(top + static_cast<int>(i), sx, lines[i], i == 0 ? A_BOLD : (i == lines.size() - 1 ? A_BOLD : A_NORMAL));
    int y = top + static_cast<int>(box.size()) + 2;
    for (const char* l : kLegend) put(y++, 1, l, A_DIM);
    int screen_rows = getmaxy(stdscr);
    if (show_trace_) {
      ++y;
      put(y++, 1, "service calls (newest last):", A_BOLD);
      int room = screen_rows - 2 - y;
      int first = std::max(0, static_cast<int>(trace_.size()) - room);
      for (int i = first; i < static_cast<int>(trace_.size()); ++i) put(y++, 3, trace_[static_cast<size_t>(i)]);
    }
    put(screen_rows - 1, 0, status_, A_REVERSE);
    refresh();
  }

  Session& session_;
  std::deque<std::string>& trace_;
  bool show_trace_;
  std::string status_;
  int prefix_ = 0;
  size_t apps_ = 0;
};

}  // namespace

int run_interactive(RunOptions options, bool show_trace, std::string* error) {
  std::setlocale(LC_ALL, "");
  if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) std::setlocale(LC_ALL, "C.UTF-8");
  std::deque<std::string> trace;
  if (show_trace)
    options.trace = [&trace](const std::string& line) {
      trace.push_back(line);
      if (trace.size() > 200) trace.pop_front();
    };
  Session session(options);
  std::vector<Command> setup;
  ScriptError bad;
  if (!parse_script(demo_setup(), &setup, &bad)) {
    *error = "the demo set-up does not parse: line " + std::to_string(bad.line) + ": " + bad.message;
    return 2;
  }
  for (const Command& c : setup) {
    std::string why;
    if (!session.run(c, &why)) {
      *error = "demo set-up: " + c.source + ": " + why;
      return 1;
    }
  }
  if (!initscr()) {
    *error = "cannot start the terminal";
    return 2;
  }
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  curs_set(0);
  set_escdelay(25);
  Terminal terminal(session, trace, show_trace);
  terminal.loop();
  endwin();
  session.finish();
  std::vector<std::string> faults = session.take_faults();
  for (const std::string& f : faults) std::fprintf(stderr, "korvi-phone: phone fault: %s\n", f.c_str());
  return faults.empty() ? 0 : 1;
}

}  // namespace korvi::tool
