// The emulated ARM926 (Unicorn, ARM state) over the phone's arena.
//
// Guest address == host address: the arena is mapped into the guest where it
// lies in the phone, so records pass between phone and image as they are.
// `svc #N` is the firmware service N; `svc #(0xF00000 + i)` in the stub of
// routine i runs the phone routine i. Every call runs until the guest returns
// to the return trap, the ARM926's wait for interrupt, which halts the CPU and
// so ends the run (no interrupt ever comes). A call made while another is running (image -> service
// -> phone -> image handler) is a nested run of the same Unicorn engine from
// inside the interrupted run's svc hook: the interrupted call's registers are
// saved before and restored after, and its frame stays on the one guest
// stack, the nested frame below it.
//
// Code and data never share a page: the routine stubs and the image each
// lie in page blocks of the arena (blocks that have their pages to
// themselves), the image's code segment on pages apart from its writable
// segment (checked when the image is read). The guest sees code pages as
// readable and executable, every other page of the arena as readable and
// writable: a write into code or a jump into data is a guest fault.
// (Unicorn 2.0.1 crashes sooner or later when the guest keeps writing to a
// page it also runs code from.)
#include "emu/arm_cpu.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "emu/coverage.h"
#include "emu/elf_image.h"
#include "phone/phone.h"

namespace korvi {

namespace {

constexpr unsigned kRoutines = 256;
constexpr uint32_t kRoutineSvc = 0xF00000;  // svc numbers of the routine stubs
constexpr uint32_t kStubSize = 8;           // svc; bx lr
constexpr uint32_t kStackSize = 256u << 10;
constexpr uint32_t kStackGuard = 256;  // lowest bytes of the stack, checked after every call
constexpr uint8_t kStackGuardByte = 0x5A;
constexpr uint32_t kNestGap = 64;  // between an interrupted call's sp and the next frame
constexpr unsigned kMaxArgs = 16;
constexpr unsigned kMaxDepth = 16;
// The arena is mapped in pieces: setting the permissions of a few pages
// splits the piece that holds them, which in Unicorn 2.0.1 costs time in
// proportion to the piece (one piece of 32 MiB doubled the time of tests
// that boot many phones), while every piece costs a little of its own.
constexpr uint32_t kMapChunk = 4u << 20;
static_assert(kArenaSize % kMapChunk == 0);

constexpr uint32_t kInsnSvc = 0x0F000000;    // bits 27-24 of svc
constexpr uint32_t kInsnBxLr = 0xE12FFF1E;
constexpr uint32_t kInsnWfi = 0xEE070F90;  // mcr p15, 0, r0, c7, c0, 4: wait for interrupt
constexpr uint32_t kCpsrThumb = 1u << 5;

// Exception numbers Unicorn reports to interrupt hooks (QEMU's EXCP_*).
enum : uint32_t { kExcpUdef = 1, kExcpSwi = 2, kExcpPrefetchAbort = 3, kExcpDataAbort = 4, kExcpBkpt = 7 };

// The callee-saved registers r4-r11 get these values at every call and must
// hold them again when the call returns.
uint32_t saved_pattern(unsigned level, unsigned reg) { return 0xA5A50000u | (level << 8) | reg; }

const int kArgRegs[4] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3};
// What a call sets, and reads back when it returns: r0-r12, sp, lr.
constexpr unsigned kEntryRegs = 15;
const int kEntryRegList[kEntryRegs] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                       UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                       UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
class ArmCpuImpl final : public ArmCpu {
 public:
  explicit ArmCpuImpl(Phone& phone) : phone_(phone) {
    Arena& arena = phone_.arena();
    stubs_ = arena.alloc_pages(kRoutines * kStubSize + 4, BlockKind::Machine, "ARM routine stubs and return trap");
    stack_ = arena.alloc(kStackSize, BlockKind::Machine, "ARM stack");
    if (!stubs_ || !stack_) {
      std::fprintf(stderr, "phone: no room in the arena for the ARM CPU\n");
      std::abort();
    }
    for (unsigned i = 0; i < kRoutines; ++i) {
      at<uint32_t>(stubs_ + i * kStubSize)[0] = 0xEF000000u | (kRoutineSvc + i);
      at<uint32_t>(stubs_ + i * kStubSize)[1] = kInsnBxLr;
    }
    // Calls return here: the CPU halts, which ends the run with the pc
    // after the trap.
    trap_ = stubs_ + kRoutines * kStubSize;
    *at<uint32_t>(trap_) = kInsnWfi;
    std::memset(at<uint8_t>(stack_), 0, kStackSize);
    std::memset(at<uint8_t>(stack_), kStackGuardByte, kStackGuard);
    open_engine();
    set_code(stubs_, kRoutines * kStubSize + 4, true);
  }

  ~ArmCpuImpl() override {
    unload();
    for (uc_context* c : saved_) uc_context_free(c);
    uc_close(uc_);
    phone_.arena().free(stack_, BlockKind::Machine);
    phone_.arena().free(stubs_, BlockKind::Machine);
  }

  const char* name() const override { return "arm"; }

  bool load(const std::string& path, LoadedImage* out, std::string* error) override {
    unload();
    emu::ElfImage image;
    if (!emu::read_elf_image(path, kArenaSize, &image, error)) return false;
    uint32_t size = static_cast<uint32_t>(image.bytes.size());
    uint32_t block = phone_.arena().alloc_pages(size, BlockKind::Heap, "the image");
    if (!block) {
      *error = "no room in the arena for an image of " + std::to_string(size) + " bytes";
      return false;
    }
    for (const emu::ElfCode& c : image.code) {
      std::string other = page_sharer(block + c.offset, c.size, block);
      if (!other.empty()) {
        phone_.arena().free(block, BlockKind::Heap);
        *error = "the image's code at " + hex(block + c.offset) + " would share a page with " + other;
        return false;
      }
    }
    std::memcpy(at<uint8_t>(block), image.bytes.data(), size);
    emu::relocate_elf_image(image, at<uint8_t>(block), block);
    symbols_.clear();
    for (auto& [name, offset] : image.symbols) symbols_[name] = block + offset;
    objects_ = std::move(image.objects);
    place_image_objects(&objects_, block);
    begin_ = block;
    size_ = size;
    freed_ = false;
    broken_.clear();
    image_instructions_ = 0;
    if (coverage_) coverage_->image_loaded(image, block);
    code_.clear();
    for (const emu::ElfCode& c : image.code) {
      code_.push_back({block + c.offset, c.size});
      set_code(block + c.offset, c.size, true);
    }
    // Code once translated at these addresses (an earlier image) is stale:
    // Unicorn does not see writes made through the host mapping.
    // (uc_ctl_flush_tlb drops all translated code; uc_ctl_remove_cache does
    // not, in Unicorn 2.0.1. The flush clears the whole code buffer, so it is
    // done only when needed.)
    if (ran_from_ < block + size && ran_to_ > block) {
      uc_ctl_flush_tlb(uc_);
      ran_from_ = 0xFFFFFFFF;
      ran_to_ = 0;
    }
    out->begin = begin_;
    out->size = size_;
    return true;
  }

  uint32_t symbol(const std::string& name) const override {
    if (!begin_ || freed_) return 0;
    auto it = symbols_.find(name);
    return it == symbols_.end() ? 0 : it->second;
  }

  // From now on the image's pages are data, and every block of code that
  // reaches into the freed image is a fault before it runs.
  void image_freed() override {
    if (!begin_) return;
    freed_ = true;
    drop_image_code();
  }

  void unload() override {
    if (!begin_) return;
    // An image that never freed itself goes with the loader's own copy.
    if (!freed_) {
      drop_image_code();
      phone_.arena().free(begin_, BlockKind::Heap);
    }
    begin_ = size_ = 0;
    freed_ = false;
    broken_.clear();
    symbols_.clear();
    objects_.clear();
  }

  const std::vector<ImageObject>& objects() const override { return objects_; }

  bool live_stack(uint32_t* low, uint32_t* high) const override {
    if (!service_sp_) return false;
    *low = service_sp_;
    *high = stack_ + kStackSize;
    return *low < *high;
  }

  void add_code(uint32_t addr, uint32_t size) override { set_code(addr, size, true); }

  uint32_t call(uint32_t addr, const uint32_t* args, unsigned count) override {
    if (count > kMaxArgs) {
      phone_.fault("a call with " + std::to_string(count) + " arguments (at most " + std::to_string(kMaxArgs) + ")");
      return 0;
    }
    if (depth_ >= kMaxDepth) {
      phone_.fault("calls into the image nested more than " + std::to_string(kMaxDepth) + " deep");
      return 0;
    }
    if (!broken_.empty() && in_live_image(addr)) {
      phone_.fault(broken_ + " (in an earlier call: the image is not run again)");
      return 0;
    }
    const unsigned level = depth_;
    uint32_t sp = stack_ + kStackSize;
    if (level == 0) {
      steps_ = image_steps_ = 0;
      aborting_ = false;
    } else {
      sp = (reg(UC_ARM_REG_SP) - kNestGap) & ~7u;
    }
    const unsigned extra = count > 4 ? count - 4 : 0;
    sp = (sp - extra * 4) & ~7u;
    if (sp < stack_ + kStackGuard + 1024 || sp > stack_ + kStackSize) {
      phone_.fault("the guest stack is exhausted (sp " + hex(sp) + ")");
      return 0;
    }
    // The interrupted call's registers, back when this one is done.
    if (level > 0) {
      while (saved_.size() < level) {
        uc_context* c = nullptr;
        if (uc_context_alloc(uc_, &c) != UC_ERR_OK) {
          std::fprintf(stderr, "phone: cannot save the ARM926's registers\n");
          std::abort();
        }
        saved_.push_back(c);
      }
      uc_context_save(uc_, saved_[level - 1]);
    }
    for (unsigned i = 0; i < extra; ++i) *at<uint32_t>(sp + 4 * i) = args[4 + i];
    // r0-r3 the arguments, r4-r11 the pattern, r12 0, sp, lr the trap: one
    // batch (a register write of Unicorn costs about as much as a short run).
    uint32_t values[kEntryRegs];
    for (unsigned i = 0; i < 4; ++i) values[i] = i < count ? args[i] : 0;
    for (unsigned i = 0; i < 8; ++i) values[4 + i] = saved_pattern(level, i + 4);
    values[12] = 0;
    values[13] = sp;
    values[14] = trap_;
    write_regs(kEntryRegList, values, kEntryRegs);

    faulted_.push_back(false);
    ++depth_;
    uc_err err = uc_emu_start(uc_, addr, 0, 0, 0);  // no `until`: see open_engine
    --depth_;
    if (undo_.size) {
      std::memcpy(at<uint8_t>(undo_.addr), undo_.bytes, std::min<uint32_t>(undo_.size, sizeof undo_.bytes));
      undo_.size = 0;
    }
    const bool faulted = faulted_.back();
    faulted_.pop_back();

    uint32_t result = 0;
    if (!faulted && !aborting_) {
      uint32_t pc = reg(UC_ARM_REG_PC);
      if (err != UC_ERR_OK) {
        phone_.fault(std::string("guest stopped: ") + uc_strerror(err) + " at pc " + hex(pc));
      } else if (pc != trap_ + 4) {
        phone_.fault("guest stopped at pc " + hex(pc) + " without returning");
      } else {
        uint32_t regs[kEntryRegs];
        read_regs(kEntryRegList, regs, kEntryRegs);
        result = regs[0];
        check_return(regs, level, addr, sp);
      }
    }
    if (level > 0) {
      uc_context_restore(uc_, saved_[level - 1]);
    } else {
      check_stack_guard();
      aborting_ = false;
    }
    return result;
  }

  uint32_t routine_address(unsigned index) override {
    if (index >= kRoutines) {
      phone_.fault("too many firmware routines");
      return 0;
    }
    return stubs_ + index * kStubSize;
  }

  int routine_index(uint32_t addr) const override {
    if (addr < stubs_ || addr >= stubs_ + kRoutines * kStubSize || (addr - stubs_) % kStubSize) return -1;
    return static_cast<int>((addr - stubs_) / kStubSize);
  }

  uint64_t image_instructions() const override { return image_instructions_; }
  uint64_t instructions() const override { return instructions_; }
  uint32_t stack_base() const override { return stack_; }
  uint32_t stack_size() const override { return kStackSize; }

 private:
  uint32_t reg(int r) const {
    uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
  }
  void set_reg(int r, uint32_t v) { uc_reg_write(uc_, r, &v); }
  void write_regs(const int* regs, uint32_t* values, unsigned n) {
    void* p[kEntryRegs];
    for (unsigned i = 0; i < n; ++i) p[i] = &values[i];
    uc_reg_write_batch(uc_, const_cast<int*>(regs), p, static_cast<int>(n));
  }
  void read_regs(const int* regs, uint32_t* values, unsigned n) const {
    void* p[kEntryRegs];
    for (unsigned i = 0; i < n; ++i) p[i] = &values[i];
    uc_reg_read_batch(uc_, const_cast<int*>(regs), p, static_cast<int>(n));
  }

  void open_engine() {
    uc_err err = uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_);
    if (err == UC_ERR_OK) err = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926);
    // Runs end at the return trap, not at an `until` address: Unicorn 2.0.1
    // drops the code translated at `until` after every run, so that each call
    // would translate its return again (a few microseconds a call). With
    // exits enabled and none set, `until` is ignored and no run ends but by
    // the trap, a fault or the step budget.
    if (err == UC_ERR_OK) err = uc_ctl_exits_enable(uc_);
    for (uint32_t off = 0; err == UC_ERR_OK && off < kArenaSize; off += kMapChunk)
      err = uc_mem_map_ptr(uc_, kArenaBase + off, kMapChunk, UC_PROT_READ | UC_PROT_WRITE, phone_.arena().base() + off);
    uc_hook h;
    if (err == UC_ERR_OK) err = uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&on_interrupt), this, 1, 0);
    if (err == UC_ERR_OK) err = uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&on_block), this, 1, 0);
    if (err == UC_ERR_OK)
      err = uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&on_unmapped), this, 1, 0);
    if (err == UC_ERR_OK)
      err = uc_hook_add(uc_, &h, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&on_protected), this, 1, 0);
    if (err == UC_ERR_OK)
      err = uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&on_invalid), this, 1, 0);
    // Every load and store of the guest: alignment and the quarantine.
    if (err == UC_ERR_OK)
      err = uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&on_access), this,
                        kArenaBase, kArenaBase + kArenaSize - 1);
    // A code hook, empty, so that Unicorn keeps the pc exact for every
    // instruction and a memory fault names the instruction, not its block.
    if (err == UC_ERR_OK)
      err = uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, kArenaBase,
                        kArenaBase + kArenaSize - 1);
    if (err == UC_ERR_OK && coverage_ && !coverage_->attach(uc_, kArenaBase, kArenaBase + kArenaSize - 1))
      err = UC_ERR_HOOK;
    if (err != UC_ERR_OK) {
      std::fprintf(stderr, "phone: cannot set up the ARM926: %s\n", uc_strerror(err));
      std::abort();
    }
  }

  // Ends the innermost running call with a fault; the calls it interrupted go on.
  void guest_fault(const std::string& what, uint32_t pc) {
    phone_.fault("guest " + what + " at pc " + hex(pc));
    if (!faulted_.empty()) faulted_.back() = true;
    uc_emu_stop(uc_);
  }

  // A call that returned must leave the stack pointer and r4-r11 as it found
  // them. `regs` holds them as read after the call (kEntryRegList's order).
  void check_return(const uint32_t* regs, unsigned level, uint32_t addr, uint32_t sp) {
    if (regs[13] != sp)
      phone_.fault("the call of " + hex(addr) + " returned with sp " + hex(regs[13]) + " instead of " + hex(sp));
    for (unsigned i = 0; i < 8; ++i)
      if (regs[4 + i] != saved_pattern(level, i + 4))
        phone_.fault("the call of " + hex(addr) + " returned with r" + std::to_string(i + 4) + " changed");
  }

  // After every top-level call (word by word: it runs as often as calls do).
  void check_stack_guard() {
    constexpr uint32_t kGuardWord = kStackGuardByte * 0x01010101u;
    const uint32_t* g = at<uint32_t>(stack_);
    for (uint32_t i = 0; i < kStackGuard / 4; ++i) {
      if (g[i] != kGuardWord) {
        phone_.fault("the guest stack overflowed (its lowest bytes at " + hex(stack_) + " were written)");
        std::memset(at<uint8_t>(stack_), kStackGuardByte, kStackGuard);
        return;
      }
    }
  }

  bool in_live_image(uint32_t addr) const { return begin_ && !freed_ && addr - begin_ < size_; }

  // The whole pages of [addr, addr + size): code (readable, executable) or
  // data (readable, writable). Only page blocks of the arena are made code,
  // so no other block shares their pages.
  void set_code(uint32_t addr, uint32_t size, bool code) {
    const uint32_t from = addr & ~(Arena::kPageSize - 1);
    const uint32_t to = (addr + size + Arena::kPageSize - 1) & ~(Arena::kPageSize - 1);
    const uint32_t perms = code ? UC_PROT_READ | UC_PROT_EXEC : UC_PROT_READ | UC_PROT_WRITE;
    uc_err err = uc_mem_protect(uc_, from, to - from, perms);
    if (err != UC_ERR_OK) {
      std::fprintf(stderr, "phone: cannot set the ARM926's pages at %s: %s\n", hex(from).c_str(), uc_strerror(err));
      std::abort();
    }
  }

  // A block of the arena other than `owner` on the pages of [addr, addr +
  // size), named, or empty when there is none.
  std::string page_sharer(uint32_t addr, uint32_t size, uint32_t owner) const {
    const uint32_t from = addr & ~(Arena::kPageSize - 1);
    const uint32_t to = (addr + size + Arena::kPageSize - 1) & ~(Arena::kPageSize - 1);
    const auto& blocks = phone_.arena().blocks();
    auto it = blocks.upper_bound(from);
    if (it != blocks.begin()) --it;
    for (; it != blocks.end() && it->first < to; ++it)
      if (it->first != owner && it->first + it->second.span > from)
        return it->second.what + " at " + hex(it->first);
    return "";
  }

  // The image's code pages go back to the heap as data.
  void drop_image_code() {
    if (coverage_) coverage_->image_gone();
    for (const auto& [addr, size] : code_) set_code(addr, size, false);
    code_.clear();
  }

  // ---- hooks

  static void on_interrupt(uc_engine*, uint32_t intno, void* user) {
    ArmCpuImpl& cpu = *static_cast<ArmCpuImpl*>(user);
    uint32_t pc = cpu.reg(UC_ARM_REG_PC);
    switch (intno) {
      case kExcpSwi: cpu.service(pc - 4); return;
      case kExcpUdef: cpu.guest_fault("undefined instruction", pc); return;
      case kExcpBkpt: cpu.guest_fault("breakpoint", pc); return;
      case kExcpPrefetchAbort: cpu.guest_fault("prefetch abort", pc); return;
      case kExcpDataAbort: cpu.guest_fault("data abort", pc); return;
    }
    cpu.guest_fault("exception " + std::to_string(intno), pc);
  }

  static bool on_invalid(uc_engine*, void* user) {
    ArmCpuImpl& cpu = *static_cast<ArmCpuImpl*>(user);
    cpu.guest_fault("undefined instruction", cpu.reg(UC_ARM_REG_PC));
    return false;
  }

  static bool on_unmapped(uc_engine*, uc_mem_type type, uint64_t addr, int size, int64_t, void* user) {
    ArmCpuImpl& cpu = *static_cast<ArmCpuImpl*>(user);
    const char* what = type == UC_MEM_WRITE_UNMAPPED  ? "write"
                       : type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch"
                                                       : "read";
    cpu.guest_fault(std::string(what) + " of " + std::to_string(size) + " bytes at " +
                        hex(static_cast<uint32_t>(addr)) + ", outside the arena,",
                    cpu.reg(UC_ARM_REG_PC));
    return false;
  }

  // A write into a code page, or code run from a data page.
  static bool on_protected(uc_engine*, uc_mem_type type, uint64_t addr64, int size, int64_t, void* user) {
    ArmCpuImpl& cpu = *static_cast<ArmCpuImpl*>(user);
    const uint32_t addr = static_cast<uint32_t>(addr64);
    const uint32_t pc = cpu.reg(UC_ARM_REG_PC);
    if (type == UC_MEM_FETCH_PROT && cpu.freed_ && addr - cpu.begin_ < cpu.size_) {
      cpu.guest_fault("execution inside the freed image", addr);
    } else if (type == UC_MEM_FETCH_PROT) {
      cpu.guest_fault("instruction fetch at " + hex(addr) + ", which is not code,", pc);
    } else {
      cpu.guest_fault(std::string(type == UC_MEM_WRITE_PROT ? "write" : "read") + " of " + std::to_string(size) +
                          " bytes at " + hex(addr) + ", which is code,",
                      pc);
    }
    return false;
  }

  // A load or store of the guest, before it is made. The ARM926 faults on
  // an unaligned word or halfword (ARMv5 would rotate the word loaded; no
  // correct image relies on that, and Unicorn ignores SCTLR.A), and the
  // phone on any access inside a freed block. Either ends the call at once:
  // the pc moves to the return trap before the access is made.
  static void on_access(uc_engine* uc, uc_mem_type type, uint64_t addr64, int size, int64_t, void* user) {
    ArmCpuImpl& cpu = *static_cast<ArmCpuImpl*>(user);
    const uint32_t addr = static_cast<uint32_t>(addr64);
    const bool unaligned = (size == 2 || size == 4) && (addr & static_cast<uint32_t>(size - 1));
    if (!unaligned && !cpu.phone_.arena().in_quarantine(addr)) return;
    const std::string access = std::to_string(size) + "-byte " + (type == UC_MEM_WRITE ? "write" : "read");
    const uint32_t pc = cpu.reg(UC_ARM_REG_PC);
    if (unaligned) {
      cpu.guest_fault("unaligned " + access + " at " + hex(addr), pc);
    } else {
      const FreedBlock* f = cpu.phone_.arena().quarantined(addr);
      cpu.guest_fault(access + " at " + hex(addr) + " inside a freed " +
                          (f ? std::string(block_kind_name(f->block.kind)) + " (" + f->block.what + ", " +
                                   std::to_string(f->block.size) + " bytes at " + hex(f->start) + ")"
                             : std::string("block")) + ",",
                      pc);
    }
    // Unicorn makes the store once the hook returns, then stops: what it
    // overwrote is put back when the run has ended.
    if (type == UC_MEM_WRITE) {
      cpu.undo_.addr = addr;
      cpu.undo_.size = static_cast<uint32_t>(size);
      std::memcpy(cpu.undo_.bytes, at<uint8_t>(addr), std::min<uint32_t>(size, sizeof cpu.undo_.bytes));
    }
    cpu.set_reg(UC_ARM_REG_PC, cpu.trap_);
    (void)uc;
  }

  static void on_code(uc_engine*, uint64_t, uint32_t, void*) {}

  // At the start of every block of translated code, before it runs (a stop
  // requested here keeps the block from running).
  static void on_block(uc_engine* uc, uint64_t addr64, uint32_t size, void* user) {
    ArmCpuImpl& cpu = *static_cast<ArmCpuImpl*>(user);
    const uint32_t addr = static_cast<uint32_t>(addr64);
    if (addr == cpu.trap_) return;  // a call returning: no instruction of the guest's
    cpu.ran_from_ = std::min(cpu.ran_from_, addr);
    cpu.ran_to_ = std::max(cpu.ran_to_, addr + size);
    if (cpu.freed_ && addr < cpu.begin_ + cpu.size_ && addr + size > cpu.begin_) {
      cpu.guest_fault("execution inside the freed image", std::max(addr, cpu.begin_));
      return;
    }
    const uint64_t n = size / 4;  // the image is ARM code: 4 bytes an instruction
    cpu.instructions_ += n;
    cpu.steps_ += n;
    if (cpu.in_live_image(addr)) {
      cpu.image_instructions_ += n;
      cpu.image_steps_ += n;
    }
    if (cpu.steps_ > kStepBudget && !cpu.aborting_) {
      cpu.aborting_ = true;
      const std::string what =
          "guest step budget of " + std::to_string(kStepBudget) + " instructions exceeded at pc " + hex(addr);
      cpu.phone_.fault(what);
      // An image that ran away once (most of the budget went on its own
      // code) is taken to do it again: every later call into it fails at
      // once with this fault.
      if (cpu.begin_ && !cpu.freed_ && cpu.image_steps_ > kStepBudget / 2) cpu.broken_ = what;
    }
    if (cpu.aborting_) uc_emu_stop(uc);
  }

  // svc at `pc`: a firmware service, or the phone routine of a stub.
  void service(uint32_t pc) {
    if (reg(UC_ARM_REG_CPSR) & kCpsrThumb) {
      guest_fault("svc in Thumb state (services are called from ARM code)", pc);
      return;
    }
    const uint32_t insn = *at<uint32_t>(pc);
    if ((insn & kInsnSvc) != kInsnSvc) {
      guest_fault("supervisor call by an instruction that is not svc (" + hex(insn) + ")", pc);
      return;
    }
    const uint32_t number = insn & 0x00FFFFFF;
    uint32_t args[kMaxArgs] = {};
    for (unsigned i = 0; i < 4; ++i) args[i] = reg(kArgRegs[i]);
    uint32_t result = 0;
    if (number >= kRoutineSvc) {
      const unsigned index = number - kRoutineSvc;
      if (index >= kRoutines || pc != stubs_ + index * kStubSize) {
        guest_fault("svc " + hex(number) + " outside the firmware's routine stubs", pc);
        return;
      }
      result = phone_.run_routine(index, args);
    } else {
      const ServiceInfo* info = service_info(number);
      const unsigned count = info ? info->count : 0;
      const uint32_t sp = reg(UC_ARM_REG_SP);
      if (count > kMaxArgs || (count > 4 && !phone_.arena().contains(sp, (count - 4) * 4))) {
        guest_fault("svc " + hex(number) + " with its stack arguments outside the arena", pc);
        return;
      }
      if (count > 4 && sp % 4 != 0) {
        guest_fault("svc " + hex(number) + " with its stack arguments at " + hex(sp) + ", off a word boundary", pc);
        return;
      }
      for (unsigned i = 4; i < count; ++i) args[i] = *at<uint32_t>(sp + 4 * (i - 4));
      const uint32_t outer = service_sp_;
      service_sp_ = sp;
      result = phone_.call_service(number, args, count);
      service_sp_ = outer;
    }
    if (aborting_) {
      uc_emu_stop(uc_);
      return;
    }
    set_reg(UC_ARM_REG_R0, result);
  }

  Phone& phone_;
  std::unique_ptr<emu::CpuCoverage> coverage_{emu::CpuCoverage::from_environment()};  // null: not asked for
  uc_engine* uc_ = nullptr;
  unsigned depth_ = 0;               // calls running now
  std::vector<bool> faulted_;        // per running call: it met a guest fault
  std::vector<uc_context*> saved_;   // registers of the calls interrupted, by level
  // Addresses of all code run since the last flush (so translated code exists for).
  uint32_t ran_from_ = 0xFFFFFFFF, ran_to_ = 0;
  uint32_t stubs_ = 0, trap_ = 0, stack_ = 0;

  uint32_t begin_ = 0, size_ = 0;  // the image block
  bool freed_ = false;
  std::vector<std::pair<uint32_t, uint32_t>> code_;  // the image's code: address, size
  std::string broken_;  // the step-budget fault that marked the image broken, or empty
  std::map<std::string, uint32_t> symbols_;
  std::vector<ImageObject> objects_;
  uint32_t service_sp_ = 0;  // sp of the image at the service call running now, 0 when none
  struct {
    uint32_t addr = 0, size = 0;
    uint8_t bytes[8] = {};
  } undo_;  // the bytes a faulting store overwrites, put back after the run

  uint64_t instructions_ = 0, image_instructions_ = 0;
  uint64_t steps_ = 0;     // in the current top-level call
  uint64_t image_steps_ = 0;  // of those, in the image
  bool aborting_ = false;  // the step budget ran out: every level stops
};

}  // namespace

std::unique_ptr<Cpu> make_arm_cpu(Phone& phone) { return std::make_unique<ArmCpuImpl>(phone); }

ArmCpu* arm_cpu(Cpu& cpu) { return dynamic_cast<ArmCpu*>(&cpu); }

}  // namespace korvi
