/*
 * Classifies guest addresses and turns a bad service argument into a fault with a readable reason.
 * region finds what holds an address, name puts that into words, and span, record, text and wide
 * build their checks on them and report through fail. Nothing is cached: each check asks the CPU,
 * image and arena afresh, and a GuestRegion keeps pointers to their blocks and objects, so use it
 * at once and do not store it. readable stands apart as a coarser test that raises no fault.
 */
#include "phone/guest_memory.h"

#include <algorithm>
#include <cstring>

#include "phone/phone.h"

namespace korvi {

namespace {

std::string bytes_at(uint32_t size, uint32_t start) { return std::to_string(size) + " bytes at " + hex(start); }

}  // namespace

// The order matters: the emulated stack is itself a machine block of the arena, so the live stack
// must be tested before the arena or its addresses would be refused as the CPU's own.
GuestRegion GuestMemory::region(uint32_t addr) const {
  GuestRegion r;
  const Phone& p = phone_;
  if (p.in_image(addr)) {
    if (p.image_freed()) {
      r.kind = GuestRegion::Freed;
      r.why = GuestRegion::FreedImage;
      return r;
    }
    const std::vector<ImageObject>& objects = p.cpu_->objects();
    // Needs the objects sorted by start. upper_bound gives the first one beyond addr, so only its
    // predecessor can hold addr: with an object at 0x100 of size 0x20, 0x110 is inside (0x10 <
    // 0x20) and 0x130 falls in a gap.
    auto it = std::upper_bound(objects.begin(), objects.end(), addr,
                               [](uint32_t a, const ImageObject& o) { return a < o.start; });
    if (it != objects.begin() && addr - std::prev(it)->start < std::prev(it)->size) {
      const ImageObject& o = *std::prev(it);
      r.kind = GuestRegion::Object;
      r.start = o.start;
      r.size = o.size;
      r.writable = o.writable;
      r.object = &o;
      return r;
    }
    r.why = GuestRegion::ImageGap;
    return r;
  }
  uint32_t low = 0, high = 0;
  if (p.cpu_->live_stack(&low, &high) && addr >= low && addr < high) {
    r.kind = GuestRegion::Stack;
    r.start = low;
    r.size = high - low;
    r.writable = true;
    return r;
  }
  const Arena& arena = p.arena_;
  if (!arena.contains(addr)) return r;
  uint32_t start = 0;
  if (const Block* b = arena.block_holding(addr, &start)) {
    r.block = b;
    r.start = start;
    if (b->kind == BlockKind::Machine) {
      r.why = GuestRegion::MachineBlock;
      return r;
    }
    // A wide string is an object only the wide-string services handle.
    const WsObject* ws = at<const WsObject>(start);
    // The size is compared before the tags are read, so a smaller block is not read past its end.
    // A block of another kind that carries both tags is treated as a wide string too. The kind
    // stays None, with block and start set for name.
    if (b->kind == BlockKind::WideString ||
        (b->size >= sizeof(WsObject) && ws->tag1 == kWsTag1 && ws->tag2 == kWsTag2)) {
      r.why = GuestRegion::WideObject;
      return r;
    }
    r.kind = GuestRegion::Block;
    r.size = b->size;
    r.writable = true;
    return r;
  }
  if (const FreedBlock* f = arena.quarantined(addr)) {
    r.kind = GuestRegion::Freed;
    r.start = f->start;
    r.size = f->block.size;
    r.freed = f;
    return r;
  }
  r.why = GuestRegion::ArenaGap;
  return r;
}

std::string GuestMemory::name(const GuestRegion& r) const {
  switch (r.kind) {
    case GuestRegion::Block:
      return std::string(block_kind_name(r.block->kind)) + " (" + r.block->what + ", " + bytes_at(r.size, r.start) + ")";
    case GuestRegion::Object:
      return (r.writable ? "image object " : "read-only image object ") + r.object->name + " (" +
             bytes_at(r.size, r.start) + ")";
    case GuestRegion::Stack: return "live stack (" + bytes_at(r.size, r.start) + ")";
    case GuestRegion::Freed:
      // Only the freed image leaves this pointer null; a quarantined block sets it.
      if (!r.freed) return "the freed image";
      return "a freed " + std::string(block_kind_name(r.freed->block.kind)) + " (" + r.freed->block.what + ", " +
             bytes_at(r.size, r.start) + ")";
    case GuestRegion::None: break;
  }
  switch (r.why) {
    case GuestRegion::Outside: break;
    case GuestRegion::FreedImage: return "the freed image";
    case GuestRegion::ImageGap: return "the image, outside its data objects";
    case GuestRegion::ArenaGap: return "the arena, in no block";
    case GuestRegion::MachineBlock:
      // An address in the live part was already classified as Stack, so one that ends up here lies
      // under the stack pointer.
      return "the emulated CPU's own " + r.block->what + (r.block->what == "ARM stack" ? ", below the live stack" : "");
    case GuestRegion::WideObject:
      return "the wide string at " + hex(r.start) + ", which only the wide-string services handle";
  }
  return "no memory the image may use";
}

// "SERVICE: WHAT (SIZE bytes at ADDR) WHY", "SERVICE: WHAT at ADDR WHY" when
// the size is not known (0), "SERVICE: WHAT is a null pointer".
bool GuestMemory::fail(std::string_view service, std::string_view what, uint32_t addr, uint32_t size,
                       const std::string& why) {
  // Returns false in every case so that a check can report and fail in one return statement.
  std::string s = std::string(service) + ": " + std::string(what);
  if (addr && size) s += " (" + bytes_at(size, addr) + ")";
  else if (addr) s += " at " + hex(addr);
  phone_.fault(s + " " + why);
  return false;
}

bool GuestMemory::span(uint32_t addr, uint32_t size, Access access, std::string_view service, std::string_view what) {
  if (!addr) return fail(service, what, addr, size, "is a null pointer");
  // A size of 0 passes for any address but null, without looking up its region.
  if (size == 0) return true;
  const GuestRegion r = region(addr);
  if (r.kind == GuestRegion::None || r.kind == GuestRegion::Freed)
    return fail(service, what, addr, size, "lies in " + name(r));
  // Compares with the room left instead of computing addr + size, which could wrap at 32 bits. In
  // a region at 0x1000 of size 0x20, address 0x1018 leaves 8 bytes, so a size of 9 fails.
  if (size > r.size - (addr - r.start)) return fail(service, what, addr, size, "runs past the end of the " + name(r));
  if (access == Access::Write && !r.writable) return fail(service, what, addr, size, "would write the " + name(r));
  return true;
}

bool GuestMemory::record(uint32_t addr, uint32_t size, uint32_t align, Access access, std::string_view service,
                         std::string_view what) {
  // Null is a multiple of any alignment, so it passes here and span reports it as a null pointer.
  // align must not be 0.
  if (addr % align != 0) return fail(service, what, addr, size, "is not on a " + std::to_string(align) + "-byte boundary");
  return span(addr, size, access, service, what);
}

int64_t GuestMemory::text_length(uint32_t addr, uint32_t max, std::string_view service, std::string_view what) {
  // The comma discards the false from fail, which would convert to 0, the length of an empty text.
  if (!addr) return fail(service, what, addr, 0, "is a null pointer"), -1;
  const GuestRegion r = region(addr);
  if (r.kind == GuestRegion::None || r.kind == GuestRegion::Freed)
    return fail(service, what, addr, 0, "lies in " + name(r)), -1;
  const uint32_t room = r.size - (addr - r.start);
  const uint32_t limit = std::min(room, max);
  const char* p = at<const char>(addr);
  const void* nul = std::memchr(p, 0, limit);
  // Reaching max without a NUL is no fault: with 12 bytes of room, max 5 returns 5, while max 100
  // without a NUL in those 12 bytes faults.
  if (!nul && max > room) return fail(service, what, addr, 0, "has no NUL before the end of the " + name(r)), -1;
  return nul ? static_cast<const char*>(nul) - p : limit;
}

bool GuestMemory::text(uint32_t addr, uint32_t max, std::string_view service, std::string_view what,
                       std::string* out) {
  // Cleared first, so a failed read leaves "" and not an earlier text.
  out->clear();
  const int64_t n = text_length(addr, max, service, what);
  if (n < 0) return false;
  out->assign(at<const char>(addr), static_cast<size_t>(n));
  return true;
}

bool GuestMemory::text(uint32_t addr, uint32_t max, std::string_view service, std::string_view what) {
  return text_length(addr, max, service, what) >= 0;
}

bool GuestMemory::wide(uint32_t addr, std::string_view service, std::string_view what) {
  if (!addr) return fail(service, what, addr, 0, "is a null pointer");
  if (addr % 4 != 0) return fail(service, what, addr, 0, "is not on a 4-byte boundary");
  WideStrings& w = phone_.wide_;
  if (w.valid(addr)) {
    if (!w.is_marker(addr)) return true;
    // A marker's characters lie where its first word points.
    const WsObject* m = at<const WsObject>(addr);
    // A length of 5 needs (5 + 1) * 2 = 12 readable bytes on a 2-byte boundary.
    if (readable(m->body, (m->length + 1u) * 2, 2)) return true;
    return fail(service, what, addr, 0, "is a name marker whose characters at " + hex(m->body) + " cannot be read");
  }
  // The address has already failed; the region only serves to tell a freed string from something
  // that is not one.
  const GuestRegion r = region(addr);
  if (r.kind == GuestRegion::Freed) return fail(service, what, addr, 0, "lies in " + name(r));
  return fail(service, what, addr, 0, "is not a wide string");
}

// Coarser than region: the whole loaded image counts, including what lies outside its data
// objects, and the arena is tested by range without looking at blocks. A span that starts in the
// live stack must also end within it.
bool GuestMemory::readable(uint32_t addr, uint32_t size, uint32_t align) const {
  if (!addr || addr % align != 0) return false;
  const Phone& p = phone_;
  if (p.in_image(addr)) return !p.image_freed() && size <= p.image_.size - (addr - p.image_.begin);
  uint32_t low = 0, high = 0;
  if (p.cpu_->live_stack(&low, &high) && addr >= low && addr < high) return size <= high - addr;
  return p.arena_.contains(addr, size);
}

}  // namespace korvi
