#include "phone/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#ifdef KORVI_WEB
// The linker's first address of the module's static data.
extern "C" char __global_base;
#endif

namespace korvi {

std::string hex(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", value);
  return buf;
}

const char* block_kind_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::Heap: return "heap block";
    case BlockKind::WideString: return "wide string";
    case BlockKind::Firmware: return "firmware record";
    case BlockKind::Machine: return "block of the emulated CPU";
  }
  return "?";
}

namespace {

#ifdef KORVI_WEB
uint8_t* map_arena() {
  if (reinterpret_cast<uintptr_t>(&__global_base) < uintptr_t{kArenaBase} + kArenaSize) {
    std::fprintf(stderr, "phone: the module's data lies inside the arena (link it above 0x%08X)\n",
                 kArenaBase + kArenaSize);
    std::abort();
  }
  // The module's memory below its data is the arena's alone; fresh like a
  // new mapping, so that nothing of the previous phone is left in it.
  auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(kArenaBase));
  std::memset(p, 0, kArenaSize);
  return p;
}

void unmap_arena(uint8_t*) {}
#else
// Once mapped, the arena's addresses stay this process's: a phone that ends
// gives back its pages (the range is mapped again, empty and inaccessible)
// but not the range, so that nothing else the process maps between two
// phones (the emulator's buffers, the sanitizers' memory) can take it.
bool arena_reserved = false;
bool arena_in_use = false;

uint8_t* map_arena() {
  void* const want = reinterpret_cast<void*>(static_cast<uintptr_t>(kArenaBase));
  if (arena_in_use) {
    std::fprintf(stderr, "phone: the arena at 0x%08X belongs to another phone that is still alive\n", kArenaBase);
    std::abort();
  }
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (arena_reserved ? MAP_FIXED : MAP_FIXED_NOREPLACE);
  void* p = mmap(want, kArenaSize, PROT_READ | PROT_WRITE | PROT_EXEC, flags, -1, 0);
  if (p == MAP_FAILED || p != want) {
    std::fprintf(stderr, "phone: cannot map the arena at 0x%08X (something else of this process lies there)\n",
                 kArenaBase);
    std::abort();
  }
  arena_reserved = true;
  arena_in_use = true;
  return static_cast<uint8_t*>(p);
}

void unmap_arena(uint8_t* base) {
  if (mmap(base, kArenaSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED) {
    munmap(base, kArenaSize);
    arena_reserved = false;
  }
  arena_in_use = false;
}
#endif

}  // namespace

Arena::Arena() : base_(map_arena()) {
  freed_bits_.assign(kArenaSize / 8 / 64, 0);
  // The first page stays unused so that small numbers never look like blocks.
  free_[kArenaBase + 0x1000] = kArenaSize - 0x1000;
}

Arena::~Arena() { unmap_arena(base_); }

uint32_t Arena::alloc(uint32_t size, BlockKind kind, std::string what) { return place(size, 8, kind, what); }

uint32_t Arena::alloc_pages(uint32_t size, BlockKind kind, std::string what) {
  return place(size, kPageSize, kind, what);
}

uint32_t Arena::place(uint32_t size, uint32_t align, BlockKind kind, std::string& what) {
  if (size > kArenaSize - kGuard) return 0;
  // When there is no room, the quarantine gives back its oldest blocks first.
  for (;;) {
    if (uint32_t a = take(size, align, kind, what)) return a;
    if (quarantine_.empty()) return 0;
    evict_oldest();
  }
}

uint32_t Arena::take(uint32_t size, uint32_t align, BlockKind kind, std::string& what) {
  // Block and guard zone, rounded up to the alignment (so a page block ends on a page).
  const uint32_t need = ((size + 7u) & ~7u) + kGuard;
  const uint32_t span = (need + align - 1) & ~(align - 1);
  auto fits = [&](const std::pair<const uint32_t, uint32_t>& f) {
    const uint32_t lead = ((f.first + align - 1) & ~(align - 1)) - f.first;
    return lead <= f.second && f.second - lead >= span;
  };
  // Next fit for ordinary blocks: from where the last block ended, round to
  // the start. Freed blocks leave the quarantine in the order they were
  // made, so the free space stays in few stretches. Page blocks (the image,
  // the routine stubs) take the lowest place that has room.
  auto from = free_.begin();
  if (align == 8) {
    from = free_.lower_bound(cursor_);
    if (from != free_.begin() && std::prev(from)->first + std::prev(from)->second > cursor_) --from;
  }
  auto it = std::find_if(from, free_.end(), fits);
  if (it == free_.end()) {
    it = std::find_if(free_.begin(), from, fits);
    if (it == from) return 0;
  }
  const uint32_t from_addr = it->first, length = it->second;
  const uint32_t start = (from_addr + align - 1) & ~(align - 1);
  const uint32_t lead = start - from_addr;
  const uint32_t rest = length - lead - span;
  free_.erase(it);
  if (lead) free_[from_addr] = lead;
  if (rest) free_[start + span] = rest;
  if (align == 8) cursor_ = start + span;
  std::memset(at<uint8_t>(start), kFillByte, size);  // not zeroed: the caller must not rely on it
  std::memset(at<uint8_t>(start + size), kGuardByte, span - size);
  used_[start] = Block{size, span, kind, std::move(what)};
  in_use_ += size;
  return start;
}

bool Arena::guard_intact(uint32_t addr) const {
  auto it = used_.find(addr);
  if (it == used_.end()) return false;
  const uint8_t* g = at<uint8_t>(addr + it->second.size);
  for (uint32_t i = 0; i < it->second.span - it->second.size; ++i)
    if (g[i] != kGuardByte) return false;
  return true;
}

Arena::FreeResult Arena::free(uint32_t addr, BlockKind kind) {
  auto it = used_.find(addr);
  if (it == used_.end()) return FreeResult::NotABlock;
  if (it->second.kind != kind) return FreeResult::WrongKind;
  bool intact = guard_intact(addr);
  const uint32_t span = it->second.span;
  in_use_ -= it->second.size;
  std::memset(at<uint8_t>(addr), kFreedByte, span);  // freed memory reads as garbage
  quarantine_.push_back(FreedBlock{addr, std::move(it->second)});
  used_.erase(it);
  quarantine_bytes_ += span;
  mark_freed(addr, span, true);
  // Out of reuse until enough was freed after it, in blocks and in bytes.
  while (quarantine_.size() > kQuarantineBlocks &&
         quarantine_bytes_ - quarantine_.front().block.span >= kQuarantineBytes)
    evict_oldest();
  return intact ? FreeResult::Ok : FreeResult::GuardBroken;
}

void Arena::evict_oldest() {
  const uint32_t addr = quarantine_.front().start, span = quarantine_.front().block.span;
  quarantine_.pop_front();
  quarantine_bytes_ -= span;
  mark_freed(addr, span, false);
  release(addr, span);
}

void Arena::mark_freed(uint32_t start, uint32_t len, bool freed) {
  uint32_t g = (start - kArenaBase) >> 3;
  const uint32_t end = g + (len >> 3);
  while (g < end) {
    // The bits of this granule and the following ones in the same word.
    const uint32_t n = std::min(64 - (g & 63), end - g);
    const uint64_t bits = (n == 64 ? ~uint64_t{0} : ((uint64_t{1} << n) - 1)) << (g & 63);
    freed_bits_[g >> 6] = freed ? freed_bits_[g >> 6] | bits : freed_bits_[g >> 6] & ~bits;
    g += n;
  }
}

// Back to the free space, merged with its neighbours.
void Arena::release(uint32_t addr, uint32_t len) {
  auto next = free_.lower_bound(addr);
  uint32_t start = addr;
  if (next != free_.end() && next->first == addr + len) {
    len += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      len += prev->second;
      free_.erase(prev);
    }
  }
  free_[start] = len;
}

const FreedBlock* Arena::quarantined(uint32_t addr) const {
  if (!in_quarantine(addr)) return nullptr;
  for (const FreedBlock& f : quarantine_)
    if (addr - f.start < f.block.span) return &f;
  return nullptr;
}

const Block* Arena::block(uint32_t addr) const {
  auto it = used_.find(addr);
  return it == used_.end() ? nullptr : &it->second;
}

const Block* Arena::block_holding(uint32_t addr, uint32_t* start) const {
  auto it = used_.upper_bound(addr);
  if (it == used_.begin()) return nullptr;
  --it;
  if (addr - it->first >= it->second.size) return nullptr;
  if (start) *start = it->first;
  return &it->second;
}

}  // namespace korvi
