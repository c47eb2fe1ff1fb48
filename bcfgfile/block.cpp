// Checking, showing and changing a configuration block.
#include "bcfgfile/block.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace korvi::bcfg {

namespace {

// Works on one configuration block held in memory as a string, using no file or state kept between
// calls. check_block has parse_config_items turn the bytes into items, then tests what those items
// claim against the bytes. set_item runs that check first, finds the item by exact name, and
// writes the new value back into the same bytes. show_items only formats items it is given. Names,
// labels and texts go into messages through escaped, which shares utf8_length with folded, the
// form used to compare names and to measure column widths.
const char* type_name(uint32_t type) {
  switch (type) {
    case kItemPath: return "path";
    case kItemText: return "text";
    case kItemChoice: return "choice";
  }
  return "?";
}

// The range offset to offset + size must lie inside bytes: memchr tests no bounds. In check_block
// this runs only after parse_config_items has accepted the block.
bool ends_in_field(const std::string& bytes, size_t offset, size_t size) {
  return std::memchr(bytes.data() + offset, 0, size) != nullptr;
}

// Quotes inside the text stay as they are, so the result is for people to read, not to parse back.
std::string quoted(const std::string& text) { return "\"" + escaped(text) + "\""; }

// The length of the UTF-8 sequence at text[i], 0 when it is none (a stray
// byte, a cut sequence, an overlong form, a surrogate, past U+10FFFF).
size_t utf8_length(const std::string& text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  size_t n;
  // The narrowed ranges shut out what the lead byte alone would let through: after E0 a second
  // byte below A0 is overlong, after ED one above 9F is a surrogate, after F0 one below 90 is
  // overlong, and after F4 one above 8F is past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  else return 0;
  if (text.size() - i < n) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// Characters of UTF-8 text as numbers, ASCII letters in lower case; a byte
// that is no UTF-8 stands for itself.
std::vector<uint32_t> folded(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_length(text, i);
    uint32_t c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      out.push_back(0x110000 + c);  // apart from every character
      ++i;
      continue;
    }
    if (n > 1) {
      // Keeps the payload bits of the lead byte: 5, 4 or 3 of them for n = 2, 3 or 4. For E2 82
      // AC, c goes from 2 to 0x82 to 0x20AC.
      c &= 0x7F >> n;
      for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

// Counts insertions, deletions and substitutions, each costing 1, with one row of the table
// instead of all of it. Before row i is worked out, row[j] is the distance between the first i - 1
// entries of a and the first j of b.
size_t edit_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, since the next column needs the old value as its diagonal.
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A choice's number: decimal, or hexadecimal after 0x; no sign, no spaces.
bool parse_number(const std::string& s, uint32_t* out) {
  // A bare "0x" does not count as hexadecimal; it is then read as decimal and refused at the x.
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  size_t start = hex ? 2 : 0;
  if (s.size() == start) return false;
  uint64_t v = 0;
  for (size_t i = start; i < s.size(); ++i) {
    char c = s[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Tested after each digit, so v is at most 32 bits before the next multiplication and the
    // 64-bit sum cannot wrap, however long the input.
    if (v > std::numeric_limits<uint32_t>::max()) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

bool set_choice(std::string* bytes, ConfigItem* item, const std::string& value, std::string* error) {
  uint32_t choice = 0;
  bool found = false;
  // Labels go before numbers: if label 0 reads "2", the value "2" picks choice 0, not choice 2. Of
  // equal labels the first wins.
  for (size_t i = 0; i < item->labels.size() && !found; ++i)
    if (item->labels[i] == value) choice = static_cast<uint32_t>(i), found = true;
  bool number = !found && parse_number(value, &choice);
  if (!found && !(number && choice < item->labels.size())) {
    std::string known;
    for (size_t i = 0; i < item->labels.size(); ++i)
      known += (i == 0 ? "" : i + 1 == item->labels.size() ? " or " : ", ") + quoted(item->labels[i]);
    *error = quoted(item->name) + (number ? " has no label " + std::to_string(choice) + ": it" : "") + " takes one of " +
             known + ", or its number from 0 to " + std::to_string(item->labels.size() - 1) + " (decimal or 0x)";
    return false;
  }
  // Reached only with a valid index, so a refused value leaves both item and bytes untouched. Both
  // are set, because set_item prints the stored value from the item.
  item->choice = choice;
  std::memcpy(&(*bytes)[item->offset + kItemHeaderSize], &choice, 4);
  return true;
}

}  // namespace

std::string size_error(uint64_t size) {
  return std::to_string(size) + " bytes; a configuration block is " + std::to_string(kBlockSize) + " bytes";
}

bool check_block(const std::string& bytes, std::vector<ConfigItem>* items, std::string* error) {
  if (bytes.size() != kBlockSize) {
    *error = size_error(bytes.size());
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
      // For a choice, max is the number of labels; they follow the 4-byte chosen number.
      for (uint32_t i = 0; i < item.max; ++i)
        if (!ends_in_field(bytes, value + 4 + kItemLabelSize * i, kItemLabelSize))
          return fail("label " + std::to_string(i) + " is not ended inside its 32 bytes");
    } else {
      if (item.min > item.max)
        return fail("min " + std::to_string(item.min) + " is above max " + std::to_string(item.max));
      // max leaves out the closing NUL, so the field is one byte longer.
      if (!ends_in_field(bytes, value, item.max + 1))
        return fail("the value is not ended inside its " + std::to_string(item.max + 1) + " bytes");
    }
  }
  return true;
}

namespace {

// The value as show_items prints it.
std::string shown_value(const ConfigItem& i) {
  // check_block does not compare the chosen number with the labels, so the index is tested here
  // before use.
  if (!i.is_choice()) return quoted(i.text);
  return std::to_string(i.choice) + (i.choice < i.labels.size() ? " " + quoted(i.labels[i.choice]) : " (names no label)");
}

}  // namespace

std::string show_items(const std::vector<ConfigItem>& items) {
  std::vector<std::string> names;
  size_t width = 0;
  for (const ConfigItem& i : items) {
    names.push_back(escaped(i.name));
    width = std::max(width, folded(names.back()).size());
  }
  std::string out;
  char buf[32];
  for (size_t n = 0; n < items.size(); ++n) {
    const ConfigItem& i = items[n];
    // Fills 16 columns for offsets of up to six digits (6 + 2 + 6 + 2), which the indent of the
    // labels line matches.
    std::snprintf(buf, sizeof buf, "%6u  %-6s  ", i.offset, type_name(i.type));
    // Padded by characters, not bytes.
    out += buf + names[n] + std::string(width - folded(names[n]).size(), ' ') + "  " + shown_value(i);
    if (i.is_choice()) {
      out += "\n" + std::string(16, ' ') + "labels:";
      for (size_t l = 0; l < i.labels.size(); ++l)
        out += std::string(l ? ", " : " ") + (l == i.choice ? "*" : "") + std::to_string(l) + " " + quoted(i.labels[l]);
      out += "\n";
    } else {
      out += "  (at most " + std::to_string(i.max) + " bytes)\n";
    }
  }
  return out;
}

bool set_item(std::string* bytes, const std::string& name, const std::string& value, std::string* stored,
              std::string* error) {
  std::vector<ConfigItem> items;
  if (!check_block(*bytes, &items, error)) return false;
  ConfigItem* found = nullptr;
  // Goes on after a match, so that a name held by two items is refused rather than the first one
  // changed.
  for (ConfigItem& i : items) {
    if (i.name != name) continue;
    if (found) {
      *error = "two items are named " + quoted(name);
      return false;
    }
    found = &i;
  }
  if (!found) {
    std::vector<std::string> names;
    for (const ConfigItem& i : items) names.push_back(i.name);
    std::string near = did_you_mean(nearest(name, names));
    *error = "no item " + quoted(name) + "; " + (near.empty() ? "korvi-bcfg show lists the items" : near);
    return false;
  }
  if (found->is_choice() ? !set_choice(bytes, found, value, error) : !set_config_item(bytes, found, value, error))
    return false;
  *stored = shown_value(*found);
  return true;
}

std::string escaped(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utf8_length(text, i);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F || n == 0) out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      out += std::string("\\u00") + hex[d >> 4] + hex[d & 15];
    } else {
      out.append(text, i, n);
    }
    i += n ? n : 1;
  }
  return out;
}

std::vector<std::string> nearest(const std::string& word, const std::vector<std::string>& names, size_t most) {
  std::vector<uint32_t> w = folded(word);
  // A 5-letter word allows 2 edits, a 12-letter word 4.
  size_t within = std::max<size_t>(2, w.size() / 3);
  // Of the names within reach only the nearest, so that a slip names the
  // one item meant; every name that holds the word.
  struct Near {
    size_t distance, index;
    bool holds;
  };
  std::vector<Near> near;
  size_t best = within;
  for (size_t i = 0; i < names.size(); ++i) {
    std::vector<uint32_t> n = folded(names[i]);
    size_t d = edit_distance(w, n);
    // Words under three characters are left out, as they would be found inside too many names.
    bool holds = w.size() >= 3 && std::search(n.begin(), n.end(), w.begin(), w.end()) != n.end();
    if (d <= within || holds) near.push_back({d, i, holds});
    if (d <= within) best = std::min(best, d);
  }
  // Stable, so names at equal distance keep the order they were given in.
  std::stable_sort(near.begin(), near.end(), [](const Near& a, const Near& b) { return a.distance < b.distance; });
  std::vector<std::string> out;
  // For "mode", with "mods" at distance 1, "more2" at 2 is dropped, while "mode menu" at 5 stays
  // because it holds the word.
  for (const Near& n : near)
    if ((n.distance == best || n.holds) && out.size() < most) out.push_back(names[n.index]);
  return out;
}

std::string did_you_mean(const std::vector<std::string>& names) {
  // set_item takes the empty result as the sign to point to the item list instead.
  if (names.empty()) return "";
  std::string out = "did you mean ";
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + quoted(names[i]);
  return out + "?";
}

}  // namespace korvi::bcfg
