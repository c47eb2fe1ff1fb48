// The interactive mode's layout, legend, stack column, prompt, record and
// explanations: everything of it that needs no terminal.
#include "tools/korvi-phone/interactive_model.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "phone/editor.h"
#include "phone/keypad.h"

namespace korvi::tool {

namespace {

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Trailing blanks cut.
std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// True for the bytes 10xxxxxx that follow the first byte of a UTF-8 character. LineEdit's left()
// and right() skip them, so the cursor does not stop inside a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// Built once, on the first call; later calls return the same string, so the reference stays good
// for the rest of the run.
const std::string& interactive_setup() {
  static const std::string text = demo_setup() +
                                  "\n# Files to bookmark with the editor (e): \"Bookmark N file\".\n"
                                  "write 4:\\Apps\\Calc.elf \"calculator\"\n"
                                  "write 4:\\Apps\\Notes.txt \"notes\"\n";
  return text;
}

// ---------------------------------------------------------------- layout

Layout plan_layout(int width, int height, int box_width, int box_height, bool trace, int status_rows,
                   int legend_rows) {
  Layout l;
  l.min_width = 1 + box_width + kGap + kMinStackWidth;
  // The ones are the title, the note, one legend row and one status row. A box 20 rows high needs
  // 24 rows without the trace and 27 with it.
  l.min_height = 1 + box_height + 1 + 1 + 1 + (trace ? kMinTraceRows : 0);
  if (width < l.min_width || height < l.min_height) {
    l.too_small = "korvi-phone needs at least " + size_text(l.min_width, l.min_height) + ", this is " +
                  size_text(width, height) + " (q quits)";
    return l;
  }
  l.usable = true;
  int spare = height - l.min_height;
  // The minimum height already holds one row for the part, so only the rows beyond the first are
  // taken from `spare`. The order of the calls is therefore the order of priority: the status
  // first, then the legend.
  auto grow = [&spare](int wanted, int most) {
    int extra = std::min(std::clamp(wanted, 1, most) - 1, spare);
    spare -= extra;
    return 1 + extra;
  };
  int status_h = grow(status_rows, kMaxStatusRows);
  // The trace pane first gets enough rows to follow a command's calls,
  // then the legend what it needs; the rest goes to the trace pane.
  if (trace) spare -= std::min(spare, kTraceRows - kMinTraceRows);
  // Example with trace, a box 20 rows high and a 35-row terminal: 8 rows spare; two status rows
  // leave 7, the trace's reserve of 5 leaves 2, and a legend wanting 5 rows gets 3. The trace pane
  // then comes out at 8 rows.
  int legend_h = grow(legend_rows, height);
  l.title = {0, 0, width, 1};
  l.box = {1, 1, box_width, box_height};
  l.note = {1, l.box.bottom(), box_width, 1};
  // The status and the legend are placed from the bottom up, the title, box and note from the top
  // down. The trace pane fills what lies between, which is how it gets the leftover rows without
  // their being counted.
  l.status = {0, height - status_h, width, status_h};
  l.legend = {1, l.status.y - legend_h, width - 2, legend_h};
  int stack_x = l.box.x + box_width + kGap;
  if (trace) {
    l.trace = {1, l.note.bottom(), width - 2, l.legend.y - l.note.bottom()};
    l.stack = {stack_x, 1, width - stack_x, l.note.bottom() - 1};
  } else {
    // Without a trace pane the rows between the note and the legend stay empty under the box, but
    // the stack column beside them uses them.
    l.stack = {stack_x, 1, width - stack_x, l.legend.y - 1};
  }
  return l;
}

std::vector<std::string> fold(const std::string& text, int width) {
  std::vector<std::string> out;
  size_t start = 0;
  // Each line of the text on its own, then folded at blanks.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    for (const std::string& l : wrap(text.substr(start, nl - start), static_cast<size_t>(std::max(width, 1)), 2))
      out.push_back(l);
    // After the last line `nl` is text.size(), so `start` ends one past it and the loop stops. The
    // test with <= gives an empty text, or the end of a text that closes with a newline, one pass
    // with an empty line.
    start = nl + 1;
  }
  return out;
}

// ---------------------------------------------------------------- legend

namespace {

// The chosen keys, in the legend's order, packed into lines.
std::vector<std::string> pack(std::span<const LegendKey> keys, const std::vector<bool>& chosen, int width) {
  // Items are joined by three blanks as long as the line stays within the width. An item wider
  // than a whole line gets its own and is cut by fit(). `chosen` must have one entry for each key.
  std::vector<std::string> out;
  std::string line;
  const size_t w = static_cast<size_t>(std::max(width, 1));
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!chosen[i]) continue;
    std::string item = keys[i].keys + " " + keys[i].what;
    if (line.empty())
      line = item;
    else if (text_width(line) + 3 + text_width(item) <= w)
      line += "   " + item;
    else
      out.push_back(trimmed(fit(line, w))), line = item;
  }
  if (!line.empty()) out.push_back(trimmed(fit(line, w)));
  return out;
}

}  // namespace

std::vector<std::string> legend_lines(std::span<const LegendKey> keys, int width, int max_rows, bool* condensed) {
  const size_t rows = static_cast<size_t>(std::max(max_rows, 0));
  std::vector<bool> all(keys.size(), true);
  std::vector<std::string> lines = pack(keys, all, width);
  if (condensed) *condensed = lines.size() > rows;
  if (lines.size() <= rows) return lines;
  // Too many: the keys by rank, each taken when the legend still fits with it.
  int top = 0;
  for (const LegendKey& k : keys) top = std::max(top, k.rank);
  std::vector<bool> chosen(keys.size(), false);
  // Each key is tried by packing the whole legend again, since a key added in the middle can move
  // the line breaks after it. One that does not fit is dropped, but the later ones are still
  // tried, so a shorter key may get in after a longer one was refused.
  for (int rank = 0; rank <= top; ++rank)
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].rank != rank) continue;
      chosen[i] = true;
      if (pack(keys, chosen, width).size() > rows && rank > 0) chosen[i] = false;
    }
  lines = pack(keys, chosen, width);
  // Rank 0 keys are kept without the test for fit, so they alone can take more than `rows` lines;
  // the lines beyond are cut here.
  if (lines.size() > rows) lines.resize(rows);
  return lines;
}

// Packs just as legend_lines() does, so a legend given this many rows at the same width is not
// condensed. No keys give 0.
int legend_height(std::span<const LegendKey> keys, int width) {
  return static_cast<int>(pack(keys, std::vector<bool>(keys.size(), true), width).size());
}

// ---------------------------------------------------------------- the stack column

std::vector<StackEntry> stack_entries(Phone& phone) {
  std::vector<StackRow> rows = stack_rows(phone);
  std::vector<CsmRecord*> records = phone.stack();
  std::vector<StackEntry> out;
  // Rows and records are paired by position, so stack_rows() and Phone::stack() must list the
  // tasks in the same order. Should one list be longer, its surplus is left out.
  for (size_t i = 0; i < rows.size() && i < records.size(); ++i)
    out.push_back(StackEntry{rows[i], addr_of(records[i]->desc)});
  return out;
}

std::vector<std::string> stack_column(const std::vector<StackEntry>& tasks, int width, int height, int* scroll,
                                      bool addresses) {
  const size_t w = static_cast<size_t>(std::max(width, 1));
  const int n = static_cast<int>(tasks.size());
  size_t name_w = 0;
  for (const StackEntry& t : tasks) name_w = std::max(name_w, text_width(t.row.name));
  // Names with marks are padded to this width so that the arrows line up. One long name may not
  // push the marks out: at a width of 22 the name part is at most 11 columns.
  name_w = std::min(name_w, std::max<size_t>(8, w / 2));
  auto line = [&](const StackEntry& t) {
    std::string text = "  ";
    if (addresses) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08X ", t.descriptor);
      text += buf;
    }
    std::string marks = t.row.marks();
    text += marks.empty() ? t.row.name : fit(t.row.name, name_w) + "  <- " + marks;
    return trimmed(fit(text, w));
  };
  std::vector<std::string> out;
  // An empty task list ends in this branch at any height, so the code after it can rely on
  // tasks.back().
  if (n + 1 <= height || height < 4) {
    out.push_back(trimmed(fit("task stack, bottom to top:", w)));
    for (int i = 0; i < n && static_cast<int>(out.size()) < std::max(height, 1); ++i) out.push_back(line(tasks[static_cast<size_t>(i)]));
    *scroll = 0;
    return out;
  }
  out.push_back(trimmed(fit("task stack (" + std::to_string(n) + "), bottom to top:", w)));
  const int room = height - 2;    // the heading and the top task aside
  const int others = n - 1;       // the tasks below the top
  // At this scroll the window just reaches the bottom task: room - 1 tasks are left to show, and
  // the "higher" line takes the remaining row. This branch has at least `height` tasks, so the
  // value is positive and the clamp has a valid range.
  const int most = others - room + 1;
  const int s = std::clamp(*scroll, 0, most);
  *scroll = s;
  const int hi = others - s;
  const int window = room - (s > 0 ? 1 : 0);
  // When tasks are left out below, the "lower" line takes one row of the window, hence window - 1.
  // With 10 tasks and 6 rows, scroll 0 shows "6 lower", tasks 6 to 8 and the top; scroll 2 shows
  // "5 lower", tasks 5 and 6, "2 higher" and the top. Both fill exactly 6 rows.
  const int lo = hi <= window ? 0 : hi - (window - 1);
  if (lo > 0) out.push_back(trimmed(fit("  ... " + std::to_string(lo) + " lower", w)));
  for (int i = lo; i < hi; ++i) out.push_back(line(tasks[static_cast<size_t>(i)]));
  if (s > 0) out.push_back(trimmed(fit("  ... " + std::to_string(s) + " higher", w)));
  out.push_back(line(tasks.back()));
  return out;
}

// ---------------------------------------------------------------- the prompt

void LineEdit::set(const std::string& text) {
  text_ = text;
  cursor_ = text_.size();
}

void LineEdit::insert(const std::string& utf8) {
  // The text must be whole characters: the cursor moves past all its bytes and has to land at the
  // start of a character again.
  text_.insert(cursor_, utf8);
  cursor_ += utf8.size();
}

void LineEdit::left() {
  if (cursor_ == 0) return;
  --cursor_;
  while (cursor_ > 0 && is_continuation(text_[cursor_])) --cursor_;
}

void LineEdit::right() {
  if (cursor_ >= text_.size()) return;
  ++cursor_;
  while (cursor_ < text_.size() && is_continuation(text_[cursor_])) ++cursor_;
}

void LineEdit::backspace() {
  // left() finds the start of the character before the cursor, and the bytes from there to the old
  // position go. At the start of the line the range is empty and nothing is erased.
  size_t end = cursor_;
  left();
  text_.erase(cursor_, end - cursor_);
}

void LineEdit::erase() {
  // right() is used just to find where the character ends; the cursor is then put back. At the end
  // of the line nothing is erased.
  size_t start = cursor_;
  right();
  text_.erase(start, cursor_ - start);
  cursor_ = start;
}

size_t LineEdit::cursor_column() const { return text_width(text_.substr(0, cursor_)); }

void History::add(const std::string& line) {
  if (!line.empty() && (lines_.empty() || lines_.back() != line)) lines_.push_back(line);
  // Done even when the line was not stored, so that the next up() starts from the newest line
  // again.
  pos_ = lines_.size();
  draft_.clear();
}

std::string History::up(const std::string& current) {
  if (lines_.empty()) return current;
  // A position past the newest line means that the walk has not begun, so the prompt's text is
  // saved for down() to give back. Later steps ignore `current`, so changes to a recalled line are
  // not kept.
  if (pos_ >= lines_.size()) {
    pos_ = lines_.size();
    draft_ = current;
  }
  if (pos_ > 0) --pos_;
  return lines_[pos_];
}

std::string History::down(const std::string& current) {
  // With lines a and b and "x" typed, up() gives b, a and then a again; down() gives b, then x,
  // and after that leaves the prompt as it is.
  if (pos_ >= lines_.size()) return current;
  ++pos_;
  return pos_ == lines_.size() ? draft_ : lines_[pos_];
}

// ---------------------------------------------------------------- the record

SessionRecord::SessionRecord(std::vector<std::string> header, std::string setup)
    : header_(std::move(header)), setup_(std::move(setup)) {
  // text() begins the session's heading with a newline of its own, so a set-up that ends its last
  // line is followed by a blank one.
  if (!setup_.empty() && setup_.back() != '\n') setup_ += '\n';
}

void SessionRecord::add(const std::vector<std::string>& words, bool done, const std::string& why) {
  if (words.empty()) return;
  // Only a `type` that was carried out, with exactly one text, can be joined to others; a failed
  // one becomes a comment and ends the run.
  bool type = done && words[0] == "type" && words.size() == 2;
  if (type && typing_) {
    pending_type_ += words[1];
    // While typing_ is set the last line is the run's `type`, so it is written anew: "he" and then
    // "llo" leave a single line typing "hello". commands() therefore counts a run as one.
    lines_.back() = command_line({"type", pending_type_});
    return;
  }
  typing_ = type;
  if (type) pending_type_ = words[1];
  if (done) {
    lines_.push_back(command_line(words));
    return;
  }
  std::string reason = why;
  // A second line of the reason would fall outside the comment and be read as a command in the
  // replay.
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  bool expectation = words[0] == "expect";
  lines_.push_back(std::string("# ") + (expectation ? "did not hold" : "not done") + ": " + command_line(words) +
                   "   (" + reason + ")");
}

std::string SessionRecord::text() const {
  std::string out;
  for (const std::string& h : header_) out += "# " + h + "\n";
  out += setup_;
  out += "\n# The session.\n";
  for (const std::string& l : lines_) out += l + "\n";
  return out;
}

bool SessionRecord::write(const std::string& path, std::string* error) const {
  namespace fs = std::filesystem;
  fs::path target(path);
  // In the target's own folder, so that the rename stays on one file system and replaces the old
  // record in one step. The process id keeps two running programs from using the same temporary
  // file.
  fs::path temp = target.parent_path() / ("." + target.filename().string() + ".tmp" + std::to_string(getpid()));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    out << text();
    // Closed before the check, because buffered text may reach the disk only now; a full disk then
    // shows up here, while the old record is still in place.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(temp, ec);
      *error = "cannot write " + path;
      return false;
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    fs::remove(temp, ec);
    *error = "cannot write " + path + ": " + (fs::is_directory(target) ? "it is a folder" : ec.message());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- what happened

namespace {

// An 8-bit text of the image (a configuration value), "" when none.
std::string image_text(Phone& p, const std::string& symbol, size_t size) {
  // The length is limited to `size`, so a value that fills its whole field without a closing zero
  // is not read past its end. An unloaded image, an unknown symbol and an empty value all give "".
  if (!p.image_loaded()) return "";
  uint32_t a = p.cpu().symbol(symbol);
  return a ? std::string(at<const char>(a), strnlen(at<const char>(a), size)) : "";
}

int32_t image_word(Phone& p, const std::string& symbol, int32_t otherwise) {
  if (!p.image_loaded()) return otherwise;
  uint32_t a = p.cpu().symbol(symbol);
  return a ? *at<const int32_t>(a) : otherwise;
}

bool same_path_nocase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only a to z are folded. Bytes above 0x7F, such as Cyrillic letters in CP1251, must match
    // exactly.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 0x20);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 0x20);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Sight sight_of(Session& session) {
  Phone& p = session.phone();
  Screen screen = p.gui().screen();
  Sight s;
  s.screen = view_of(p, "", false).text();
  s.stack = stack_names(p);
  s.locked = p.keypad().locked();
  s.loaded = p.image_loaded();
  s.popups = p.popups().size();
  s.overlays = p.overlays.size();
  s.launches = p.launcher().launches().size();
  s.kind = screen.kind;
  s.header = screen.header;
  s.selected = screen.selected;
  // The symbol can be looked up only in a loaded image. The front window belongs to the switcher
  // when its task's descriptor is the one at `maincsm`.
  if (s.loaded && screen.owner)
    if (CsmRecord* r = p.find_task(screen.owner))
      s.switcher_front = addr_of(r->desc) == p.cpu().symbol("maincsm");
  // A window without an owner does not count as the editor's, whatever editor_task() returns.
  s.editor_front = screen.owner && screen.owner == p.launcher().editor_task();
  s.editor_item = p.launcher().selected();
  s.editor_entering = p.launcher().entering();
  return s;
}

// The window's kind and header, the launch count and the editor's state are left out of the
// comparison; explain() uses them for its reasons.
bool changed(const Sight& before, const Sight& after) {
  return before.screen != after.screen || before.selected != after.selected || before.stack != after.stack ||
         before.locked != after.locked || before.loaded != after.loaded || after.popups != before.popups ||
         after.overlays != before.overlays;
}

// `before` must be taken with sight_of() ahead of the command, and this called after it: the
// session is read here as the state that followed. The first reason that fits is returned, so the
// order of the tests matters.
std::string explain(Session& session, const std::vector<std::string>& words, const Sight& before) {
  Phone& p = session.phone();
  if (words.empty()) return "";
  const std::string& cmd = words[0];
  // A launch that found nothing: the phone's pop-up says only that much.
  const auto& launches = p.launcher().launches();
  // Tested ahead of changed(), since a failed launch may well have changed the screen, and that
  // would end the search for a reason. Only the newest launch is looked at.
  if (launches.size() > before.launches) {
    const Launch& l = launches.back();
    if (l.outcome == Launch::Outcome::Missing)
      return l.path.empty() ? "the phone was handed no path it could open"
                            : "the phone has no file " + cp1251_to_utf8(l.path);
    if (l.outcome == Launch::Outcome::Editor && !l.task)
      return "the phone's editor cannot open " + cp1251_to_utf8(l.path) + ": " + l.error;
  }
  if (changed(before, sight_of(session))) return "";

  bool key_command = cmd == "press" || cmd == "hold" || cmd == "down" || cmd == "long" || cmd == "up";
  if (key_command && words.size() == 2) {
    uint32_t key = parse_key(words[1]);
    bool long_press = cmd == "hold" || cmd == "long";
    bool korvi_key = key == kKeyEnter && long_press;
    if (korvi_key && !before.loaded) return "Korvi is not loaded: a long press of Enter opens nothing";
    if (before.locked) {
      // With the keypad locked, the long press of Enter is blamed on the lock only when the
      // setting reads 0. A symbol that is not found counts as 1, and the search for a reason goes
      // on.
      if (korvi_key && image_word(p, "ENA_LOCK", 1) == 0)
        return "Korvi is off while the keypad is locked: \"Enable if keyboard locked\" is No (k unlocks; "
               "the editor changes the setting)";
      if (!korvi_key) return "the keypad is locked: the windows take no keys (k unlocks)";
    }
    if (korvi_key && before.switcher_front) return "Korvi's switcher is open already";
    if (before.switcher_front && before.kind == WindowKind::Menu && cmd != "up" && cmd != "long") {
      int bookmark = -1;
      // The bookmark is counted from 0 here and from 1 in the symbol. In the bookmark menu Enter
      // takes the selected row, in the other menus a digit names it: row 2 and digit 3 both lead
      // to BM3FILE. With no selection the index stays -1 and fails the range test.
      bool bookmark_menu = before.header == "Bookmarks...";
      if (bookmark_menu && key == kKeyEnter) bookmark = before.selected;
      if (!bookmark_menu && key >= kKeyDigit0 + 1 && key <= kKeyDigit0 + 9) bookmark = static_cast<int>(key - kKeyDigit0) - 1;
      if (bookmark >= 0 && bookmark <= 8) {
        std::string n = std::to_string(bookmark + 1);
        if (image_text(p, "BM" + n + "FILE", 128).empty())
          return "bookmark " + n + " has no file: nothing to launch (e opens the editor: \"Bookmark " + n + " file\")";
      }
    }
    if (before.editor_front && !before.editor_entering && (key == kKeyNavLeft || key == kKeyNavRight))
      return words[1] + " changes choice items only; Enter opens the entry line of a text or path";
    return words[1] + ": nothing changed on the screen or in the stack";
  }
  if (cmd == "message" && words.size() >= 3) {
    uint32_t code = 0;
    parse_number(words[2], &code);
    if (words[1] != "idle") return "the message changed nothing on the screen or in the stack";
    if (code == kMsgReconfigure) {
      std::string own = image_text(p, "successed_config_filename", 128);
      std::string named = words.size() > 3 ? utf8_to_cp1251(words[3]) : "";
      // The image holds its path in CP1251, so the named one is converted before comparing. When
      // they match the reload was asked for properly, and there is nothing to explain.
      if (same_path_nocase(own, named)) return "";
      return "Korvi reloads only when its own configuration file (" +
               (own.empty() ? std::string("none loaded yet") : cp1251_to_utf8(own)) + ") is named; this message named " +
               (named.empty() ? std::string("none") : cp1251_to_utf8(named));
    }
    if (code == 0x6000)
      return "Korvi noted the call-hide message: it moves the idle task directly below the top task once the "
             "idle screen's call window (callhide_gui_id) is in front";
    return "the idle task took the message; Korvi acts only on 0xDEAF and 0x6000";
  }
  // The lock is taken from before the command, the state in which the text was typed.
  if (cmd == "type" && before.locked) return "the keypad is locked: nothing is typed (k unlocks)";
  if (cmd == "settle") return "nothing was queued";
  return "";
}

}  // namespace korvi::tool
