// What korvi-phone's interactive mode computes without a terminal: where
// everything goes for a terminal's size, the key legend folded to a width,
// the task-stack column, the prompt's line editor and history, the record
// of a session as a scenario, and why a command changed nothing visible.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scenario/render.h"
#include "scenario/script.h"

namespace korvi::tool {

// The scenario the interactive mode starts from: the built-in demo's set-up
// and a few files to bookmark.
const std::string& interactive_setup();

// ---------------------------------------------------------------- layout

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int bottom() const { return y + h; }  // the first row below
};

// Top to bottom: a title row; the phone's screen box with the task-stack
// column beside it; a note row under the box (pop-up, dim overlay); the
// trace pane (with --trace); the legend; the status rows at the bottom.
// The stack column runs down to the trace pane, else to the legend.
struct Layout {
  bool usable = false;
  std::string too_small;  // the one line shown instead, when not usable
  int min_width = 0, min_height = 0;
  Rect title, box, note, stack, trace, legend, status;
};

// The least a usable layout gives each part.
constexpr int kMinStackWidth = 22;
constexpr int kMinTraceRows = 3;  // a heading and two calls
constexpr int kTraceRows = 8;     // what the trace pane gets before the legend grows
constexpr int kMaxStatusRows = 3;
constexpr int kGap = 3;  // columns between the box and the stack

// The layout of a width x height terminal for a screen box of box_width x
// box_height cells (frame included). The status gets up to status_rows
// rows, then (when `trace`) the trace pane up to kTraceRows, the legend up
// to legend_rows (each at least one), and the trace pane the rest.
Layout plan_layout(int width, int height, int box_width, int box_height, bool trace, int status_rows,
                   int legend_rows);

// Text folded into lines of at most `width` columns, at blanks where it can
// (a longer word is cut).
std::vector<std::string> fold(const std::string& text, int width);

// ---------------------------------------------------------------- legend

// One key of a legend: the keys, what they do, and how much it matters
// (0: always shown; a condensed legend leaves out the highest ranks first).
struct LegendKey {
  std::string keys;
  std::string what;
  int rank = 0;
};

// The legend in at most max_rows lines of `width` columns: every key when
// they fit, else the lower ranks only (what is left out is on the help
// screen, whose key has rank 0). *condensed says whether keys were left out.
std::vector<std::string> legend_lines(std::span<const LegendKey> keys, int width, int max_rows,
                                      bool* condensed = nullptr);
// How many lines the whole legend takes at that width.
int legend_height(std::span<const LegendKey> keys, int width);

// ---------------------------------------------------------------- the stack column

struct StackEntry {
  StackRow row;
  uint32_t descriptor = 0;  // the task's descriptor address
};
std::vector<StackEntry> stack_entries(Phone& phone);

// The stack column: a heading, then the tasks bottom to top in at most
// `height` lines of `width` columns. When they do not fit, the topmost task
// is always the last line and the tasks below it scroll: `scroll` hides
// that many tasks directly below the top (clamped; *scroll is set to the
// value used), and a line "... N lower" / "... N higher" stands for those
// left out. With `addresses` each task shows its descriptor address.
std::vector<std::string> stack_column(const std::vector<StackEntry>& tasks, int width, int height, int* scroll,
                                      bool addresses);

// ---------------------------------------------------------------- the prompt

// One line being edited: UTF-8 text and a cursor between characters.
class LineEdit {
 public:
  void set(const std::string& text);  // the cursor goes to the end
  void insert(const std::string& utf8);
  void backspace();
  void erase();  // the character at the cursor
  void left();
  void right();
  void home() { cursor_ = 0; }
  void end() { cursor_ = text_.size(); }
  const std::string& text() const { return text_; }
  size_t cursor_bytes() const { return cursor_; }
  size_t cursor_column() const;  // in characters

 private:
  std::string text_;
  size_t cursor_ = 0;  // a byte offset at a character's start
};

// The lines entered so far, newest last, walked with up() and down(). The
// line being typed when the walk starts comes back after the newest.
class History {
 public:
  // A line entered (not stored when empty or the same as the newest).
  void add(const std::string& line);
  // The older / newer line; `current` is what the prompt holds now.
  std::string up(const std::string& current);
  std::string down(const std::string& current);
  void reset() { pos_ = lines_.size(); }  // a new prompt: the walk starts at the end
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
  size_t pos_ = 0;
  std::string draft_;
};

// ---------------------------------------------------------------- the record

// Every command of a session, as the scenario that replays it: the set-up
// first, then each command typed or keyed, one a line. A command that
// could not be carried out or an expectation that did not hold is kept as a
// comment, so that the replay holds and reaches the same screen; commands
// `type` in a row become one.
class SessionRecord {
 public:
  // `header` lines become comments at the top; `setup` is scenario text.
  SessionRecord(std::vector<std::string> header, std::string setup);
  void add(const std::vector<std::string>& words, bool done, const std::string& why);
  std::string text() const;
  size_t commands() const { return lines_.size(); }
  // Writes text() to `path` through a temporary file in the same folder,
  // renamed over it. False, with *error, when it could not.
  bool write(const std::string& path, std::string* error) const;

 private:
  std::vector<std::string> header_;
  std::string setup_;
  std::vector<std::string> lines_;
  std::string pending_type_;  // the text of the `type` commands in a row so far
  bool typing_ = false;
};

// ---------------------------------------------------------------- what happened

// What the user sees of the phone, to tell whether a command changed it.
struct Sight {
  std::string screen;  // the front window's text (title, items, body, soft keys)
  std::vector<std::string> stack;
  bool locked = false;
  bool loaded = false;
  size_t popups = 0, overlays = 0;  // pop-ups shown and overlays drawn so far
  size_t launches = 0;
  // The front window before the command, for the reasons.
  WindowKind kind = WindowKind::None;
  std::string header;
  int selected = -1;
  bool switcher_front = false;  // the front window is one of Korvi's menus
  bool editor_front = false;    // the front window is the configuration editor
  int editor_item = -1;
  bool editor_entering = false;
};
Sight sight_of(Session& session);
// Whether the user sees a change from `before` to `after`: another window
// content, selection or stack, the lock, the image, a new pop-up or a new
// overlay. A pop-up or overlay that goes with the next key is no change.
bool changed(const Sight& before, const Sight& after);

// What the status line adds after a command that ran (words as checked):
// why nothing visible changed, or what the phone did that its screen does
// not say in full (a launch that found no file); "" when the screen says
// it all.
std::string explain(Session& session, const std::vector<std::string>& words, const Sight& before);

}  // namespace korvi::tool
