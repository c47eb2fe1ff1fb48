// The arena: one block of memory at a fixed address holding every record the
// image can see. Addresses repeat from run to run, and the emulated CPU maps
// the same memory at the same guest addresses.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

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
  Machine,     // the emulated CPU's own (its stack, its routine stubs): never a buffer of a service
};

const char* block_kind_name(BlockKind kind);

struct Block {
  uint32_t size = 0;
  uint32_t span = 0;  // bytes it takes in the arena: size, padding and guard zone
  BlockKind kind = BlockKind::Firmware;
  std::string what;
};

// A block that was freed and is kept out of reuse: where it was and what.
struct FreedBlock {
  uint32_t start = 0;
  Block block;
};

// Next-fit allocator over the arena (the first free stretch that holds the
// block from where the last one ended; page blocks at the lowest address
// that has room), deterministic, 8-byte aligned, with a guard zone after
// every block that is checked when the block is freed.
//
// A new block is filled with kFillByte, never zeroed, so that nothing can
// rely on memory it did not set. A freed block is filled with kFreedByte
// and kept in quarantine, out of reuse, first in, first out, for as long as
// fewer than kQuarantineBlocks blocks or fewer than kQuarantineBytes bytes
// were freed after it; a stale pointer into it then finds the block still
// freed (in_quarantine), not someone else's new block. Only when the arena
// has no room otherwise does it take the oldest blocks back early.
class Arena {
 public:
  static constexpr uint32_t kGuard = 8;
  static constexpr uint8_t kGuardByte = 0xFD;
  static constexpr uint32_t kPageSize = 0x1000;  // the emulated CPU's page
  static constexpr uint8_t kFillByte = 0xA5;
  static constexpr uint32_t kFillWord = 0xA5A5A5A5;
  static constexpr uint8_t kFreedByte = 0xDD;
  static constexpr uint32_t kQuarantineBlocks = 64;
  static constexpr uint32_t kQuarantineBytes = 256u << 10;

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
  // CPU, which must share no page with data the guest writes. At the lowest
  // address that has room, where the loader places an image.
  uint32_t alloc_pages(uint32_t size, BlockKind kind, std::string what);
  enum class FreeResult { Ok, NotABlock, WrongKind, GuardBroken };
  FreeResult free(uint32_t addr, BlockKind kind);

  const Block* block(uint32_t addr) const;
  // The block that holds addr, or null.
  const Block* block_holding(uint32_t addr, uint32_t* start = nullptr) const;
  bool guard_intact(uint32_t addr) const;
  const std::map<uint32_t, Block>& blocks() const { return used_; }
  uint32_t bytes_in_use() const { return in_use_; }

  // Whether addr lies in a block of the quarantine (one bit per 8 bytes:
  // cheap enough for every guest memory access).
  bool in_quarantine(uint32_t addr) const {
    const uint32_t granule = (addr - kArenaBase) >> 3;
    return addr - kArenaBase < kArenaSize && (freed_bits_[granule >> 6] >> (granule & 63)) & 1;
  }
  // The quarantined block that holds addr, or null.
  const FreedBlock* quarantined(uint32_t addr) const;
  size_t quarantine_blocks() const { return quarantine_.size(); }
  uint32_t quarantine_bytes() const { return quarantine_bytes_; }

 private:
  uint32_t place(uint32_t size, uint32_t align, BlockKind kind, std::string& what);
  uint32_t take(uint32_t size, uint32_t align, BlockKind kind, std::string& what);
  void release(uint32_t start, uint32_t len);
  void mark_freed(uint32_t start, uint32_t len, bool freed);
  void evict_oldest();

  uint8_t* base_ = nullptr;
  std::map<uint32_t, Block> used_;
  std::map<uint32_t, uint32_t> free_;  // start -> size
  uint32_t in_use_ = 0;
  uint32_t cursor_ = 0;  // where the last block ended
  // The quarantine, oldest first. Found by address only to name a fault
  // (in_quarantine is the quick test), so a scan will do.
  std::deque<FreedBlock> quarantine_;
  uint32_t quarantine_bytes_ = 0;
  std::vector<uint64_t> freed_bits_;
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
