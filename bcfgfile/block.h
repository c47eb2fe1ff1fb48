// Korvi's configuration block as a file (korvi-bcfg and the tests):
// checking that a file is a whole, valid block, showing its items, changing one.
#pragma once

#include <string>
#include <vector>

#include "phone/bcfg.h"

namespace korvi::bcfg {

// The size of Korvi's configuration block, the whole file.
constexpr size_t kBlockSize = 2772;

// Reads the items from the headers and checks that the bytes are one valid
// block: exactly kBlockSize bytes, items of known types filling it with
// nothing left over, every choice with 1 to 64 labels, every text field
// (names, labels, values) ended by a NUL inside its field, min <= max for
// texts. False with *error (one line) otherwise.
bool check_block(const std::string& bytes, std::vector<ConfigItem>* items, std::string* error);

// Every item: offset, type, name, value; for choices the labels, the
// chosen one marked with '*'. One item a line (labels on the next).
std::string show_items(const std::vector<ConfigItem>& items);

// Changes the item named `name` (UTF-8) in a valid block.
bool set_item(std::string* bytes, const std::string& name, const std::string& value, std::string* error);

}  // namespace korvi::bcfg
