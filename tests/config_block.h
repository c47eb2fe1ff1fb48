// The configuration block as the file format defines it, built here field
// by field from the format (not from the image), for tests to compare with.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/config.h"

namespace korvi::test {

// Its size and the paths of its file are the kit's (testkit/config.h).
using kit::kBlockSize;
using kit::kFirstConfig;
using kit::kSecondConfig;

// A named place in the block: an item header, a 32-bit value, a text value
// or the labels of a choice (32 bytes each). Offsets and sizes as the file
// format fixes them.
struct Place {
  enum Kind { Header, Word, Text, Labels };
  const char* name;
  uint32_t offset;
  uint32_t size;
  Kind kind;
};

inline const std::vector<Place>& named_places() {
  static const std::vector<Place> places = {
      {"cfghdr0", 0, 44, Place::Header},
      {"csmlist_fname", 44, 128, Place::Text},
      {"cfghdr1", 172, 44, Place::Header},
      {"ENA_HELLO_MSG", 216, 4, Place::Word},
      {"cfgcbox1", 220, 64, Place::Labels},
      {"cfghdr2", 284, 44, Place::Header},
      {"RED_BUT_MODE", 328, 4, Place::Word},
      {"cfgcbox3", 332, 96, Place::Labels},
      {"cfghdr22", 428, 44, Place::Header},
      {"ENA_LOCK", 472, 4, Place::Word},
      {"cfgcbox22", 476, 64, Place::Labels},
      {"cfghdr4", 540, 44, Place::Header},
      {"BM1NAME", 584, 32, Place::Text},
      {"cfghdr5", 616, 44, Place::Header},
      {"BM1FILE", 660, 128, Place::Text},
      {"cfghdr6", 788, 44, Place::Header},
      {"BM2NAME", 832, 32, Place::Text},
      {"cfghdr7", 864, 44, Place::Header},
      {"BM2FILE", 908, 128, Place::Text},
      {"cfghdr8", 1036, 44, Place::Header},
      {"BM3NAME", 1080, 32, Place::Text},
      {"cfghdr9", 1112, 44, Place::Header},
      {"BM3FILE", 1156, 128, Place::Text},
      {"cfghdr10", 1284, 44, Place::Header},
      {"BM4NAME", 1328, 32, Place::Text},
      {"cfghdr11", 1360, 44, Place::Header},
      {"BM4FILE", 1404, 128, Place::Text},
      {"cfghdr12", 1532, 44, Place::Header},
      {"BM5NAME", 1576, 32, Place::Text},
      {"cfghdr13", 1608, 44, Place::Header},
      {"BM5FILE", 1652, 128, Place::Text},
      {"cfghdr14", 1780, 44, Place::Header},
      {"BM6NAME", 1824, 32, Place::Text},
      {"cfghdr15", 1856, 44, Place::Header},
      {"BM6FILE", 1900, 128, Place::Text},
      {"cfghdr16", 2028, 44, Place::Header},
      {"BM7NAME", 2072, 32, Place::Text},
      {"cfghdr17", 2104, 44, Place::Header},
      {"BM7FILE", 2148, 128, Place::Text},
      {"cfghdr18", 2276, 44, Place::Header},
      {"BM8NAME", 2320, 32, Place::Text},
      {"cfghdr19", 2352, 44, Place::Header},
      {"BM8FILE", 2396, 128, Place::Text},
      {"cfghdr20", 2524, 44, Place::Header},
      {"BM9NAME", 2568, 32, Place::Text},
      {"cfghdr21", 2600, 44, Place::Header},
      {"BM9FILE", 2644, 128, Place::Text},
  };
  return places;
}

// Every 8-bit text field of the block (item names, labels, text values) as
// (offset, size).
inline std::vector<std::pair<uint32_t, uint32_t>> text_fields() {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (const Place& p : named_places()) {
    if (p.kind == Place::Header) out.push_back({p.offset + 4, 32});
    if (p.kind == Place::Text) out.push_back({p.offset, p.size});
    if (p.kind == Place::Labels)
      for (uint32_t at = 0; at < p.size; at += 32) out.push_back({p.offset + at, 32});
  }
  return out;
}

// Writes the block's items one after the other, as the format lays them out.
class BlockWriter {
 public:
  void word(uint32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
  void text(const std::string& t, size_t field) {
    std::string f = t;
    f.resize(field, '\0');
    bytes_ += f;
  }
  void header(uint32_t type, const std::string& name, uint32_t min, uint32_t max) {
    word(type);
    text(name, 32);
    word(min);
    word(max);
  }
  void path(const std::string& name, const std::string& value) {
    header(2, name, 3, 127);
    text(value, 128);
  }
  void line(const std::string& name, const std::string& value) {
    header(4, name, 1, 31);
    text(value, 32);
  }
  void choice(const std::string& name, uint32_t value, const std::vector<std::string>& labels) {
    header(5, name, 0, static_cast<uint32_t>(labels.size()));
    word(value);
    for (const std::string& l : labels) text(l, 32);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The values a block holds (8-bit texts in cp1251).
struct Settings {
  std::string csm_list = kit::kListFile;
  uint32_t hello = 0, red = 0, lock = 0;
  std::string names[9], files[9];
};

inline std::string make_block(const Settings& s = Settings{}) {
  BlockWriter w;
  w.path("CSM list file", s.csm_list);
  w.choice("Enable hello message", s.hello, {"No", "Yes"});
  w.choice("Red button mode", s.red, {"As in FW", "Classic", "Hide all tasks"});
  w.choice("Enable if keyboard locked", s.lock, {"No", "Yes"});
  for (int n = 1; n <= 9; ++n) {
    w.line("Bookmark " + std::to_string(n) + " name", s.names[n - 1]);
    w.path("Bookmark " + std::to_string(n) + " file", s.files[n - 1]);
  }
  return w.bytes();
}

inline uint32_t word_in(const std::string& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

}  // namespace korvi::test
