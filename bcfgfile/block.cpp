// Checking, showing and changing a configuration block.
#include "bcfgfile/block.h"

#include <algorithm>
#include <cstring>

namespace korvi::bcfg {

namespace {

const char* type_name(uint32_t type) {
  switch (type) {
    case kItemPath: return "path";
    case kItemText: return "text";
    case kItemChoice: return "choice";
  }
  return "?";
}

bool ends_in_field(const std::string& bytes, size_t offset, size_t size) {
  return std::memchr(bytes.data() + offset, 0, size) != nullptr;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

bool check_block(const std::string& bytes, std::vector<ConfigItem>* items, std::string* error) {
  if (bytes.size() != kBlockSize) {
    *error = std::to_string(bytes.size()) + " bytes; a configuration block is " + std::to_string(kBlockSize) +
             " bytes";
    return false;
  }
  if (!parse_config_items(bytes, items, error)) return false;
  for (const ConfigItem& item : *items) {
    auto fail = [&](const std::string& why) {
      *error = "item at byte " + std::to_string(item.offset) + " (" + quoted(item.name) + "): " + why;
      return false;
    };
    if (!ends_in_field(bytes, item.offset + 4, 32)) return fail("the name is not ended inside its 32 bytes");
    size_t value = item.offset + kItemHeaderSize;
    if (item.is_choice()) {
      if (item.max == 0) return fail("a choice with no labels");
      for (uint32_t i = 0; i < item.max; ++i)
        if (!ends_in_field(bytes, value + 4 + kItemLabelSize * i, kItemLabelSize))
          return fail("label " + std::to_string(i) + " is not ended inside its 32 bytes");
    } else {
      if (item.min > item.max)
        return fail("min " + std::to_string(item.min) + " is above max " + std::to_string(item.max));
      if (!ends_in_field(bytes, value, item.max + 1))
        return fail("the value is not ended inside its " + std::to_string(item.max + 1) + " bytes");
    }
  }
  return true;
}

std::string show_items(const std::vector<ConfigItem>& items) {
  size_t width = 0;
  for (const ConfigItem& i : items) width = std::max(width, i.name.size());
  std::string out;
  char buf[32];
  for (const ConfigItem& i : items) {
    std::snprintf(buf, sizeof buf, "%6u  %-6s  ", i.offset, type_name(i.type));
    std::string name = i.name;
    // Pad by bytes of UTF-8 counted as characters.
    size_t chars = 0;
    for (char c : name) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    name += std::string(width > chars ? width - chars : 0, ' ');
    out += buf + name + "  ";
    if (i.is_choice()) {
      out += std::to_string(i.choice) + (i.choice < i.labels.size() ? " " + quoted(i.labels[i.choice]) : " (names no label)");
      out += "\n" + std::string(16, ' ') + "labels:";
      for (size_t l = 0; l < i.labels.size(); ++l)
        out += std::string(l ? ", " : " ") + (l == i.choice ? "*" : "") + std::to_string(l) + " " + quoted(i.labels[l]);
      out += "\n";
    } else {
      out += quoted(i.text) + "  (at most " + std::to_string(i.max) + " bytes)\n";
    }
  }
  return out;
}

bool set_item(std::string* bytes, const std::string& name, const std::string& value, std::string* error) {
  std::vector<ConfigItem> items;
  if (!check_block(*bytes, &items, error)) return false;
  ConfigItem* found = nullptr;
  for (ConfigItem& i : items) {
    if (i.name != name) continue;
    if (found) {
      *error = "two items are named " + quoted(name);
      return false;
    }
    found = &i;
  }
  if (!found) {
    std::string names;
    for (const ConfigItem& i : items) names += (names.empty() ? "" : ", ") + quoted(i.name);
    *error = "no item " + quoted(name) + "; the items are " + names;
    return false;
  }
  return set_config_item(bytes, found, value, error);
}

}  // namespace korvi::bcfg
