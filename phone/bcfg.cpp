// Items of a configuration file: reading them from their headers, changing a value.
#include "phone/bcfg.h"

#include <cstring>

#include "phone/wstring.h"

namespace korvi {

namespace {

// Larger fields than these are no configuration file the editor knows.
constexpr uint32_t kMaxTextField = 4096;
// With both limits the largest choice value is 4 + 32 * 64 = 2052 bytes, so the size sums in the
// parser stay far from overflow.
constexpr uint32_t kMaxLabels = 64;

uint32_t word_at(const std::string& bytes, size_t offset) {
  uint32_t v;
  // Copied byte by byte because items follow each other without padding: a text item with max 10
  // takes 44 + 11 = 55 bytes, so the next header starts at an odd offset. The caller has checked
  // that four bytes are there.
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

void put_word(std::string& bytes, size_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }

// The 8-bit text of a field: up to its first NUL, never past the field.
std::string field_text(const std::string& bytes, size_t offset, size_t size) {
  std::string raw = bytes.substr(offset, size);
  size_t nul = raw.find('\0');
  if (nul != std::string::npos) raw.resize(nul);
  return cp1251_to_utf8(raw);
}

// UTF-8 to cp1251, false when a character has no cp1251 form.
bool to_cp1251(const std::string& utf8, std::string* out) {
  *out = utf8_to_cp1251(utf8);
  // The round trip shows whether a character was lost or replaced. A NUL would survive it, but
  // field_text stops at the first NUL, so the rest of the text would vanish on the next read.
  return cp1251_to_utf8(*out) == utf8 && out->find('\0') == std::string::npos;
}

bool parse_index(const std::string& s, uint32_t* out) {
  // Nine digits give at most 999999999, which fits 32 bits, so the sum below cannot wrap. On false
  // *out is left alone.
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

std::string ConfigItem::value() const {
  if (!is_choice()) return text;
  if (choice < labels.size()) return labels[choice];
  return "[" + std::to_string(choice) + "]";
}

uint32_t ConfigItem::size() const {
  return kItemHeaderSize + (is_choice() ? 4 + kItemLabelSize * max : max + 1);
}

// On failure *items still holds the items read before the bad one; the caller has to drop them.
bool parse_config_items(const std::string& bytes, std::vector<ConfigItem>* items, std::string* error) {
  items->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    auto fail = [&](const std::string& why) {
      *error = "item at byte " + std::to_string(at) + ": " + why;
      return false;
    };
    // The subtraction cannot wrap, since the loop runs only while at is below the size. Passing
    // this check also keeps value within the bytes for the check further down.
    if (bytes.size() - at < kItemHeaderSize) return fail("the file ends inside the item header");
    ConfigItem item;
    item.offset = static_cast<uint32_t>(at);
    item.type = word_at(bytes, at);
    item.name = field_text(bytes, at + 4, 32);
    item.min = word_at(bytes, at + 36);
    item.max = word_at(bytes, at + 40);
    size_t value = at + kItemHeaderSize;
    size_t size = 0;
    if (item.type == kItemPath || item.type == kItemText) {
      // Tested before the 1 is added: a max of 0xFFFFFFFF would otherwise wrap to a size of 0.
      if (item.max >= kMaxTextField) return fail("a text field of " + std::to_string(item.max) + " bytes");
      size = item.max + 1;
    } else if (item.type == kItemChoice) {
      if (item.max > kMaxLabels) return fail(std::to_string(item.max) + " labels");
      size = 4 + kItemLabelSize * item.max;
    } else {
      return fail("unknown type " + std::to_string(item.type));
    }
    if (bytes.size() - value < size) return fail("the file ends inside the value");
    if (item.is_choice()) {
      item.choice = word_at(bytes, value);
      for (uint32_t i = 0; i < item.max; ++i)
        item.labels.push_back(field_text(bytes, value + 4 + kItemLabelSize * i, kItemLabelSize));
    } else {
      item.text = field_text(bytes, value, size);
    }
    items->push_back(std::move(item));
    // For a choice with 3 labels the step is 44 + 4 + 96 = 144 bytes, the same sum as
    // ConfigItem::size().
    at = value + size;
  }
  if (items->empty()) {
    *error = "no items";
    return false;
  }
  return true;
}

bool set_config_item(std::string* bytes, ConfigItem* item, const std::string& value, std::string* error) {
  size_t field = item->offset + kItemHeaderSize;
  if (item->is_choice()) {
    uint32_t choice = 0;
    bool found = false;
    // Labels are tried before numbers, so a label spelled "1" wins over the index 1; of equal
    // labels the first is taken.
    for (size_t i = 0; i < item->labels.size() && !found; ++i)
      if (item->labels[i] == value) choice = static_cast<uint32_t>(i), found = true;
    if (!found && parse_index(value, &choice)) found = choice < item->labels.size();
    if (!found) {
      std::string known;
      for (const std::string& l : item->labels) known += (known.empty() ? "" : ", ") + ("\"" + l + "\"");
      *error = "\"" + item->name + "\" takes one of " + known + " (or its number from 0)";
      return false;
    }
    item->choice = choice;
    put_word(*bytes, field, choice);
  } else {
    std::string text;
    if (!to_cp1251(value, &text)) {
      *error = "\"" + item->name + "\": the text has characters that cp1251 cannot hold";
      return false;
    }
    if (text.size() > item->max) {
      *error = "\"" + item->name + "\" holds at most " + std::to_string(item->max) + " bytes";
      return false;
    }
    // Clearing all max + 1 bytes removes the tail of a longer old text and leaves the closing NUL,
    // as the new text has at most max bytes. The length of *bytes never changes, so the offsets of
    // the other items stay valid.
    std::memset(&(*bytes)[field], 0, item->max + 1);
    std::memcpy(&(*bytes)[field], text.data(), text.size());
    item->text = value;
  }
  return true;
}

}  // namespace korvi
