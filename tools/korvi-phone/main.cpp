// korvi-phone: boots the simulated phone, installs Korvi and shows it.
//
//   no arguments, a terminal on both ends   interactive (ncurses)
//   no arguments, no terminal               the built-in demo, as a transcript
//   --script FILE                           a scenario; exit 0 when all held
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/korvi-phone/frontends.h"
#include "tools/korvi-phone/interactive.h"
#include "scenario/script.h"

namespace {

using korvi::tool::Command;
using korvi::tool::RunOptions;

int usage_error(const std::string& message) {
  std::fprintf(stderr, "korvi-phone: %s\n", message.c_str());
  return 2;
}

// A fresh folder for the drives, removed at exit.
class TempRoot {
 public:
  bool make() {
    path_ = korvi::make_temp_dir("korvi-phone");
    return !path_.empty();
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool parse_screen(const std::string& text, int* w, int* h) {
  size_t x = text.find('x');
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != x && (text[i] < '0' || text[i] > '9')) return false;
  if (x > 4 || text.size() - x - 1 > 4) return false;
  *w = std::stoi(text.substr(0, x));
  *h = std::stoi(text.substr(x + 1));
  return *w >= 64 && *w <= 1024 && *h >= 64 && *h <= 1024;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"korvi-phone: Korvi on the simulated phone. Without arguments: the demo phone, interactive in a "
               "terminal, else the built-in demo as a transcript."};
  std::string script, root, image, screen, html;
  bool trace = false, transcript = false, demo = false;
  app.add_option("--script", script, "run a scenario; exit 0 when every expectation held and no fault came")
      ->type_name("FILE");
  app.add_option("--root", root, "drive N: is DIR/N (default: a fresh temporary folder)")->type_name("DIR");
  app.add_option("--image", image, "the ARM image, run in the emulator (default: the host image)")->type_name("PATH");
  app.add_option("--screen", screen, "screen size in pixels (default 132x176)")->type_name("WxH");
  app.add_flag("--trace", trace, "print every service call: number, name, arguments, result");
  app.add_option("--html", html, "write a storyboard page: each step with a picture of the screen and the stack")
      ->type_name("FILE");
  app.add_flag("--transcript", transcript, "with --script: print the transcript (each command, then the screen)");
  app.add_flag("--demo", demo, "run the built-in demo as a transcript even in a terminal");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(std::string(e.what()) + " (see --help)");
  }

  RunOptions options;
  options.kind = korvi::ImageKind::Host;
  options.image = KORVI_HOST_IMAGE;
  if (!image.empty()) {
    if (std::string(KORVI_ARM_IMAGE).empty()) return usage_error("this build has no ARM emulator for --image");
    if (!std::filesystem::is_regular_file(image)) return usage_error("--image: no file " + image);
    options.kind = korvi::ImageKind::Arm;
    options.image = image;
  }
  if (!screen.empty() && !parse_screen(screen, &options.screen_width, &options.screen_height))
    return usage_error("--screen: " + screen + " is not WxH with both from 64 to 1024");

  TempRoot temp;
  if (root.empty()) {
    if (!temp.make()) return usage_error("cannot make a temporary folder for the drives");
    root = temp.path();
  } else {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (!std::filesystem::is_directory(root)) return usage_error("--root: cannot use " + root + " as a folder");
  }
  options.root = root;

  bool terminal = isatty(0) && isatty(1);
  if (script.empty() && terminal && !demo) {
    if (!html.empty()) return usage_error("--html needs --script or a run without a terminal");
    std::string error;
    int status = korvi::tool::run_interactive(options, trace, &error);
    if (!error.empty()) std::fprintf(stderr, "korvi-phone: %s\n", error.c_str());
    return status;
  }

  std::string name = script.empty() ? "demo" : script;
  std::string text;
  if (script.empty()) {
    text = korvi::tool::demo_script();
  } else {
    std::ifstream in(script, std::ios::binary);
    if (!in) return usage_error("cannot read the scenario " + script);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  std::vector<Command> commands;
  korvi::tool::ScriptError bad;
  if (!korvi::tool::parse_script(text, &commands, &bad)) {
    std::fprintf(stderr, "%s:%d: %s\n", name.c_str(), bad.line, bad.message.c_str());
    return 2;
  }

  if (trace) options.trace = [](const std::string& line) { std::cout << "  " << line << "\n"; };
  korvi::tool::Listeners listeners;
  korvi::tool::Transcript printer(std::cout);
  korvi::tool::Storyboard storyboard("korvi-phone: " + name);
  if (script.empty() || transcript) listeners.add(&printer);
  if (!html.empty()) listeners.add(&storyboard);
  if (script.empty())
    std::cout << "korvi-phone: Korvi on the simulated phone, " << image_kind_name(options.kind)
              << " image; the built-in demo\n";
  int status = korvi::tool::run_scenario(commands, name, options, std::cerr, &listeners);
  std::cout.flush();
  if (!html.empty()) {
    std::string error;
    if (!storyboard.write(html, &error)) return usage_error(error);
  }
  size_t expectations = 0;
  for (const Command& c : commands) expectations += c.is_expectation();
  std::cout << (script.empty() ? "\n" : "") << name << ": " << commands.size() - expectations << " commands, "
            << expectations << " expectations: " << (status == 0 ? "all held, no phone fault" : "FAILED") << "\n";
  return status;
}
