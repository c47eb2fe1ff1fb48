#include "phone/wstring.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace korvi {

namespace {
// One converter per direction, opened once: opening one costs far more than
// the short texts the phone converts.
iconv_t converter(const char* to, const char* from) {
  struct Entry {
    std::string to, from;
    iconv_t cd;
  };
  struct Open {
    std::vector<Entry> entries;
    ~Open() {
      for (Entry& e : entries) iconv_close(e.cd);
    }
  };
  thread_local Open open;
  for (const Entry& e : open.entries)
    if (e.to == to && e.from == from) {
      iconv(e.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return e.cd;
    }
  iconv_t cd = iconv_open(to, from);
  if (cd != (iconv_t)-1) open.entries.push_back(Entry{to, from, cd});
  return cd;
}

std::string convert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = converter(to, from);
  if (cd == (iconv_t)-1) return "";
  std::string out;
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf.data(), dst - buf.data());
    if (r == (size_t)-1) {
      if (errno == E2BIG) continue;
      // A byte with no character: stand in '?' and go on.
      out += (std::strcmp(to, "UTF-16LE") == 0) ? std::string("?\0", 2) : "?";
      ++src;
      --left;
    }
  }
  return out;
}
}  // namespace

std::u16string cp1251_to_wide(const std::string& text) {
  std::string bytes = convert("UTF-16LE", "CP1251", text);
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::string wide_to_utf8(const std::u16string& text) {
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return convert("UTF-8", "UTF-16LE", bytes);
}

std::string cp1251_to_utf8(const std::string& text) { return convert("UTF-8", "CP1251", text); }

std::string utf8_to_cp1251(const std::string& text) { return convert("CP1251", "UTF-8", text); }

uint32_t WideStrings::alloc(uint32_t capacity, BlockKind kind, const std::string& what) {
  if (capacity > 0xFFFF) return 0;
  uint32_t addr = arena_.alloc(sizeof(WsObject) + (capacity + 1) * 2, kind, what);
  if (!addr) return 0;
  WsObject* ws = at<WsObject>(addr);
  ws->body = addr + sizeof(WsObject);
  ws->tag1 = kWsTag1;
  ws->tag2 = kWsTag2;
  ws->capacity = static_cast<uint16_t>(capacity);
  ws->length = 0;
  std::memset(at<uint16_t>(ws->body), 0, (capacity + 1) * 2);
  return addr;
}

uint32_t WideStrings::make_marker(uint32_t addr, const std::u16string& text) {
  uint32_t body = arena_.alloc((text.size() + 1) * 2, BlockKind::Firmware, "name marker text");
  if (!body) return 0;
  std::memcpy(at<uint16_t>(body), text.data(), text.size() * 2);
  at<uint16_t>(body)[text.size()] = 0;
  WsObject* ws = at<WsObject>(addr);
  ws->body = body;
  ws->tag1 = 0x55AACCCC;
  ws->tag2 = 0x3333AA55;
  ws->capacity = static_cast<uint16_t>(text.size());
  ws->length = static_cast<uint16_t>(text.size());
  return addr;
}

bool WideStrings::is_marker(uint32_t addr) const {
  if (!arena_.contains(addr, sizeof(WsObject))) return false;
  const WsObject* ws = at<WsObject>(addr);
  return ws->tag1 == 0x55AACCCC && ws->tag2 == 0x3333AA55;
}

bool WideStrings::valid(uint32_t addr) const {
  if (is_marker(addr)) return true;
  const Block* b = arena_.block(addr);
  if (!b || b->kind == BlockKind::Heap || b->size < sizeof(WsObject)) return false;
  const WsObject* ws = at<WsObject>(addr);
  return ws->tag1 == kWsTag1 && ws->tag2 == kWsTag2 &&
         b->size == sizeof(WsObject) + (ws->capacity + 1u) * 2 && ws->length <= ws->capacity;
}

std::u16string WideStrings::get(uint32_t addr) const {
  const WsObject* ws = at<WsObject>(addr);
  return std::u16string(at<char16_t>(ws->body), ws->length);
}

bool WideStrings::set(uint32_t addr, const std::u16string& text) {
  WsObject* ws = at<WsObject>(addr);
  bool fits = text.size() <= ws->capacity;
  size_t n = fits ? text.size() : ws->capacity;
  std::memcpy(at<char16_t>(ws->body), text.data(), n * 2);
  at<char16_t>(ws->body)[n] = 0;
  ws->length = static_cast<uint16_t>(n);
  return fits;
}

uint32_t WideStrings::capacity(uint32_t addr) const { return at<WsObject>(addr)->capacity; }

}  // namespace korvi
