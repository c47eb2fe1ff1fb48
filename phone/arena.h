// The arena: one block of memory at a fixed address holding every record the
// image can see. Addresses repeat from run to run, and the emulated CPU maps
// the same memory at the same guest addresses.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace korvi {

#ifdef KORVI_WEB
// In the web build: inside the module's own memory, below its static data,
// which the module is linked to place after the arena (cmake/web.cmake).
constexpr uint32_t kArenaBase = 0x01000000;
#else
// Clear of where 32-bit Linux puts programs, libraries and the sanitizers' shadow.
constexpr uint32_t kArenaBase = 0x60000000;
#endif
constexpr uint32_t kArenaSize = 32u << 20;

// Who a block belongs to, for the accounting at shutdown.
enum class BlockKind : uint8_t {
  Heap,        // fw_malloc: the image owns it and must free it
  WideString,  // fw_alloc_ws: the image owns it and must free it
  Firmware,    // the phone's own records
};

const char* block_kind_name(BlockKind kind);

struct Block {
  uint32_t size = 0;
  uint32_t span = 0;  // bytes it takes in the arena: size, padding and guard zone
  BlockKind kind = BlockKind::Firmware;
  std::string what;
};

// First-fit allocator over the arena, deterministic, 8-byte aligned, with a
// guard zone after every block that is checked when the block is freed.
class Arena {
 public:
  static constexpr uint32_t kGuard = 8;
  static constexpr uint8_t kGuardByte = 0xFD;
  static constexpr uint32_t kPageSize = 0x1000;  // the emulated CPU's page

  Arena();
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  uint8_t* base() const { return base_; }
  bool contains(uint32_t addr, uint32_t size = 1) const {
    return addr >= kArenaBase && size <= kArenaSize && addr - kArenaBase <= kArenaSize - size;
  }

  // 0 when no room is left.
  uint32_t alloc(uint32_t size, BlockKind kind, std::string what);
  // A block that starts on a page and has every page it touches to itself
  // (the rest of its last page is its guard zone): code for the emulated
  // CPU, which must share no page with data the guest writes.
  uint32_t alloc_pages(uint32_t size, BlockKind kind, std::string what);
  enum class FreeResult { Ok, NotABlock, WrongKind, GuardBroken };
  FreeResult free(uint32_t addr, BlockKind kind);

  const Block* block(uint32_t addr) const;
  // The block that holds addr, or null.
  const Block* block_holding(uint32_t addr, uint32_t* start = nullptr) const;
  bool guard_intact(uint32_t addr) const;
  const std::map<uint32_t, Block>& blocks() const { return used_; }
  uint32_t bytes_in_use() const { return in_use_; }

 private:
  uint32_t place(uint32_t size, uint32_t align, BlockKind kind, std::string what);

  uint8_t* base_ = nullptr;
  std::map<uint32_t, Block> used_;
  std::map<uint32_t, uint32_t> free_;  // start -> size
  uint32_t in_use_ = 0;
};

// "0x0000ABCD": how the phone names addresses and numbers in its faults.
std::string hex(uint32_t value);

template <class T>
T* at(uint32_t addr) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(addr));
}

inline uint32_t addr_of(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
template <class R, class... A>
uint32_t addr_of(R (*fn)(A...)) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fn));
}

}  // namespace korvi
