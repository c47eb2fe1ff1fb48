// Guest memory: what the image may hand a service, checked before the
// phone touches it. Every span of bytes a service reads or writes must lie
// inside one region:
//   - a live block of the arena (the image's heap blocks and wide strings,
//     the records the phone hands out), not the emulated CPU's own;
//   - one data object of the image (phone/image_objects.h), not its code,
//     and only a writable object for a write;
//   - the live stack of the image call running now (from the stack pointer
//     at the service call up to the top of the stack).
// Anything else is a fault naming the service, the argument and the
// address: null, outside all memory the image may use, a freed block (in
// the arena's quarantine), a span that runs past the end of its region, a
// text with no NUL before the end of its region. A fault never reads the
// bytes, so a bad pointer is never a crash of the phone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvi {

class Phone;

enum class Access { Read, Write };

struct Block;
struct FreedBlock;
struct ImageObject;

struct GuestRegion {
  enum Kind { None, Block, Object, Stack, Freed } kind = None;
  uint32_t start = 0, size = 0;
  bool writable = false;
  // What it is, for the fault that names it (GuestMemory::name).
  enum Why { Outside, FreedImage, ImageGap, ArenaGap, MachineBlock, WideObject } why = Outside;
  const korvi::Block* block = nullptr;  // Block, MachineBlock, WideObject
  const FreedBlock* freed = nullptr;    // Freed, but for the image
  const ImageObject* object = nullptr;  // Object
};

class GuestMemory {
 public:
  explicit GuestMemory(Phone& phone) : phone_(phone) {}

  // The region that holds addr (kind None, and why, when none does).
  GuestRegion region(uint32_t addr) const;
  // What a region is, as a fault names it: "heap block (fw_malloc, 12 bytes
  // at 0x...)", "image object mmenu_hdr_txt (32 bytes at 0x...)", "live
  // stack (...)"; for None and Freed what the address is instead ("no
  // memory the image may use", "a freed heap block (...)").
  std::string name(const GuestRegion& r) const;

  // Whether [addr, addr + size) lies inside one region that allows the
  // access; a fault "SERVICE: the WHAT of SIZE bytes at ADDR ..." when not.
  bool span(uint32_t addr, uint32_t size, Access access, std::string_view service, std::string_view what);
  // The same for a record of words: also a fault when addr is not a
  // multiple of `align` (the firmware reads the record's fields as words).
  bool record(uint32_t addr, uint32_t size, uint32_t align, Access access, std::string_view service,
              std::string_view what);
  // The NUL-terminated text at addr, read up to the NUL, at most `max`
  // bytes, and never past the end of its region (a fault when the NUL is
  // not there before it). False, with the fault, when it cannot be read.
  bool text(uint32_t addr, uint32_t max, std::string_view service, std::string_view what, std::string* out);
  bool text(uint32_t addr, std::string_view service, std::string_view what, std::string* out) {
    return text(addr, UINT32_MAX, service, what, out);
  }
  // The same without the copy: whether the text can be read.
  bool text(uint32_t addr, uint32_t max, std::string_view service, std::string_view what);

  // Whether addr is a live wide string (or a name marker whose characters
  // can be read); a fault when not.
  bool wide(uint32_t addr, std::string_view service, std::string_view what);

  // Whether the bytes can be read at all (the arena, the loaded image, the
  // live stack), for the phone's own reads of records the image keeps: no
  // fault, just no read when not.
  // With `align`, also whether addr is a multiple of it (a record the
  // phone reads as words).
  bool readable(uint32_t addr, uint32_t size, uint32_t align = 1) const;

 private:
  bool fail(std::string_view service, std::string_view what, uint32_t addr, uint32_t size, const std::string& why);
  // The length of the text at addr (no more than max), or -1 with a fault.
  int64_t text_length(uint32_t addr, uint32_t max, std::string_view service, std::string_view what);

  Phone& phone_;
};

}  // namespace korvi
