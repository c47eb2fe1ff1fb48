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
    if (arena_.block(addr)) {
      if (arena_.free(addr, BlockKind::Heap) == Arena::FreeResult::GuardBroken)
        fault("the image block at " + hex(addr) + " was written past its end");
      freed_.insert(addr);
    }
    return 0;
  }
  switch (arena_.free(addr, BlockKind::Heap)) {
    case Arena::FreeResult::Ok: break;
    case Arena::FreeResult::NotABlock:
      fault(std::string(freed_.count(addr) ? "double free" : "free of a pointer that is not a heap block") +
            " at " + hex(addr));
      return 0;
    case Arena::FreeResult::WrongKind:
      fault("fw_mfree of a " + std::string(block_kind_name(arena_.block(addr)->kind)) + " at " + hex(addr));
      return 0;
    case Arena::FreeResult::GuardBroken:
      fault("heap block at " + hex(addr) + " was written past its end");
      break;
  }
  freed_.insert(addr);
  return 0;
}

uint32_t Phone::allocate(Allocation what, uint32_t size) {
  ++malloc_count_;
  if ((fail_at_ && malloc_count_ == fail_at_) || (fail_count_ && malloc_count_ == fail_count_)) return 0;
  // Sizes the image names in bytes.
  const bool bytes = what == Allocation::HeapBlock || what == Allocation::TaskRecord;
  if (bytes && fail_size_ && size == fail_size_) return 0;
  // The records the phone keeps for the image: zeroed, freed by the phone.
  auto record = [&](const char* name) {
    uint32_t a = arena_.alloc(size, BlockKind::Firmware, name);
    if (a) std::memset(at<void>(a), 0, size);
    return a;
  };
  switch (what) {
    case Allocation::HeapBlock: {
      uint32_t a = arena_.alloc(size, BlockKind::Heap, "fw_malloc");
      freed_.erase(a);
      return a;
    }
    case Allocation::WideString: return wide_.alloc(size, BlockKind::WideString, "fw_alloc_ws");
    case Allocation::MenuWideString: return wide_.alloc(size, BlockKind::Firmware, "menu wide string");
    case Allocation::MenuItem: return record("menu item");
    case Allocation::TaskRecord: return record("CSM record");
    case Allocation::WindowRecord: return record("window handle");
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
  if (!block)
    phone_.fault("fw_zeromem through a null pointer");
  else
    std::memset(block, 0, static_cast<uint32_t>(count));
  return 0;
}

void* Services::fw_memcpy(void* dst, const void* src, int count) {
  if (!dst || !src)
    phone_.fault("fw_memcpy through a null pointer");
  else
    std::memmove(dst, src, static_cast<uint32_t>(count));
  return dst;
}

// ---------------------------------------------------------------- 8-bit texts

int Services::fw_strlen(const char* text) {
  return static_cast<int>(std::strlen(guest_text(text, "fw_strlen")));
}

int Services::fw_strncmp(const char* a, const char* b, int count) {
  return std::strncmp(guest_text(a, "fw_strncmp"), guest_text(b, "fw_strncmp"), static_cast<uint32_t>(count));
}

char* Services::fw_strstr(const char* text, const char* key) {
  const char* hit = std::strstr(guest_text(text, "fw_strstr"), guest_text(key, "fw_strstr"));
  return hit && text ? const_cast<char*>(hit) : nullptr;
}

int Services::fw_sprintf(char* buffer, const char* format, unsigned value) {
  std::string out;
  if (!buffer) {
    phone_.fault("fw_sprintf into a null buffer");
    return 0;
  }
  if (!format_one(guest_text(format, "fw_sprintf"), value, &out)) {
    phone_.fault(std::string("fw_sprintf with an unsupported format \"") + format + "\"");
    return 0;
  }
  uint32_t start = 0;
  const Block* b = phone_.arena().block_holding(addr_of(buffer), &start);
  if (b && out.size() + 1 > b->size - (addr_of(buffer) - start)) {
    phone_.fault("fw_sprintf writes past its buffer");
    return 0;
  }
  std::memcpy(buffer, out.c_str(), out.size() + 1);
  return static_cast<int>(out.size());
}

}  // namespace korvi
