/*
 * Keeps the phone's wide strings: an object in the arena with a body address, two tags, a capacity
 * and a length, whose text is UTF-16 closed by a zero unit. Capacity and length count units
 * without that zero. Text from the image is CP1251 and passes through iconv on its way in. The
 * services build the new content in full on the host side and store it through put_wide, so a
 * source and a target that are the same string don't disturb each other. WideStrings::get and set
 * trust their address, so it must have been checked before.
 */
#include "phone/wstring.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "phone/phone.h"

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
  // An iconv descriptor carries conversion state, so each thread has its own set. They are closed
  // when the thread ends.
  thread_local Open open;
  for (const Entry& e : open.entries)
    if (e.to == to && e.from == from) {
      iconv(e.cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
      return e.cd;
    }
  iconv_t cd = iconv_open(to, from);
  // A failed open is not remembered, so the next call tries again.
  if (cd != (iconv_t)-1) open.entries.push_back(Entry{to, from, cd});
  return cd;
}

// Converts in rounds until the input is used up. With no converter for the pair the result is
// empty, the same as for empty input.
std::string convert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = converter(to, from);
  if (cd == (iconv_t)-1) return "";
  std::string out;
  // Four bytes of output for each input byte and a little over: 10 bytes get 56. CP1251 to
  // UTF-16LE needs two for each, so it fits in one round.
  std::vector<char> buf(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  size_t left = in.size();
  while (left > 0) {
    char* dst = buf.data();
    size_t room = buf.size();
    size_t r = iconv(cd, &src, &left, &dst, &room);
    // Appended before the error is looked at, because iconv may have converted part of the input
    // before it stopped.
    out.append(buf.data(), dst - buf.data());
    if (r == (size_t)-1) {
      // The buffer is full; src and left already point past what was converted, so the next round
      // goes on from there with the buffer empty again.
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

// Each CP1251 byte becomes one UTF-16 unit, so the result has as many units as the text has bytes.
// The copy takes the host to be little-endian, like the converted bytes.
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
  // The object keeps its capacity in 16 bits, so a larger one could not be recorded.
  if (capacity > 0xFFFF) return 0;
  // Object and text share one block, with a unit more for the closing zero: capacity 10 takes the
  // object's size plus 22 bytes.
  uint32_t addr = arena_.alloc(sizeof(WsObject) + (capacity + 1) * 2, kind, what);
  if (!addr) return 0;
  WsObject* ws = at<WsObject>(addr);
  ws->body = addr + sizeof(WsObject);
  ws->tag1 = kWsTag1;
  ws->tag2 = kWsTag2;
  ws->capacity = static_cast<uint16_t>(capacity);
  ws->length = 0;
  // Empty: the first character ends the text; the rest keeps the arena's fill.
  at<uint16_t>(ws->body)[0] = 0;
  return addr;
}

// Turns the object already at addr into a marker, with tags of its own and its text in a separate
// block. If that block can't be had, the object is left as it was.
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

// Both tests read the object's words, so an address off a word boundary is
// neither (the firmware reads them as words).
bool WideStrings::is_marker(uint32_t addr) const {
  if (addr % 4 != 0 || !arena_.contains(addr, sizeof(WsObject))) return false;
  const WsObject* ws = at<WsObject>(addr);
  return ws->tag1 == 0x55AACCCC && ws->tag2 == 0x3333AA55;
}

bool WideStrings::valid(uint32_t addr) const {
  if (addr % 4 != 0) return false;
  // Markers are accepted first, since their body lies in another block and would fail the layout
  // test below.
  if (is_marker(addr)) return true;
  const Block* b = arena_.block(addr);
  if (!b || b->kind == BlockKind::Heap || b->size < sizeof(WsObject)) return false;
  // The block's size must match the capacity exactly, so an object whose capacity was overwritten
  // is refused: a block made for 10 units no longer fits if the field says 11.
  const WsObject* ws = at<WsObject>(addr);
  return ws->tag1 == kWsTag1 && ws->tag2 == kWsTag2 && ws->body == addr + sizeof(WsObject) &&
         b->size == sizeof(WsObject) + (ws->capacity + 1u) * 2 && ws->length <= ws->capacity;
}

std::u16string WideStrings::get(uint32_t addr) const {
  const WsObject* ws = at<WsObject>(addr);
  // Takes the length from the object and doesn't look for a zero, so a zero unit inside the text
  // is kept.
  return std::u16string(at<char16_t>(ws->body), ws->length);
}

// Text that is too long is cut to the capacity and false is returned. The closing zero still has
// its place, as alloc reserves one unit beyond the capacity.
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

// ---------------------------------------------------------------- services

WideString* Services::fw_alloc_ws(int capacity) {
  if (capacity <= 0 || capacity > 0x4000) {
    phone_.fault("fw_alloc_ws with capacity " + std::to_string(capacity));
    return nullptr;
  }
  return at<WideString>(phone_.allocate(Phone::Allocation::WideString, static_cast<uint32_t>(capacity)));
}

int Services::fw_free_ws(WideString* ws) {
  Arena& arena = phone_.arena();
  const Block* b = arena.block(addr_of(ws));
  // The kind is tested as well as the layout, because valid also accepts markers and other
  // firmware strings, which the image may not free here.
  if (!b || b->kind != BlockKind::WideString || !phone_.wide().valid(addr_of(ws))) {
    phone_.fault("fw_free_ws of " + hex(addr_of(ws)) + ", which is no wide string from fw_alloc_ws");
    return 0;
  }
  if (arena.free(addr_of(ws), BlockKind::WideString) != Arena::FreeResult::Ok)
    phone_.fault("wide string at " + hex(addr_of(ws)) + " was written past its end");
  return 0;
}

namespace {
// Replaces a wide string's content; writing past its capacity is a fault.
void put_wide(Phone& phone, const char* service, const WideString* ws, const std::u16string& text) {
  if (!phone.wide().set(addr_of(ws), text))
    phone.fault(std::string(service) + " writes " + std::to_string(text.size()) +
                " characters into a wide string of capacity " + std::to_string(phone.wide().capacity(addr_of(ws))));
}
}  // namespace

int Services::fw_wstrcpy(WideString* dst, const WideString* src) {
  put_wide(phone_, "fw_wstrcpy", dst, phone_.wide().get(addr_of(src)));
  return 0;
}

int Services::fw_wstrlen(const WideString* ws) { return static_cast<int>(phone_.wide().get(addr_of(ws)).size()); }

// Knows two directives, %t for the text and %% for a percent sign: "%t%%" with "50" writes "50%"
// and returns 3. Any other use of %, also one at the very end, is a fault. The target is written
// only after the whole format has been read, so a failure leaves it unchanged.
int Services::fw_wsprintf(WideString* ws, const char* format, const char* text) {
  const std::string fmt = format;
  std::u16string out;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == 't') {
      // The text is read only when the format asks for it.
      std::string t;
      if (!phone_.guest().text(addr_of(text), "fw_wsprintf", "text", &t)) return 0;
      out += cp1251_to_wide(t);
      ++i;
    } else if (fmt[i] == '%' && i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += u'%';
      ++i;
    } else if (fmt[i] == '%') {
      phone_.fault("fw_wsprintf with an unsupported format \"" + fmt + "\"");
      return 0;
    } else {
      out += cp1251_to_wide(std::string(1, fmt[i]));
    }
  }
  put_wide(phone_, "fw_wsprintf", ws, out);
  return static_cast<int>(out.size());
}

// At most max bytes of the text are used, fewer if a NUL comes first: "Hello" with max 3 stores
// "Hel" and returns 3.
int Services::fw_str_to_ws(WideString* ws, const char* text, int max) {
  const std::string s(text, strnlen(text, static_cast<uint32_t>(max)));
  std::u16string out = cp1251_to_wide(s);
  put_wide(phone_, "fw_str_to_ws", ws, out);
  return static_cast<int>(out.size());
}

}  // namespace korvi
