// The firmware's wide strings: a 16-byte object in the arena pointing to its
// UCS-2 characters, with a capacity in characters. Name markers are objects
// of the same layout with their own tag words.
#pragma once

#include <cstdint>
#include <string>

#include "phone/arena.h"

namespace korvi {

struct WsObject {
  uint32_t body;       // 0: characters (uint16_t), capacity + 1 of them
  uint32_t tag1;       // 4
  uint32_t tag2;       // 8
  uint16_t capacity;   // 12
  uint16_t length;     // 14
};
static_assert(sizeof(WsObject) == 16, "");

constexpr uint32_t kWsTag1 = 0x52545357;  // "WSTR"
constexpr uint32_t kWsTag2 = 0x0000C0DE;

// cp1251 <-> UCS-2 and UTF-8, through iconv.
std::u16string cp1251_to_wide(const std::string& text);
std::string wide_to_utf8(const std::u16string& text);
std::string cp1251_to_utf8(const std::string& text);
// Characters that cp1251 cannot hold become '?'.
std::string utf8_to_cp1251(const std::string& text);

class WideStrings {
 public:
  explicit WideStrings(Arena& arena) : arena_(arena) {}

  // A new string in one arena block (object, then body); 0 when full.
  uint32_t alloc(uint32_t capacity, BlockKind kind, const std::string& what);
  // Writes a marker object at addr (16 bytes) with its body in a new block.
  uint32_t make_marker(uint32_t addr, const std::u16string& text);

  // A live wide string or a marker.
  bool valid(uint32_t addr) const;
  bool is_marker(uint32_t addr) const;
  std::u16string get(uint32_t addr) const;
  // Replaces the content; false (and nothing written past the capacity) when
  // text is longer than the capacity: the content is then cut to it.
  bool set(uint32_t addr, const std::u16string& text);
  uint32_t capacity(uint32_t addr) const;

 private:
  Arena& arena_;
};

}  // namespace korvi
