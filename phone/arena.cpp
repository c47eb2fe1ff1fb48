#include "phone/arena.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
uint8_t* map_arena() {
  void* p = mmap(reinterpret_cast<void*>(static_cast<uintptr_t>(kArenaBase)), kArenaSize,
                 PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                 -1, 0);
  if (p == MAP_FAILED || p != reinterpret_cast<void*>(static_cast<uintptr_t>(kArenaBase))) {
    std::fprintf(stderr, "phone: cannot map the arena at 0x%08X (is another phone alive?)\n",
                 kArenaBase);
    std::abort();
  }
  return static_cast<uint8_t*>(p);
}

void unmap_arena(uint8_t* base) { munmap(base, kArenaSize); }
#endif

}  // namespace

Arena::Arena() : base_(map_arena()) {
  // The first page stays unused so that small numbers never look like blocks.
  free_[kArenaBase + 0x1000] = kArenaSize - 0x1000;
}

Arena::~Arena() { unmap_arena(base_); }

uint32_t Arena::alloc(uint32_t size, BlockKind kind, std::string what) {
  return place(size, 8, kind, std::move(what));
}

uint32_t Arena::alloc_pages(uint32_t size, BlockKind kind, std::string what) {
  return place(size, kPageSize, kind, std::move(what));
}

uint32_t Arena::place(uint32_t size, uint32_t align, BlockKind kind, std::string what) {
  if (size > kArenaSize - kGuard) return 0;
  // Block and guard zone, rounded up to the alignment (so a page block ends on a page).
  const uint32_t need = ((size + 7u) & ~7u) + kGuard;
  const uint32_t span = (need + align - 1) & ~(align - 1);
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    const uint32_t from = it->first, length = it->second;
    const uint32_t start = (from + align - 1) & ~(align - 1);
    const uint32_t lead = start - from;
    if (lead > length || length - lead < span) continue;
    const uint32_t rest = length - lead - span;
    free_.erase(it);
    if (lead) free_[from] = lead;
    if (rest) free_[start + span] = rest;
    std::memset(at<uint8_t>(start), 0xA5, size);  // not zeroed: the caller must not rely on it
    std::memset(at<uint8_t>(start + size), kGuardByte, span - size);
    used_[start] = Block{size, span, kind, std::move(what)};
    in_use_ += size;
    return start;
  }
  return 0;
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
  uint32_t need = it->second.span;
  in_use_ -= it->second.size;
  used_.erase(it);
  std::memset(at<uint8_t>(addr), 0xDD, need);  // freed memory reads as garbage
  // Insert and merge with neighbours.
  auto next = free_.lower_bound(addr);
  uint32_t start = addr, len = need;
  if (next != free_.end() && next->first == addr + need) {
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
  return intact ? FreeResult::Ok : FreeResult::GuardBroken;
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
