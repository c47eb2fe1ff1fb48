// korvi-bcfg: shows and changes Korvi's configuration file, or writes a new
// one with the defaults.
//
//   korvi-bcfg show FILE
//   korvi-bcfg set FILE "ITEM NAME" VALUE
//   korvi-bcfg new FILE
//
// Exit status: 0 done, 1 the file is no valid block or cannot be read or
// written, 2 bad arguments.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bcfgfile/block.h"

// The image's own configuration block with its defaults (config/config.cpp,
// linked in): the one table of defaults there is.
extern "C" {
struct ConfigBlock;
extern ConfigBlock config_block;
}

namespace {

int fail(const std::string& file, const std::string& message) {
  std::fprintf(stderr, "korvi-bcfg: %s%s%s\n", file.c_str(), file.empty() ? "" : ": ", message.c_str());
  return 1;
}

bool read_file(const std::string& path, std::string* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *data = all.str();
  return !in.bad();
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"korvi-bcfg: Korvi's configuration file (Korvi.bcfg). Exit status 0 done, 1 the file is no valid "
               "block or cannot be read or written, 2 bad arguments."};
  app.require_subcommand(1);
  std::string file, item, value;
  CLI::App* show = app.add_subcommand("show", "every item: byte, type, name, value; the labels of choices, the chosen one marked *");
  show->add_option("FILE", file, "the configuration file")->required();
  CLI::App* set = app.add_subcommand("set", "change one item: a choice by its label or number, a text or path as given");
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
    std::fprintf(stderr, "korvi-bcfg: %s (see --help)\n", e.what());
    return 2;
  }

  if (fresh->parsed()) {
    if (std::filesystem::exists(file)) return fail(file, "exists already; korvi-bcfg new writes only a new file");
    std::string block(reinterpret_cast<const char*>(&config_block), korvi::bcfg::kBlockSize);
    if (!write_file(file, block)) return fail(file, "cannot be written");
    std::cout << file << ": the default block, " << block.size() << " bytes\n";
    return 0;
  }

  std::string bytes, error;
  if (!read_file(file, &bytes)) return fail(file, "cannot be read");
  std::vector<korvi::ConfigItem> items;
  if (!korvi::bcfg::check_block(bytes, &items, &error)) return fail(file, "not a valid configuration block: " + error);
  if (show->parsed()) {
    std::cout << file << ": " << items.size() << " items, " << bytes.size() << " bytes\n"
              << korvi::bcfg::show_items(items);
    return 0;
  }
  if (!korvi::bcfg::set_item(&bytes, item, value, &error)) return fail(file, error);
  if (!write_file(file, bytes)) return fail(file, "cannot be written");
  std::cout << file << ": \"" << item << "\" = " << value << "\n";
  return 0;
}
