// Transcript and storyboard of a scenario run.
#include "tools/korvi-phone/frontends.h"

#include <fstream>
#include <ostream>

#include "phone/keypad.h"
#include "scenario/render.h"

namespace korvi::tool {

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
  out_ << "\n";
  for (const std::string& n : c.notes) out_ << "# " << n << "\n";
  out_ << "$ " << c.source << "\n";
  out_.flush();
}

void Transcript::command_done(const Command& c, Session& s) {
  // Commands that only change files or faults leave the screen as it was.
  const std::string& cmd = c.words[0];
  if (cmd == "write" || cmd == "remove" || cmd == "csmlist" || cmd == "fail") return;
  if (c.words[0] == "shutdown" || s.phone().is_shut_down()) {
    out_ << "(the phone is off; the image is " << (s.phone().image_loaded() ? "still loaded" : "unloaded") << ")\n";
    return;
  }
  out_ << screen_text(s);
  out_.flush();
}

void Transcript::expectation_done(const Command& c, Session&, bool held, const std::string& detail) {
  for (const std::string& n : c.notes) out_ << "# " << n << "\n";
  if (held)
    out_ << "  ok      " << c.source << "\n";
  else
    out_ << "  FAILED  " << c.source << ": " << detail << "\n";
}

void Transcript::fault(const Command* c, const std::string& text) {
  out_ << "  FAULT   " << (c ? "" : "after the last command: ") << text << "\n";
}

// ---------------------------------------------------------------- storyboard

void Storyboard::command_done(const Command& c, Session& s) {
  Phone& phone = s.phone();
  View view = view_of(phone, s.last_popup(), s.overlay_drawn());
  const Overlay* overlay = phone.overlays.empty() ? nullptr : &phone.overlays.back();
  Step step;
  step.notes = c.notes;
  step.command = c.source;
  step.svg = screen_svg(view, stack_rows(phone), phone.options().screen_width, phone.options().screen_height, overlay);
  steps_.push_back(std::move(step));
}

void Storyboard::expectation_done(const Command& c, Session&, bool held, const std::string& detail) {
  if (steps_.empty()) steps_.push_back(Step{});
  steps_.back().results.emplace_back(held, held ? c.source : c.source + ": " + detail);
}

void Storyboard::fault(const Command*, const std::string& text) {
  if (steps_.empty()) steps_.push_back(Step{});
  steps_.back().results.emplace_back(false, "phone fault: " + text);
}

bool Storyboard::write(const std::string& path, std::string* error) const {
  std::ofstream out(path, std::ios::binary);
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  out << "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" << xml_escape(title_) << "</title>\n"
      << "<style>body{font-family:sans-serif;margin:2em;background:#fafafa}"
         ".step{background:#fff;border:1px solid #ddd;border-radius:6px;padding:1em;margin:1em 0}"
         ".cmd{font-family:monospace;font-size:1.1em;font-weight:bold}"
         ".note{color:#555;margin:0}.ok{color:#1a7f37}.failed{color:#c00;font-weight:bold}"
         "ul{font-family:monospace}</style></head><body>\n"
      << "<h1>" << xml_escape(title_) << "</h1>\n";
  int n = 0;
  for (const Step& s : steps_) {
    out << "<div class=\"step\" id=\"step" << ++n << "\">\n";
    for (const std::string& note : s.notes) out << "<p class=\"note\">" << xml_escape(note) << "</p>\n";
    if (!s.command.empty()) out << "<p class=\"cmd\">" << n << ". " << xml_escape(s.command) << "</p>\n" << s.svg;
    if (!s.results.empty()) {
      out << "<ul>\n";
      for (const auto& [held, text] : s.results)
        out << "<li class=\"" << (held ? "ok" : "failed") << "\">" << (held ? "ok: " : "FAILED: ") << xml_escape(text)
            << "</li>\n";
      out << "</ul>\n";
    }
    out << "</div>\n";
  }
  out << "</body></html>\n";
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace korvi::tool
