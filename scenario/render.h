// What korvi-phone shows of the phone: the front window as a view model,
// the task stack with its marks, both as text (transcripts, the terminal)
// and as SVG (the storyboard page), and service calls as trace lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "phone/gui.h"
#include "phone/phone.h"

namespace korvi::tool {

// The front window as the user sees it; every text UTF-8.
struct View {
  WindowKind kind = WindowKind::None;
  std::string title;
  std::vector<std::string> items;
  int selected = -1;
  std::vector<std::string> body;
  std::string left, middle, right;  // soft-key labels
  std::string popup;                // a pop-up over the window, "" when none
  bool dimmed = false;              // the dim overlay lies over the window
  // What `expect screen` searches: title, items, body and soft keys, one a line.
  std::string text() const;
};

View view_of(Phone& phone, const std::string& popup, bool dimmed);

// One task of the stack, bottom to top, with what it is to Korvi.
struct StackRow {
  std::string name;
  bool under_idle = false, idle = false, switcher = false, top = false;
  std::string marks() const;  // "under_idle, top", ...
};
std::vector<StackRow> stack_rows(Phone& phone);

// Display width of UTF-8 text (one column per code point).
size_t text_width(const std::string& utf8);
// Cut or padded to exactly `width` columns.
std::string fit(const std::string& utf8, size_t width);
// Words of text folded into lines of at most `cols` columns (a word longer
// than a line is cut). The lines after the first are indented `hang`
// columns deeper than the first line's text, whose leading blanks (and a
// "> " selection mark) stay in front.
std::vector<std::string> wrap(const std::string& text, size_t cols, size_t hang = 0);

// The screen as a box of `cols` x `rows` inner cells, in plain ASCII frame
// characters: header, separator, items or body, separator, soft keys. The
// dim overlay shades empty cells with ':'; a pop-up is framed in the middle.
std::vector<std::string> screen_box(const View& view, int cols, int rows);
// The stack as lines: a heading, then one task a line with its marks.
std::vector<std::string> stack_lines(const std::vector<StackRow>& rows);
// Two blocks of lines next to each other.
std::string side_by_side(const std::vector<std::string>& left, const std::vector<std::string>& right,
                         size_t gap = 3);
// Box size for a screen of that many pixels.
int box_cols(int screen_width);
int box_rows(int screen_height);

// An SVG picture of the screen (pixel size of the phone) and the stack.
// Texts too long for the screen are cut with an ellipsis; the menu items at
// the positions `marked` (those an expectation wanted otherwise) are framed.
std::string screen_svg(const View& view, const std::vector<StackRow>& stack, int width, int height,
                       const Overlay* overlay, const std::vector<size_t>& marked = {});

// One service call: number, name, arguments (texts decoded where the
// parameter is a text) and result.
std::string trace_line(Phone& phone, const TraceEntry& entry);

std::string xml_escape(const std::string& text);

}  // namespace korvi::tool
