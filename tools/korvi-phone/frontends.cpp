// Transcript and storyboard of a scenario run.
#include "tools/korvi-phone/frontends.h"

#include <algorithm>
#include <ostream>

#include "phone/keypad.h"

namespace korvi::tool {

// The two remarks are added to the box before it is joined with the stack, so they stand under the
// screen and the stack lines stay beside it.
std::string screen_text(Session& session) {
  Phone& phone = session.phone();
  View view = view_of(phone, session.last_popup(), session.overlay_drawn());
  std::vector<std::string> box =
      screen_box(view, box_cols(phone.options().screen_width), box_rows(phone.options().screen_height));
  if (view.dimmed) box.push_back("(dim overlay drawn in this step)");
  if (phone.keypad().locked()) box.push_back("(keypad locked)");
  return side_by_side(box, stack_lines(stack_rows(phone)));
}

// ---------------------------------------------------------------- transcript

void Transcript::command_start(const Command& c, Session&) {
  // Printed and flushed before the command's result is known, so if the process dies while
  // carrying the command out, the transcript still ends with the command that was running.
  out_ << "\n";
  for (const std::string& n : c.notes) out_ << "# " << printable(n) << "\n";
  out_ << "$ " << printable(c.source) << "\n";
  out_.flush();
}

void Transcript::command_done(const Command& c, Session& s) {
  // Commands that only change files or faults leave the screen as it was.
  const std::string& cmd = c.words[0];
  // The first word picks the command, so a command must have at least one word when it gets here.
  if (cmd == "write" || cmd == "remove" || cmd == "csmlist" || cmd == "fail") return;
  // Checked before drawing, since a phone that is off has no screen to show. Whether the image is
  // still loaded is told apart because shutting down and unloading are separate facts.
  if (s.phone().is_shut_down()) {
    out_ << "(the phone is off; the image is " << (s.phone().image_loaded() ? "still loaded" : "unloaded") << ")\n";
    return;
  }
  out_ << screen_text(s);
  out_.flush();
}

void Transcript::command_failed(const Command& c, Session&, const std::string& why) {
  out_ << "  FAILED  " << printable(c.source) << ": " << why << "\n";
}

// The detail is printed for a failed expectation alone; a held one needs no more than its source.
// The notes go above the result so that they read as its heading.
void Transcript::expectation_done(const Command& c, Session&, bool held, const std::string& detail) {
  for (const std::string& n : c.notes) out_ << "# " << printable(n) << "\n";
  if (held)
    out_ << "  ok      " << printable(c.source) << "\n";
  else
    out_ << "  FAILED  " << printable(c.source) << ": " << detail << "\n";
}

// A null command means the fault came up when no command was running any more, and the prefix says
// so. Otherwise the line simply follows the output of the command it belongs to.
void Transcript::fault(const Command* c, const std::string& text) {
  out_ << "  FAULT   " << (c ? "" : "after the last command: ") << text << "\n";
}

// ---------------------------------------------------------------- storyboard

namespace {

// Text for the page: markup escaped, and no control byte.
std::string esc(const std::string& text) { return xml_escape(printable(text)); }

// Zero takes the plural: 0 gives "0 commands", 1 gives "1 command".
std::string plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Copied unescaped into the page's style element, so the page needs no second file. The class
// names here must match the ones page() writes: renaming one on either side silently drops its
// styling.
const char kStyle[] = R"(
body{font-family:sans-serif;margin:0;background:#f4f4f4;color:#222}
code{font-family:monospace}
.verdict{padding:14px 24px 16px;color:#fff}
.verdict.pass{background:#1a7f37}
.verdict.fail{background:#a4161a}
.verdict .title{font-size:15px;opacity:.9}
.verdict .big{font-size:30px;font-weight:bold;margin:4px 0}
.verdict .counts{font-size:15px}
.verdict ol{margin:8px 0 0;padding-left:24px;font-size:15px}
.verdict li{margin:2px 0}
.verdict a{color:#fff;font-weight:bold}
.verdict code{background:rgba(255,255,255,.15);padding:0 4px;border-radius:3px}
.layout{display:flex;align-items:flex-start;gap:20px;padding:16px 20px}
nav{position:sticky;top:0;flex:0 0 360px;max-height:100vh;overflow:auto;background:#fff;border:1px solid #ddd;border-radius:6px}
nav h2{font-size:15px;margin:8px 10px}
nav table{border-collapse:collapse;width:100%;font-size:13px;table-layout:fixed}
nav td{padding:2px 6px;border-top:1px solid #eee;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
nav td.mark{width:16px;text-align:center;font-weight:bold}
nav td.num{width:30px;text-align:right}
nav td.res{width:92px;color:#555}
nav tr.failed{background:#fdecea}
nav tr.failed td{color:#c62828;font-weight:bold}
nav tr.compact td{color:#777}
nav a{color:inherit}
main{flex:1;min-width:0}
.step{background:#fff;border:1px solid #ddd;border-radius:6px;padding:10px 14px;margin:0 0 12px}
.step.failed{border:2px solid #c62828;background:#fdecea}
.step h3{margin:4px 0 8px;font-size:16px}
.step .num{display:inline-block;min-width:26px;color:#666}
.step .where{color:#888;font-weight:normal;font-size:13px;margin-left:8px}
.badge{background:#c62828;color:#fff;border-radius:4px;padding:1px 8px;margin-left:10px;font-size:13px}
.note{color:#555;margin:0 0 2px}
.why{color:#c62828;font-weight:bold}
.step.compact{padding:3px 14px;margin:0 0 4px;font-size:14px}
.step.compact .note{display:inline;margin-left:10px;font-size:13px}
.step.compact details{display:inline-block;margin-left:12px;color:#777;font-size:12px}
.step.compact details[open]{display:block}
ul.results{list-style:none;padding-left:4px;margin:8px 0 0;font-size:14px}
ul.results li{margin:3px 0}
li.ok{color:#1a7f37}
li.failed{color:#c62828;font-weight:bold}
li .rnote{color:#666;font-weight:normal;display:block}
table.items{border-collapse:collapse;margin:4px 0 4px 20px;font-weight:normal;color:#222;font-size:13px}
table.items td,table.items th{border:1px solid #ccc;padding:1px 8px;text-align:left}
table.items tr.differs{background:#f8c9c4;font-weight:bold}
)";

}  // namespace

// Faults count too, because fault() stores them as results that are not held. A step with neither
// a reason nor results has not failed.
bool Storyboard::Step::failed() const {
  if (!why.empty()) return true;
  for (const Result& r : results)
    if (!r.held) return true;
  return false;
}

// The step an expectation or a fault belongs to: the last command's, or a
// step of its own before the first command and after the last one.
Storyboard::Step& Storyboard::step_for(const Command* c) {
  // A set command with steps present joins the latest step, even if that is the Start step. A null
  // command opens an End step once, and later faults with no command find it at the back and share
  // it.
  Kind kind = c ? Kind::Start : Kind::End;
  if (c && !steps_.empty()) return steps_.back();
  if (steps_.empty() || steps_.back().kind != kind) {
    Step step;
    step.kind = kind;
    steps_.push_back(std::move(step));
  }
  return steps_.back();
}

// Takes a snapshot of what the phone shows now. The page is built from the steps alone, without
// the phone, so anything it should draw for this command has to be stored here, before the next
// command changes the screen.
void Storyboard::command_done(const Command& c, Session& s) {
  Phone& phone = s.phone();
  ++commands_;
  Step step;
  step.line = c.line;
  step.notes = c.notes;
  step.command = c.source;
  step.view = view_of(phone, s.last_popup(), s.overlay_drawn());
  step.stack = stack_rows(phone);
  step.width = phone.options().screen_width;
  step.height = phone.options().screen_height;
  step.has_overlay = !phone.overlays.empty();
  // The last overlay in the list is the one kept; has_overlay tells page() whether this field was
  // filled.
  if (step.has_overlay) step.overlay = phone.overlays.back();
  steps_.push_back(std::move(step));
}

// The reason goes to the latest step, so command_done must already have added the step of the
// failed command; otherwise the reason would land on the command before it. With no step yet it is
// dropped.
void Storyboard::command_failed(const Command&, Session&, const std::string& why) {
  if (!steps_.empty()) steps_.back().why = why;
}

void Storyboard::expectation_done(const Command& c, Session& s, bool held, const std::string& detail) {
  ++expectations_;
  Step& step = step_for(&c);
  Result r;
  r.held = held;
  r.line = c.line;
  r.source = c.source;
  r.detail = detail;
  r.notes = c.notes;
  // The expected items start at the third word, after the command and "items". The menu is read
  // afresh here, and on a window that is not a menu the result keeps just its detail text, with no
  // table.
  if (!held && c.words.size() >= 2 && c.words[1] == "items") {
    View v = view_of(s.phone(), "", false);
    if (v.kind == WindowKind::Menu) {
      r.items = true;
      r.expected.assign(c.words.begin() + 2, c.words.end());
      r.actual = v.items;
      // An expected item past the end of the real menu has no row on the screen, so it is not
      // marked there. With 3 expected and 2 actual items, index 2 shows up in the table of items
      // but not in the drawing.
      for (size_t i : differing_items(r.expected, r.actual))
        if (i < r.actual.size()) step.marked.push_back(i);
    }
  }
  step.results.push_back(std::move(r));
}

void Storyboard::fault(const Command* c, const std::string& text) {
  Step& step = step_for(c);
  Result r;
  // Not held makes the step count as failed, and the fault flag then puts it in the tally of phone
  // faults instead of failed expectations. No source line is set, as a fault belongs to no
  // expectation in the scenario.
  r.held = false;
  r.fault = true;
  r.source = "phone fault";
  r.detail = text;
  step.results.push_back(std::move(r));
}

// Commands are numbered from 1, and Start and End steps are left out of the count. With steps
// Start, Command, Command, index 2 gives "step2"; without the Start step, index 1 would give the
// same.
std::string Storyboard::anchor(size_t index) const {
  const Step& s = steps_[index];
  if (s.kind == Kind::Start) return "start";
  if (s.kind == Kind::End) return "end";
  size_t n = 0;
  for (size_t i = 0; i <= index; ++i) n += steps_[i].kind == Kind::Command;
  return "step" + std::to_string(n);
}

std::string Storyboard::label(size_t index) const {
  const Step& s = steps_[index];
  if (s.kind == Kind::Start) return "before the first command";
  if (s.kind == Kind::End) return "after the last command (power off, leak check)";
  // Drops the four letters of "step" and keeps the number, so "step2" reads "step 2". This cut
  // works for Command steps alone: "start" would leave a stray letter, and "end" is shorter than
  // four characters, so substr would throw.
  return "step " + anchor(index).substr(4);
}

// Goes over the steps several times: to count failures, to list them in the verdict, to fill the
// table and to draw the sections. anchor(i) gives the same id each time, which is what makes the
// links of the first two land on the sections.
std::string Storyboard::page() const {
  size_t failed_expectations = 0, failed_commands = 0, faults = 0;
  for (const Step& s : steps_) {
    // A step adds at most one failed command but can add several results. Two failed expectations,
    // one refused command and one fault make "4 failed" in the verdict.
    failed_commands += !s.why.empty();
    for (const Result& r : s.results)
      if (!r.held) (r.fault ? faults : failed_expectations) += 1;
  }
  size_t failures = failed_expectations + failed_commands + faults;
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + esc(title_) +
         "</title>\n<style>" + kStyle + "</style></head><body>\n";

  // The verdict.
  out += std::string("<header id=\"verdict\" class=\"verdict ") + (failures ? "fail" : "pass") + "\">\n";
  out += "<div class=\"title\">" + esc(title_) + (subtitle_.empty() ? "" : " &middot; " + esc(subtitle_)) + "</div>\n";
  out += failures ? "<div class=\"big\">\xE2\x9C\x97 " + std::to_string(failures) + " failed</div>\n"
                  : std::string("<div class=\"big\">\xE2\x9C\x93 All held</div>\n");
  out += "<div class=\"counts\">" + plural(commands_, "command", "commands") + ", " +
         plural(expectations_, "expectation", "expectations") + ": ";
  if (!failures) {
    out += "every expectation held, no phone fault";
  } else {
    out += std::to_string(failed_expectations) + " of the expectations failed, " +
           plural(failed_commands, "command", "commands") + " could not be carried out, " +
           plural(faults, "phone fault", "phone faults");
  }
  out += "</div>\n";
  if (failures) {
    // At most this many failures, each cut to a line or two: the verdict
    // stays in the first screen.
    const size_t kListed = 12, kDetail = 160;
    size_t listed = 0;
    out += "<ol class=\"failures\">\n";
    for (size_t i = 0; i < steps_.size(); ++i) {
      const Step& s = steps_[i];
      auto item = [&](int line, const std::string& what, const std::string& detail) {
        // Counts on past the limit without printing, so the line after the list can tell how many
        // were left out: 15 failures list 12 and leave "and 3 more".
        if (listed++ >= kListed) return;
        // A line of 0 prints no line number. A detail wider than 160 is cut to 159, which leaves
        // room for the ellipsis.
        out += "<li><a href=\"#" + anchor(i) + "\">" + esc(label(i)) + "</a>" +
               (line ? " (line " + std::to_string(line) + ")" : "") + ": <code>" + esc(what) + "</code>: " +
               esc(text_width(detail) > kDetail ? fit(detail, kDetail - 1) + "\xE2\x80\xA6" : detail) + "</li>\n";
      };
      if (!s.why.empty()) item(s.line, s.command, s.why);
      for (const Result& r : s.results)
        if (!r.held) item(r.line, r.source, r.detail);
    }
    out += "</ol>\n";
    if (listed > kListed)
      out += "<div class=\"counts\">and " + std::to_string(listed - kListed) +
             " more, marked \xE2\x9C\x97 in the table of steps</div>\n";
  }
  out += "</header>\n<div class=\"layout\">\n";

  // The table of steps.
  out += "<nav><h2>Steps</h2><table>\n";
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    // A command that could not be carried out is one failure of its own, so with two failed
    // results its row says "3 failed".
    size_t held = 0, failed = !s.why.empty();
    for (const Result& r : s.results) (r.held ? held : failed) += 1;
    // Failure is tested first, so a failed step is never styled as compact. The result column
    // follows the same rule: one failed and four held show as "1 failed".
    std::string cls = s.failed() ? "failed" : s.compact() ? "compact" : "";
    std::string res = failed ? std::to_string(failed) + " failed" : held ? std::to_string(held) + " held" : "";
    std::string num = s.kind == Kind::Command ? anchor(i).substr(4) : "";
    std::string what = s.kind == Kind::Command ? s.command : label(i);
    out += "<tr" + (cls.empty() ? std::string() : " class=\"" + cls + "\"") + "><td class=\"mark\">" +
           (s.failed() ? "\xE2\x9C\x97" : held ? "\xE2\x9C\x93" : "") + "</td><td class=\"num\">" + num +
           "</td><td><a href=\"#" + anchor(i) + "\"><code>" + esc(what) + "</code></a></td><td class=\"res\">" + res +
           "</td></tr>\n";
  }
  out += "</table></nav>\n<main>\n";

  // The steps.
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& s = steps_[i];
    // Start and End steps belong to no command and hold no snapshot, so they get no drawing. The
    // result is markup and is joined to the page as it is; escaping it would show the tags as
    // text.
    std::string svg = s.kind == Kind::Command ? screen_svg(s.view, s.stack, s.width, s.height,
                                                           s.has_overlay ? &s.overlay : nullptr, s.marked)
                                              : "";
    // This short form prints the number and the command but no results and no reason, so compact()
    // must hold only for Command steps that have nothing of the kind to show. The screen stays
    // folded until opened.
    if (s.compact()) {
      out += "<section class=\"step compact\" id=\"" + anchor(i) + "\"><span class=\"num\">" + anchor(i).substr(4) +
             "</span><code>" + esc(s.command) + "</code>";
      std::string notes;
      for (const std::string& n : s.notes) notes += (notes.empty() ? "" : " ") + n;
      // Escaped once after joining, since the notes become a single paragraph here; a full step
      // gives each note its own.
      if (!notes.empty()) out += "<p class=\"note\">" + esc(notes) + "</p>";
      out += "<details><summary>screen</summary>" + svg + "</details></section>\n";
      continue;
    }
    out += std::string("<section class=\"step") + (s.failed() ? " failed" : "") + "\" id=\"" + anchor(i) + "\">\n";
    for (const std::string& n : s.notes) out += "<p class=\"note\">" + esc(n) + "</p>\n";
    out += "<h3>";
    if (s.kind == Kind::Command)
      out += "<span class=\"num\">" + anchor(i).substr(4) + "</span><code>" + esc(s.command) +
             "</code><span class=\"where\">line " + std::to_string(s.line) + "</span>";
    else
      out += esc(label(i));
    if (s.failed()) out += "<span class=\"badge\">\xE2\x9C\x97 FAILED</span>";
    out += "</h3>\n";
    if (!s.why.empty()) out += "<p class=\"why\">\xE2\x9C\x97 could not be carried out: " + esc(s.why) + "</p>\n";
    out += svg;
    if (!s.results.empty()) {
      out += "<ul class=\"results\">\n";
      for (const Result& r : s.results) {
        out += std::string("<li class=\"") + (r.held ? "ok" : "failed") + "\">";
        for (const std::string& n : r.notes) out += "<span class=\"rnote\">" + esc(n) + "</span>";
        out += (r.held ? "\xE2\x9C\x93 " : "\xE2\x9C\x97 ") + std::string("<code>") + esc(r.source) + "</code>";
        // For a menu the difference is worked out from the stored items and replaces the detail
        // text. The items flag is set for failed expectations alone, so held ones get no table
        // below.
        if (!r.held && r.items) out += ": " + esc(items_difference(r.expected, r.actual));
        else if (!r.held) out += ": " + esc(r.detail);
        if (r.items) {
          out += "\n<table class=\"items\"><tr><th>item</th><th>expected</th><th>actual</th></tr>\n";
          std::vector<size_t> differ = differing_items(r.expected, r.actual);
          // Runs to the longer of the two lists, so missing and extra items both get a row. With 2
          // expected and 3 actual items, the last row has "(none)" under expected.
          for (size_t k = 0; k < std::max(r.expected.size(), r.actual.size()); ++k) {
            bool d = std::find(differ.begin(), differ.end(), k) != differ.end();
            // The length is tested before the item is read, as k may be past the end of this list.
            // A lone "*" is spelled out as a wildcard so that it isn't taken for literal item
            // text.
            std::string want = k >= r.expected.size() ? "(none)" : r.expected[k] == "*" ? "* (any)" : quoted(r.expected[k]);
            std::string got = k < r.actual.size() ? quoted(r.actual[k]) : "(none)";
            out += std::string("<tr") + (d ? " class=\"differs\"" : "") + "><td>" + std::to_string(k) +
                   (d ? " \xE2\x89\xA0" : "") + "</td><td>" + esc(want) + "</td><td>" + esc(got) + "</td></tr>\n";
          }
          out += "</table>";
        }
        out += "</li>\n";
      }
      out += "</ul>\n";
    }
    out += "</section>\n";
  }
  out += "</main></div>\n</body></html>\n";
  return out;
}

}  // namespace korvi::tool
