// What korvi-phone prints while a scenario runs: the transcript (each
// command, then the screen and the stack as text) and the storyboard page.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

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
  void expectation_done(const Command& c, Session& s, bool held, const std::string& detail) override;
  void fault(const Command* c, const std::string& text) override;

 private:
  std::ostream& out_;
};

// Collects the steps and writes one HTML page with an SVG picture per step.
class Storyboard : public Listener {
 public:
  explicit Storyboard(std::string title) : title_(std::move(title)) {}
  void command_done(const Command& c, Session& s) override;
  void expectation_done(const Command& c, Session& s, bool held, const std::string& detail) override;
  void fault(const Command* c, const std::string& text) override;
  bool write(const std::string& path, std::string* error) const;

 private:
  struct Step {
    std::vector<std::string> notes;
    std::string command;
    std::string svg;
    std::vector<std::pair<bool, std::string>> results;  // held, text
  };
  std::string title_;
  std::vector<Step> steps_;
};

}  // namespace korvi::tool
