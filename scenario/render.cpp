// The phone as text and as SVG, and service calls as trace lines.
#include "scenario/render.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "phone/wstring.h"
#include "scenario/script.h"

namespace korvi::tool {

namespace {

// An empty text gives one empty line, and a text ending in a newline gives an empty last line:
// "a\n" yields "a" and "". Callers that want no lines for an empty text must test for that first.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Byte length of the first `cols` code points of UTF-8 text.
size_t prefix_bytes(const std::string& s, size_t cols) {
  size_t i = 0, n = 0;
  while (i < s.size() && n < cols) {
    // Steps over one lead byte, then over the continuation bytes (10xxxxxx) behind it, so a cut at
    // the result does not split a character. A text shorter than `cols` gives its full byte
    // length, which keeps the later substr() calls in range.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return i;
}

std::string centered(const std::string& text, size_t cols) {
  size_t w = text_width(text);
  if (w >= cols) return fit(text, cols);
  // An odd blank goes to the right: 5 columns of text in 10 get 2 blanks in front and 3 behind.
  size_t left = (cols - w) / 2;
  return std::string(left, ' ') + text + std::string(cols - w - left, ' ');
}

// Replaces the characters of `line` from column `col` on by `over`.
std::string overlay_text(const std::string& line, size_t col, const std::string& over) {
  // Both ends are measured in columns of the old line, since old and new text may differ in bytes
  // per character. `line` has to reach column `col` already: nothing is padded here, so on a
  // shorter line `over` would land too far left.
  size_t a = prefix_bytes(line, col);
  size_t b = prefix_bytes(line, col + text_width(over));
  return line.substr(0, a) + over + line.substr(b);
}

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// An 8-bit text of the firmware or the image, quoted, or "" when the
// address holds none that can be read safely.
std::string quoted_text(Phone& phone, uint32_t addr) {
  // Counts the bytes from the address to the end of the region that holds it. It stays 0 when
  // neither region does, and it bounds the loop below, so an unterminated text stops at the
  // region's end.
  uint32_t limit = 0;
  if (phone.arena().contains(addr))
    limit = kArenaBase + kArenaSize - addr;
  else if (phone.in_image(addr))
    limit = phone.image().begin + phone.image().size - addr;
  if (!limit) return "";
  std::string raw;
  const char* p = at<const char>(addr);
  bool cut = false;
  for (uint32_t i = 0; i < limit; ++i) {
    if (!p[i]) break;
    // Tested after the terminator, so a text of exactly 48 bytes is not marked as cut. The count
    // is in CP1251 bytes, one a character, so the cut falls between characters; the conversion to
    // UTF-8 comes afterwards.
    if (raw.size() == 48) {
      cut = true;
      break;
    }
    raw += p[i];
  }
  return quoted(cp1251_to_utf8(raw)) + (cut ? "..." : "");
}

// The view with every text as it can be shown: no control byte reaches a
// terminal or a page.
View shown(const View& v) {
  View out = v;
  // Escaping lengthens a text (a newline becomes the two characters \n), so it has to come before
  // anything is measured, wrapped or clipped. Both screen renderers therefore start from this
  // copy.
  for (std::string* t : {&out.title, &out.left, &out.middle, &out.right, &out.popup}) *t = printable(*t);
  for (std::string& t : out.items) t = printable(t);
  for (std::string& t : out.body) t = printable(t);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- the view

std::string View::text() const {
  std::string out;
  auto add = [&](const std::string& s) {
    // Empty strings are skipped altogether, so blank body lines and unset soft keys leave no empty
    // line in the result.
    if (s.empty()) return;
    if (!out.empty()) out += '\n';
    out += s;
  };
  add(title);
  for (const std::string& i : items) add(i);
  for (const std::string& b : body) add(b);
  add(left);
  add(middle);
  add(right);
  return out;
}

View view_of(Phone& phone, const std::string& popup, bool dimmed) {
  Screen s = phone.gui().screen();
  View v;
  v.kind = s.kind;
  v.title = s.header;
  v.items = s.items;
  v.selected = s.selected;
  v.left = s.left;
  v.middle = s.middle;
  v.right = s.right;
  if (!s.body.empty()) v.body = split_lines(s.body);
  if (s.kind == WindowKind::Idle && v.body.empty()) v.body = {"Idle screen"};
  if (s.kind == WindowKind::App && v.body.empty()) v.body = {"", "  (" + s.header + " is running)"};
  // Unlike the two cases above, this and the next replace whatever body the screen reported.
  if (s.kind == WindowKind::GuiRecord) v.body = {"(a window of Korvi)"};
  if (s.kind == WindowKind::None) v.body = {"(no window)"};
  v.popup = popup;
  v.dimmed = dimmed;
  return v;
}

// The marks come in this fixed order, separated by ", "; a row without a mark gives an empty
// string, which stack_lines() and screen_svg() test to leave out the arrow.
std::string StackRow::marks() const {
  std::string out;
  auto add = [&](const char* m) { out += (out.empty() ? "" : ", ") + std::string(m); };
  if (under_idle) add("under_idle");
  if (idle) add("idle task");
  if (switcher) add("switcher task");
  if (top) add("top");
  return out;
}

std::vector<StackRow> stack_rows(Phone& phone) {
  uint32_t under = 0, maincsm = 0;
  if (phone.image_loaded()) {
    // The two symbols are used differently. `under_idle` is a variable in the image, so its
    // content is read and compared with a record's address; `maincsm` is compared by its own
    // address with a record's descriptor. Both stay 0 without a loaded image, and 0 marks no row.
    if (uint32_t sym = phone.cpu().symbol("under_idle")) under = *at<uint32_t>(sym);
    maincsm = phone.cpu().symbol("maincsm");
  }
  std::vector<StackRow> out;
  for (CsmRecord* r : phone.stack()) {
    StackRow row;
    row.name = phone.task_name(r);
    row.under_idle = under && addr_of(r) == under;
    row.idle = r->id == phone.idle_id();
    row.switcher = maincsm && addr_of(r->desc) == maincsm;
    row.top = r == phone.queue()->top;
    out.push_back(row);
  }
  return out;
}

// ---------------------------------------------------------------- text

size_t text_width(const std::string& utf8) {
  size_t n = 0;
  // Counts the bytes that are not continuation bytes, so a two-byte Cyrillic letter is one column.
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string fit(const std::string& utf8, size_t width) {
  size_t w = text_width(utf8);
  if (w <= width) return utf8 + std::string(width - w, ' ');
  return utf8.substr(0, prefix_bytes(utf8, width));
}

// `cols` must be at least 1, otherwise the loop that cuts long words would make no progress. A
// text that fits is returned as it stands; a folded one has its inner runs of blanks reduced to
// single ones.
std::vector<std::string> wrap(const std::string& text, size_t cols, size_t hang) {
  if (text_width(text) <= cols) return {text};
  size_t lead = text.find_first_not_of(' ');
  if (lead == std::string::npos) return {fit(text, cols)};
  size_t mark = text.compare(lead, 2, "> ") == 0 ? 2 : 0;
  std::string indent = text.substr(0, lead + mark);
  // The cap at half the width leaves room for words however deep the first line is indented. With
  // 20 columns, a "> " line and a hang of 2 continue at column 4; a lead of 12 would continue at
  // column 10.
  std::string next_indent(std::min(lead + mark + hang, cols / 2), ' ');
  std::vector<std::string> out;
  std::string line = indent;
  bool empty = true;  // nothing but the indent on `line` yet
  auto flush = [&] {
    out.push_back(line);
    line = next_indent;
    empty = true;
  };
  size_t start = lead + mark;
  while (start < text.size()) {
    size_t sp = text.find(' ', start);
    if (sp == std::string::npos) sp = text.size();
    std::string word = text.substr(start, sp - start);
    start = sp + 1;
    // Two blanks in a row give an empty word between them.
    if (word.empty()) continue;
    if (!empty && text_width(line) + 1 + text_width(word) > cols) flush();
    // A word longer than a whole line is cut where the line ends.
    while (text_width(line) + (empty ? 0 : 1) + text_width(word) > cols) {
      if (!empty) flush();
      // An indent that fills the line leaves no room; the indent then goes out alone and the word
      // continues on the next line, whose indent is at most half the width.
      size_t room = cols > text_width(line) ? cols - text_width(line) : 0;
      size_t cut = prefix_bytes(word, room);
      out.push_back(line + word.substr(0, cut));
      line = next_indent;
      word = word.substr(cut);
    }
    if (word.empty()) continue;
    line += (empty ? "" : " ") + word;
    empty = false;
  }
  // The last line is kept only if a word is on it, so trailing blanks add no line. A text with no
  // words after its mark still gives one line.
  if (!empty || out.empty()) out.push_back(line);
  return out;
}

// Integer arithmetic with a lower limit: a screen of 132 x 176 pixels gives 30 columns and 12
// rows.
int box_cols(int screen_width) { return std::max(20, screen_width * 10 / 44); }
int box_rows(int screen_height) { return std::max(8, screen_height / 14); }

std::vector<std::string> screen_box(const View& view, int cols_in, int rows_in) {
  const View v = shown(view);
  // The lower limits keep the unsigned subtractions below from wrapping: `rows - 4` is at least 2
  // and `cols - 4` at least 8. Every row in `inner` is kept `cols` columns wide, which
  // overlay_text() and the outer frame rely on.
  size_t cols = static_cast<size_t>(std::max(cols_in, 12));
  size_t rows = static_cast<size_t>(std::max(rows_in, 6));
  std::vector<std::string> inner(rows, std::string(cols, ' '));
  inner[0] = fit(v.title, cols);
  inner[1] = std::string(cols, '-');
  inner[rows - 2] = std::string(cols, '-');
  const size_t first = 2, space = rows - 4;
  std::vector<std::string> content;
  if (v.kind == WindowKind::Menu) {
    size_t n = v.items.size();
    size_t sel = v.selected >= 0 ? static_cast<size_t>(v.selected) : 0;
    // Scrolls just far enough to put the selected item on the last line: with 8 lines and item 10
    // selected, items 3 to 10 show. Without a selection (-1) the list starts at the top and no
    // item gets the mark.
    size_t from = sel >= space ? sel - space + 1 : 0;
    for (size_t i = from; i < n && content.size() < space; ++i)
      content.push_back(std::string(i == sel && v.selected >= 0 ? "> " : "  ") + v.items[i]);
    if (n == 0) content.push_back("  (no items)");
  } else if (v.kind == WindowKind::Idle) {
    // Leaves `space / 2 - 1` blank lines, so with 8 lines the text starts on the fourth.
    for (size_t i = 0; i + 1 < space / 2; ++i) content.push_back("");
    for (const std::string& b : v.body) content.push_back(centered(b, cols));
  } else {
    // A body with a selected line ("> " in front, as the editor shows its
    // items) scrolls to keep that line, all its wrapped lines, and one line
    // after it in view. Wrapped lines hang two columns deeper.
    size_t sel_first = 0, sel_end = 0;
    for (const std::string& b : v.body) {
      bool selected = b.rfind("> ", 0) == 0;
      if (selected) sel_first = content.size();
      for (const std::string& l : wrap(b, cols, 2)) content.push_back(l);
      if (selected) sel_end = content.size();
    }
    size_t want_end = std::min(sel_end + 1, content.size());
    if (want_end > space)
      content.erase(content.begin(), content.begin() + static_cast<long>(std::min(want_end - space, sel_first)));
  }
  for (size_t i = 0; i < space && i < content.size(); ++i) inner[first + i] = fit(content[i], cols);
  // Soft keys: left, middle, right.
  {
    std::string line(cols, ' ');
    // A third of the width for each label keeps the three from overlapping, even when all are cut.
    // Taking the smaller of that and the label's width means fit() adds no padding.
    std::string left = fit(v.left, std::min(text_width(v.left), cols / 3));
    std::string right = fit(v.right, std::min(text_width(v.right), cols / 3));
    std::string middle = fit(v.middle, std::min(text_width(v.middle), cols / 3));
    line = overlay_text(line, 0, left);
    line = overlay_text(line, (cols - text_width(middle)) / 2, middle);
    line = overlay_text(line, cols - text_width(right), right);
    inner[rows - 1] = line;
  }
  // The dim overlay shades the blank runs (two spaces or more), so that the
  // texts under it stay readable.
  if (v.dimmed)
    for (size_t r = 0; r < rows; ++r) {
      std::string& l = inner[r];
      for (size_t i = 0; i < l.size(); ++i) {
        if (l[i] != ' ') continue;
        size_t j = i;
        while (j < l.size() && l[j] == ' ') ++j;
        if (j - i >= 2) std::fill(l.begin() + static_cast<long>(i), l.begin() + static_cast<long>(j), ':');
        i = j;
      }
    }
  if (!v.popup.empty()) {
    // Four columns go to the frame, "| " and " |", so `w + 4` is at most `cols` and the
    // subtraction for `col` cannot wrap.
    size_t width = cols - 4;
    std::vector<std::string> lines = wrap(v.popup, width);
    size_t height = lines.size() + 2;
    // A pop-up taller than the box starts on the first row and loses its lower part in the loop
    // below. With 12 rows, a two-line pop-up is 4 high and starts on row 4.
    size_t top = rows > height ? (rows - height) / 2 : 0;
    size_t w = 0;
    for (const std::string& l : lines) w = std::max(w, text_width(l));
    size_t col = (cols - (w + 4)) / 2;
    std::vector<std::string> framed;
    framed.push_back("+" + std::string(w + 2, '-') + "+");
    for (const std::string& l : lines) framed.push_back("| " + fit(l, w) + " |");
    framed.push_back("+" + std::string(w + 2, '-') + "+");
    for (size_t i = 0; i < framed.size() && top + i < rows; ++i)
      inner[top + i] = overlay_text(inner[top + i], col, framed[i]);
  }
  std::vector<std::string> out;
  out.push_back("+" + std::string(cols, '-') + "+");
  for (const std::string& l : inner) out.push_back("|" + l + "|");
  out.push_back("+" + std::string(cols, '-') + "+");
  return out;
}

std::vector<std::string> stack_lines(const std::vector<StackRow>& rows) {
  std::vector<std::string> out{"task stack, bottom to top:"};
  size_t w = 0;
  // Measured on the printable form, because that is what gets padded and escapes make it longer.
  // Only names with marks are padded, so the arrows line up and other rows end without blanks.
  for (const StackRow& r : rows) w = std::max(w, text_width(printable(r.name)));
  for (const StackRow& r : rows) {
    std::string marks = r.marks(), name = printable(r.name);
    out.push_back("  " + (marks.empty() ? name : fit(name, w) + "  <- " + marks));
  }
  return out;
}

std::string side_by_side(const std::vector<std::string>& left, const std::vector<std::string>& right,
                         size_t gap) {
  size_t w = 0;
  for (const std::string& l : left) w = std::max(w, text_width(l));
  std::string out;
  for (size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    std::string line = i < left.size() ? left[i] : "";
    // Rows past the end of the left block are padded too, so the right block stays in its column:
    // with a left width of 22 and a gap of 3 it starts at column 25.
    if (i < right.size()) line = fit(line, w + gap) + right[i];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// ---------------------------------------------------------------- SVG

std::string xml_escape(const std::string& text) {
  std::string out;
  // One pass over the source characters, so the '&' of an entity just written is not escaped
  // again. Bytes of multi-byte characters pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Text cut to what `px` pixels of the pictures' monospace font (13 px, 7.8 px
// a character) hold, with an ellipsis where it was cut.
std::string clipped(const std::string& text, int px) {
  // Works out px / 7.8 in integers: 200 pixels hold 25 characters. A negative width counts as 0,
  // since converted to size_t it would become a huge one.
  size_t room = static_cast<size_t>(std::max(px, 0) * 10 / 78);
  if (text_width(text) <= room) return text;
  // The ellipsis takes one of the columns, so the result is exactly `room` wide; with no room at
  // all even the ellipsis is dropped.
  return room ? fit(text, room - 1) + "\xE2\x80\xA6" : std::string();
}

std::string screen_svg(const View& view, const std::vector<StackRow>& stack, int width, int height,
                       const Overlay* overlay, const std::vector<size_t>& marked) {
  const View v = shown(view);
  const int scale = 2, line = 16, stack_w = 300;
  const int W = width * scale, H = height * scale;
  std::string s;
  char buf[512];
  auto text = [&](int x, int y, const std::string& t, int room, const char* extra = "") {
    std::snprintf(buf, sizeof buf, "<text x=\"%d\" y=\"%d\" %s>", x, y, extra);
    // Clipped first and escaped second, so an entity is not cut in half and counts as the one
    // character it shows. The text is appended to `s` directly and does not pass through the fixed
    // buffer.
    s += buf + xml_escape(clipped(t, room)) + "</text>\n";
  };
  auto rect = [&](int x, int y, int w, int h, const std::string& style) {
    std::snprintf(buf, sizeof buf, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" ", x, y, w, h);
    s += buf + style + "/>\n";
  };
  // The picture is as high as the taller of screen and stack. For 132 x 176 pixels and three tasks
  // that is 588 wide and 360 high.
  std::snprintf(buf, sizeof buf,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"monospace\" "
                "font-size=\"13\">\n",
                W + 24 + stack_w, std::max(H, 40 + line * static_cast<int>(stack.size())) + 8);
  s += buf;
  // The phone's screen is a viewport of its own: nothing drawn in it shows
  // outside it.
  std::snprintf(buf, sizeof buf, "<svg x=\"0\" y=\"0\" width=\"%d\" height=\"%d\">\n", W, H);
  s += buf;
  rect(0, 0, W, H, "fill=\"#f4f1e8\"");
  rect(0, 0, W, 24 * scale, "fill=\"#d8d2c0\"");
  text(6, 24 * scale - 14, "Korvi phone", W - 12, "fill=\"#666\"");
  int y = 24 * scale;
  rect(0, y, W, 36, "fill=\"#2a4d69\"");
  text(6, y + 24, v.title, W - 12, "fill=\"#fff\" font-weight=\"bold\"");
  y += 44;
  int bottom = H - 32;
  if (v.kind == WindowKind::Menu) {
    // Items that would reach into the soft-key bar are left out. At a screen height of 176, `y`
    // starts at 92 and `bottom` is 320, which leaves room for ten items, 22 apart.
    for (size_t i = 0; i < v.items.size() && y + 20 <= bottom; ++i) {
      bool differs = std::find(marked.begin(), marked.end(), i) != marked.end();
      if (static_cast<int>(i) == v.selected) rect(2, y - 2, W - 4, 22, "fill=\"#9cc3e6\"");
      if (differs) {
        // An item that an expectation wanted otherwise: framed, with a mark.
        rect(3, y - 1, W - 6, 20, "fill=\"none\" stroke=\"#c62828\" stroke-width=\"2\"");
        text(W - 18, y + 14, "\xE2\x89\xA0", 14, "fill=\"#c62828\" font-weight=\"bold\"");
      }
      // A marked item gives up 14 pixels so that its text does not run under the mark at the right
      // edge.
      text(8, y + 14, v.items[i], W - 16 - (differs ? 14 : 0));
      y += 22;
    }
  } else {
    for (const std::string& b : v.body) {
      if (y + 20 > bottom) break;
      text(8, y + 14, b, W - 16);
      y += 20;
    }
  }
  rect(0, bottom, W, 32, "fill=\"#d8d2c0\"");
  text(6, bottom + 21, v.left, W / 3 - 6);
  text(W / 2, bottom + 21, v.middle, W / 3, "text-anchor=\"middle\"");
  text(W - 6, bottom + 21, v.right, W / 3 - 6, "text-anchor=\"end\"");
  // Dimming needs the overlay's rectangle and alpha, so without an overlay pointer nothing is
  // shaded here, even if the view says dimmed.
  if (v.dimmed && overlay) {
    uint32_t alpha = overlay->brush[3];
    char style[64];
    std::snprintf(style, sizeof style, "fill=\"#000\" fill-opacity=\"%.3f\" rx=\"6\"", alpha / 255.0);
    // The corners x2 and y2 belong to the overlay, hence the + 1: columns 0 to 131 are 132 wide,
    // 264 after scaling.
    rect(overlay->x1 * scale, overlay->y1 * scale, (overlay->x2 - overlay->x1 + 1) * scale,
         (overlay->y2 - overlay->y1 + 1) * scale, style);
  }
  if (!v.popup.empty()) {
    int pw = W - 40;
    // Converts pixels to columns as clipped() does: a 264-pixel picture leaves 208 for text, which
    // is 26 columns. The lower limit of 1 is what wrap() requires.
    std::vector<std::string> lines = wrap(v.popup, static_cast<size_t>(std::max(1, (pw - 16) * 10 / 78)));
    // If the added ellipsis makes the fourth line too wide, clipped() shortens it again and ends
    // it with a single ellipsis.
    if (lines.size() > 4) lines.resize(4), lines.back() += "\xE2\x80\xA6";
    int ph = 20 + 18 * static_cast<int>(lines.size());
    int py = H / 2 - ph / 2;
    rect(20, py, pw, ph, "fill=\"#fffbe0\" stroke=\"#a08000\" stroke-width=\"2\" rx=\"8\"");
    for (size_t i = 0; i < lines.size(); ++i)
      text(W / 2, py + 24 + 18 * static_cast<int>(i), lines[i], pw - 16, "text-anchor=\"middle\"");
  }
  // Closes the inner viewport. The border comes after it so that it lies over everything drawn on
  // the screen, and the stack is placed beside the screen, where the viewport would have hidden
  // it.
  s += "</svg>\n";
  rect(1, 1, W - 2, H - 2, "fill=\"none\" stroke=\"#333\" stroke-width=\"2\"");
  int x = W + 24;
  text(x, 18, "task stack, bottom to top", stack_w, "font-weight=\"bold\"");
  int sy = 40;
  for (const StackRow& r : stack) {
    std::string marks = r.marks();
    // Stack names do not pass through shown(), so they are made printable here.
    text(x, sy, printable(r.name) + (marks.empty() ? "" : "  \xE2\x86\x90 " + marks), stack_w,
         r.top ? "font-weight=\"bold\"" : "");
    sy += line;
  }
  s += "</svg>\n";
  return s;
}

// ---------------------------------------------------------------- trace

std::string trace_line(Phone& phone, const TraceEntry& e) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "svc 0x%04X ", e.number);
  std::string out = buf;
  const ServiceInfo* info = service_info(e.number);
  out += info ? info->name : "(unknown)";
  out += "(";
  // The parameter names and which are texts come from the service table.
  const unsigned named = info ? info->count : 0;
  // Arguments beyond those the service table names, and all arguments of an unknown service,
  // appear as bare hexadecimal values.
  for (size_t i = 0; i < e.args.size(); ++i) {
    if (i) out += ", ";
    std::string value = hex(e.args[i]);
    if (i < named) {
      const ServiceParam& param = info->params[i];
      out += std::string(param.name) + "=";
      if (param.text && e.args[i]) {
        // An empty result means the address could not be read as text, and the number stays. An
        // empty text in memory comes back as a pair of quotes and is shown. The memory is read
        // now, so the line has to be made while the call's texts are still in place, as Session
        // does from its trace callback.
        std::string t = quoted_text(phone, e.args[i]);
        if (!t.empty()) value = t;
      }
    }
    out += value;
  }
  out += ") = " + hex(e.result);
  return out;
}

}  // namespace korvi::tool
