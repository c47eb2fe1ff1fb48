// What korvi-phone prints while a scenario runs: the transcript (each
// command, then the screen and the stack as text) and the storyboard page.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "scenario/render.h"
#include "scenario/script.h"

namespace korvi::tool {

// Several listeners as one.
class Listeners : public Listener {
 public:
  void add(Listener* l) { all_.push_back(l); }
  void command_start(const Command& c, Session& s) override {
    for (Listener* l : all_) l->command_start(c, s);
  }
  void command_done(const Command& c, Session& s) override {
    for (Listener* l : all_) l->command_done(c, s);
  }
  void command_failed(const Command& c, Session& s, const std::string& why) override {
    for (Listener* l : all_) l->command_failed(c, s, why);
  }
  void expectation_done(const Command& c, Session& s, bool held, const std::string& detail) override {
    for (Listener* l : all_) l->expectation_done(c, s, held, detail);
  }
  void fault(const Command* c, const std::string& text) override {
    for (Listener* l : all_) l->fault(c, text);
  }

 private:
  std::vector<Listener*> all_;
};

// The screen and the stack as the transcript shows them after a command.
std::string screen_text(Session& session);

class Transcript : public Listener {
 public:
  explicit Transcript(std::ostream& out) : out_(out) {}
  void command_start(const Command& c, Session& s) override;
  void command_done(const Command& c, Session& s) override;
  void command_failed(const Command& c, Session& s, const std::string& why) override;
  void expectation_done(const Command& c, Session& s, bool held, const std::string& detail) override;
  void fault(const Command* c, const std::string& text) override;

 private:
  std::ostream& out_;
};

// Collects the steps of a run and makes one HTML page of them: the verdict
// first (all held, or how many failed with links to the failing steps), a
// table of the steps, then every step with an SVG picture of the screen and
// the stack. Failing steps are marked in red, in the table too; steps
// without expectations are one line each, their picture folded away.
class Storyboard : public Listener {
 public:
  Storyboard(std::string title, std::string subtitle) : title_(std::move(title)), subtitle_(std::move(subtitle)) {}
  void command_done(const Command& c, Session& s) override;
  void command_failed(const Command& c, Session& s, const std::string& why) override;
  void expectation_done(const Command& c, Session& s, bool held, const std::string& detail) override;
  void fault(const Command* c, const std::string& text) override;
  std::string page() const;

 private:
  struct Result {
    bool held = true;
    bool fault = false;  // a phone fault, not an expectation
    int line = 0;        // of the expectation
    std::string source;  // the expectation as written, or "phone fault"
    std::string detail;  // what differed
    std::vector<std::string> notes;
    // A failed `expect items`: both lists, compared item by item.
    bool items = false;
    std::vector<std::string> expected, actual;
  };
  enum class Kind { Start, Command, End };
  struct Step {
    Kind kind = Kind::Command;
    int line = 0;
    std::vector<std::string> notes;
    std::string command;
    std::string why;  // why the command could not be carried out
    View view;
    std::vector<StackRow> stack;
    int width = 0, height = 0;
    bool has_overlay = false;
    Overlay overlay{};
    std::vector<size_t> marked;  // menu items an expectation wanted otherwise
    std::vector<Result> results;
    bool failed() const;
    bool compact() const { return kind == Kind::Command && results.empty() && why.empty(); }
  };
  Step& step_for(const Command* c);
  std::string anchor(size_t index) const;
  std::string label(size_t index) const;

  std::string title_, subtitle_;
  std::vector<Step> steps_;
  size_t commands_ = 0, expectations_ = 0;
};

}  // namespace korvi::tool
