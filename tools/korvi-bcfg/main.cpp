// korvi-bcfg: shows and changes Korvi's configuration file, or writes a new
// one with the defaults.
//
//   korvi-bcfg show FILE
//   korvi-bcfg set FILE "ITEM NAME" VALUE
//   korvi-bcfg new FILE
//
// Exit status: 0 done, 1 the file is no valid block or cannot be read or
// written (the file is then as it was), 2 bad arguments.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bcfgfile/block.h"
#include "bcfgfile/file.h"

// The image's own configuration block with its defaults (config/config.cpp,
// linked in): the one table of defaults there is.
extern "C" {
struct ConfigBlock;
extern ConfigBlock config_block;
}

namespace {

using korvi::bcfg::escaped;

const std::vector<std::string> kSubcommands = {"show", "set", "new"};

// One line on stderr, every control character in it escaped.
int complain(int status, const std::string& file, const std::string& message) {
  std::string line = "korvi-bcfg: " + file + (file.empty() ? "" : ": ") + message;
  std::fprintf(stderr, "%s\n", escaped(line).c_str());
  return status;
}

int fail(const std::string& file, const std::string& message) { return complain(1, file, message); }

// Prints to stdout; a failed write (a full disk, a closed pipe) is a failure.
int report(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail("", std::string("cannot write the output: ") + std::strerror(errno));
  return 0;
}

int run(int argc, char** argv) {
  // The first word that is no option must name a subcommand; CLI11 would
  // only say that the arguments were not expected.
  if (argc > 1 && argv[1][0] != '-') {
    std::string word = argv[1];
    bool known = false;
    for (const std::string& s : kSubcommands) known = known || s == word;
    if (!known) {
      std::string near = korvi::bcfg::did_you_mean(korvi::bcfg::nearest(word, kSubcommands));
      return complain(2, "", "unknown subcommand \"" + word + "\"; " +
                                 (near.empty() ? "the subcommands are show, set and new" : near) + " (see --help)");
    }
  }
  CLI::App app{"korvi-bcfg: Korvi's configuration file (Korvi.bcfg). Exit status 0 done, 1 the file is no valid "
               "block or cannot be read or written (it is then left as it was), 2 bad arguments."};
  app.require_subcommand(1);
  std::string file, item, value;
  CLI::App* show = app.add_subcommand("show", "every item: byte, type, name, value; the labels of choices, the chosen one marked *");
  show->add_option("FILE", file, "the configuration file")->required();
  CLI::App* set = app.add_subcommand("set", "change one item: a choice by its label or number (decimal or 0x), a text or path as given");
  set->add_option("FILE", file, "the configuration file")->required();
  set->add_option("ITEM", item, "the item's name, e.g. \"Red button mode\"")->required();
  set->add_option("VALUE", value, "the new value (UTF-8)")->required();
  CLI::App* fresh = app.add_subcommand("new", "write a new file with the default block");
  fresh->add_option("FILE", file, "the file to write (must not exist)")->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (argc == 1) return complain(2, "", "a subcommand is needed: show, set or new (see --help)");
    return complain(2, "", std::string(e.what()) + " (see --help)");
  }
  if (file.empty()) return complain(2, "", "the file name is empty");

  std::string error;
  if (fresh->parsed()) {
    std::string block(reinterpret_cast<const char*>(&config_block), korvi::bcfg::kBlockSize);
    if (!korvi::bcfg::create_config_file(file, block, &error)) return fail(file, error);
    return report(escaped(file) + ": the default block, " + std::to_string(block.size()) + " bytes\n");
  }

  if (show->parsed()) {
    std::string bytes;
    if (!korvi::bcfg::read_config_file(file, &bytes, &error)) return fail(file, error);
    std::vector<korvi::ConfigItem> items;
    if (!korvi::bcfg::check_block(bytes, &items, &error)) return fail(file, "not a valid configuration block: " + error);
    return report(escaped(file) + ": " + std::to_string(items.size()) + " items, " + std::to_string(bytes.size()) +
                  " bytes\n" + korvi::bcfg::show_items(items));
  }

  std::string stored;
  auto change = [&](std::string* bytes, std::string* why) {
    std::vector<korvi::ConfigItem> items;
    if (!korvi::bcfg::check_block(*bytes, &items, why)) {
      *why = "not a valid configuration block: " + *why;
      return false;
    }
    return korvi::bcfg::set_item(bytes, item, value, &stored, why);
  };
  if (!korvi::bcfg::update_config_file(file, change, &error)) return fail(file, error);
  return report(escaped(file) + ": \"" + escaped(item) + "\" = " + stored + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Under a file-size limit a write fails (EFBIG) and is reported, instead
  // of the signal ending the run.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    return fail("", std::string("internal error: ") + e.what());
  }
}
