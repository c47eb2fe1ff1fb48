// Korvi's configuration block as a file (korvi-bcfg and the tests):
// checking that a file is a whole, valid block, showing its items, changing one.
#pragma once

#include <cstdint>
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

// Why a file of `size` bytes is no block: "N bytes; a configuration block is 2772 bytes".
std::string size_error(uint64_t size);

// Every item: offset, type, name, value; for choices the labels, the
// chosen one marked with '*'. One item a line (labels on the next). Names,
// labels and texts are escaped (see escaped()).
std::string show_items(const std::vector<ConfigItem>& items);

// Changes the item named `name` (UTF-8) in a valid block. A choice takes
// one of its labels or a label's number, decimal or hexadecimal with 0x; a
// text or path the text. *stored is the value as show_items prints it (for
// a choice its number and label). A name that no item has is answered with
// the nearest names.
bool set_item(std::string* bytes, const std::string& name, const std::string& value, std::string* stored,
              std::string* error);

// UTF-8 text as it may go to a terminal: every control character (C0, DEL,
// C1) and every byte that is no UTF-8 written as an escape (\n, \r, \t,
// \xHH, \u0080 ... \u009F); all else, backslashes and quotes too, as it is.
// Escaping twice gives what escaping once gives.
std::string escaped(const std::string& text);

// The names nearest to `word`, nearest first, at most `most`: those at the
// smallest edit distance over characters (ASCII letters compared without
// case) if it is within a third of the word's length (at least 2), and
// those that hold the word.
std::vector<std::string> nearest(const std::string& word, const std::vector<std::string>& names, size_t most = 3);

// "did you mean "A", "B" or "C"?" for the names given (escaped), "" for none.
std::string did_you_mean(const std::vector<std::string>& names);

}  // namespace korvi::bcfg
