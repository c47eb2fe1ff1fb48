// Configuration files as the firmware's configuration editor reads them:
// a sequence of items, each a 44-byte header (type, name, min, max) and a
// value whose size the header gives. Type 2 (path) and 4 (text) hold a text
// field of max + 1 bytes; type 5 (choice) a 32-bit index followed by max
// labels of 32 bytes. Shared by the phone's editor and korvi-bcfg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvi {

enum : uint32_t {
  kItemHeaderSize = 44,
  kItemLabelSize = 32,
  kItemPath = 2,
  kItemText = 4,
  kItemChoice = 5,
};

// One item of a configuration file (texts UTF-8).
struct ConfigItem {
  uint32_t offset = 0;  // of the item header in the file
  uint32_t type = 0;    // 2 path, 4 text, 5 choice
  std::string name;
  uint32_t min = 0, max = 0;
  std::string text;                 // path and text items
  uint32_t choice = 0;              // choice items: the index as stored
  std::vector<std::string> labels;  // choice items
  bool is_choice() const { return type == kItemChoice; }
  // The value as the editor shows it: the text, the chosen label, or the
  // stored number in brackets when it names no label.
  std::string value() const;
  // Bytes of the item, header included.
  uint32_t size() const;
};

// Reads the items from the headers, one after the other up to the end of
// the bytes. False, with *error ("item at byte N: why", or "no items"),
// when a header or value runs past the end, a type is unknown, or a field
// is beyond reason.
bool parse_config_items(const std::string& bytes, std::vector<ConfigItem>* items, std::string* error);

// Changes an item's value in `bytes` (and in *item). A text or path item
// takes the text (UTF-8; it must fit in max bytes of cp1251); a choice item
// takes one of its labels or the decimal index of one.
bool set_config_item(std::string* bytes, ConfigItem* item, const std::string& value, std::string* error);

}  // namespace korvi
