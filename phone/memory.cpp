// Memory and 8-bit texts: the one allocation point of everything the image
// can see fail, the heap and its free routine, and the text services.
#include <cstdio>
#include <cstring>

#include "phone/phone.h"

namespace korvi {

namespace {

// One conversion of fw_sprintf: %d %u %X %x with an optional 0 flag and width.
bool format_one(const std::string& format, uint32_t value, std::string* out) {
  out->clear();
  bool used = false;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      *out += c;
      continue;
    }
    if (++i < format.size() && format[i] == '%') {
      *out += '%';
      continue;
    }
    bool zero = false;
    unsigned width = 0;
    if (i < format.size() && format[i] == '0') zero = true, ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9')
      width = width * 10 + (format[i++] - '0');
    if (i >= format.size() || used || width > 32) return false;
    char conversion[16];
    std::snprintf(conversion, sizeof conversion, "%%%s%u%c", zero ? "0" : "", width, format[i]);
    char buf[48];
    switch (format[i]) {
      case 'd': std::snprintf(buf, sizeof buf, conversion, static_cast<int32_t>(value)); break;
      case 'u':
      case 'X':
      case 'x': std::snprintf(buf, sizeof buf, conversion, value); break;
      default: return false;
    }
    *out += buf;
    used = true;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- the heap

uint32_t Phone::free_block(uint32_t addr) {
  if (addr == 0) {
    fault("fw_mfree of a null pointer");
    return 0;
  }
  if (image_.begin && addr == image_.begin) {
    if (image_freed_) {
      fault("the image was freed twice");
      return 0;
    }
    image_freed_ = true;
    cpu_->image_freed();
    // The ARM image lies in a heap block of the arena (the host image does not).
    if (arena_.block(addr) && arena_.free(addr, BlockKind::Heap) == Arena::FreeResult::GuardBroken)
      fault("the image block at " + hex(addr) + " was written past its end");
    return 0;
  }
  switch (arena_.free(addr, BlockKind::Heap)) {
    case Arena::FreeResult::Ok: break;
    case Arena::FreeResult::NotABlock:
      if (const FreedBlock* f = arena_.quarantined(addr))
        fault(f->start == addr ? "double free of the " + std::string(block_kind_name(f->block.kind)) + " at " + hex(addr)
                               : "fw_mfree of " + hex(addr) + ", inside the freed " +
                                     block_kind_name(f->block.kind) + " at " + hex(f->start));
      else
        fault("free of a pointer that is not a heap block at " + hex(addr));
      return 0;
    case Arena::FreeResult::WrongKind:
      fault("fw_mfree of a " + std::string(block_kind_name(arena_.block(addr)->kind)) + " at " + hex(addr));
      return 0;
    case Arena::FreeResult::GuardBroken:
      fault("heap block at " + hex(addr) + " was written past its end");
      break;
  }
  return 0;
}

uint32_t Phone::allocate(Allocation what, uint32_t size) {
  ++malloc_count_;
  if ((fail_at_ && malloc_count_ == fail_at_) || (fail_count_ && malloc_count_ == fail_count_)) return 0;
  // Sizes the image names in bytes.
  const bool bytes = what == Allocation::HeapBlock || what == Allocation::TaskRecord;
  if (bytes && fail_size_ && size == fail_size_) return 0;
  // Every block comes filled with Arena::kFillByte: the words the phone
  // itself sets are set by the caller (a task record's links, descriptor
  // and id; a wide string's object and its first character); the rest is
  // the image's to set before it relies on it.
  switch (what) {
    case Allocation::HeapBlock: return arena_.alloc(size, BlockKind::Heap, "fw_malloc");
    case Allocation::WideString: return wide_.alloc(size, BlockKind::WideString, "fw_alloc_ws");
    case Allocation::MenuWideString: return wide_.alloc(size, BlockKind::Firmware, "menu wide string");
    case Allocation::MenuItem: return arena_.alloc(size, BlockKind::Firmware, "menu item");
    case Allocation::TaskRecord: return arena_.alloc(size, BlockKind::Firmware, "CSM record");
    case Allocation::WindowRecord: return arena_.alloc(size, BlockKind::Firmware, "window handle");
  }
  return 0;
}

void Phone::fail_malloc_nth(uint64_t n) { fail_at_ = n ? malloc_count_ + n : 0; }

void Phone::install_free_routine() {
  free_routine_ = add_jump_routine("free routine", [this](const uint32_t* a) { return free_block(a[0]); });
}

// ---------------------------------------------------------------- memory services

void* Services::fw_malloc(unsigned size) {
  if (size == 0) {
    phone_.fault("fw_malloc of 0 bytes");
    return nullptr;
  }
  return at<void>(phone_.allocate(Phone::Allocation::HeapBlock, size));
}

int Services::fw_mfree(void* block) { return static_cast<int>(phone_.free_block(addr_of(block))); }

void* Services::fw_mfree_address(void) { return at<void>(phone_.free_routine_); }

int Services::fw_zeromem(void* block, int count) {
  std::memset(block, 0, static_cast<uint32_t>(count));
  return 0;
}

void* Services::fw_memcpy(void* dst, const void* src, int count) {
  std::memmove(dst, src, static_cast<uint32_t>(count));
  return dst;
}

// ---------------------------------------------------------------- 8-bit texts

int Services::fw_strlen(const char* text) { return static_cast<int>(std::strlen(text)); }

int Services::fw_strncmp(const char* a, const char* b, int count) {
  return std::strncmp(a, b, static_cast<uint32_t>(count));
}

char* Services::fw_strstr(const char* text, const char* key) { return const_cast<char*>(std::strstr(text, key)); }

int Services::fw_sprintf(char* buffer, const char* format, unsigned value) {
  std::string out;
  if (!format_one(format, value, &out)) {
    phone_.fault(std::string("fw_sprintf with an unsupported format \"") + format + "\"");
    return 0;
  }
  if (!phone_.guest().span(addr_of(buffer), static_cast<uint32_t>(out.size() + 1), Access::Write, "fw_sprintf",
                           "buffer"))
    return 0;
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

}  // namespace korvi
