// The host image: a 32-bit shared object run natively. Each load opens a
// fresh copy (a new file, so the dynamic loader maps it anew with all static
// data at its initial values). Freeing the image makes its code unreadable,
// so an instruction run after that crashes at once instead of passing. Every
// call into the image runs under the watchdog (phone/watchdog.h): a handler
// that does not return in time ends the run, named.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "phone/cpu.h"
#include "phone/image_file.h"
#include "phone/phone.h"
#include "phone/watchdog.h"

namespace korvi {
namespace {
// The frame of the innermost service call the host image is making on this
// thread: the image's locals lie above it, up to the top of the stack.
thread_local uint32_t t_service_frame = 0;

uint32_t thread_stack_top() {
  thread_local uint32_t top = [] {
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0u;
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(addr) + size);
  }();
  return top;
}
}  // namespace
}  // namespace korvi

extern "C" uint32_t korvi_phone_dispatch(uint32_t number, const uint32_t* args, uint32_t count) {
  const uint32_t outer = korvi::t_service_frame;
  korvi::t_service_frame = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  const uint32_t r = korvi::Phone::current()->call_service(number, args, count);
  korvi::t_service_frame = outer;
  return r;
}

namespace korvi {

namespace {

constexpr unsigned kRoutines = 64;

template <unsigned I>
uint32_t routine_trampoline(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3) {
  const uint32_t args[8] = {a0, a1, a2, a3};
  return Phone::current()->run_routine(I, args);
}

// Targets of the image's trampolines take their arguments in registers.
template <unsigned I>
__attribute__((regparm(3))) uint32_t jump_trampoline(uint32_t a0, uint32_t a1, uint32_t a2) {
  const uint32_t args[8] = {a0, a1, a2};
  return Phone::current()->run_routine(I, args);
}

using RoutineFn = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
using JumpFn = __attribute__((regparm(3))) uint32_t (*)(uint32_t, uint32_t, uint32_t);

template <unsigned... I>
constexpr std::array<RoutineFn, sizeof...(I)> make_table(std::integer_sequence<unsigned, I...>) {
  return {&routine_trampoline<I>...};
}
template <unsigned... I>
constexpr std::array<JumpFn, sizeof...(I)> make_jump_table(std::integer_sequence<unsigned, I...>) {
  return {&jump_trampoline<I>...};
}
const auto kTrampolines = make_table(std::make_integer_sequence<unsigned, kRoutines>{});
const auto kJumpTrampolines = make_jump_table(std::make_integer_sequence<unsigned, kRoutines>{});

struct Segment {
  uint32_t start, size;
  int prot;
};

// The span of the file's loadable segments, checked against the arena
// before the dynamic loader maps them: the image may take no more memory
// than the ARM image could.
bool check_segments(const std::vector<uint8_t>& bytes, std::string* error) {
  Elf32_Ehdr eh;
  if (bytes.size() < sizeof eh) return true;  // the dynamic loader says what is wrong
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32) return true;
  if (eh.e_phnum && (eh.e_phentsize != sizeof(Elf32_Phdr) || eh.e_phoff > bytes.size() ||
                     eh.e_phnum > (bytes.size() - eh.e_phoff) / sizeof(Elf32_Phdr))) {
    *error = "the program headers lie beyond the end of the file";
    return false;
  }
  uint64_t low = UINT64_MAX, high = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf32_Phdr ph;
    std::memcpy(&ph, bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    low = std::min<uint64_t>(low, ph.p_vaddr);
    high = std::max<uint64_t>(high, uint64_t{ph.p_vaddr} + ph.p_memsz);
  }
  if (high > low && high - low > kArenaSize) {
    *error = "the image needs " + std::to_string(high - low) + " bytes, more than the arena's " +
             std::to_string(kArenaSize);
    return false;
  }
  return true;
}

class HostCpu : public Cpu {
 public:
  explicit HostCpu(Phone& phone) : phone_(phone) {}
  ~HostCpu() override { unload(); }
  const char* name() const override { return "host"; }

  bool load(const std::string& path, LoadedImage* out, std::string* error) override {
    unload();
    std::vector<uint8_t> bytes;
    if (!read_image_file(path, kArenaSize, &bytes, error)) return false;
    if (!check_segments(bytes, error)) {
      *error = path + ": " + *error;
      return false;
    }
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/korvi-image-XXXXXX.so";
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    int fd = mkstemps(tmpl.data(), 3);
    if (fd < 0) {
      *error = "cannot make a copy of the image";
      return false;
    }
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    handle_ = ok ? dlopen(tmpl.data(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    ::unlink(tmpl.data());
    if (!handle_) {
      *error = std::string("dlopen: ") + (ok ? dlerror() : "write failed");
      return false;
    }
    link_map* map = nullptr;
    dlinfo(handle_, RTLD_DI_LINKMAP, &map);
    base_ = static_cast<uint32_t>(map->l_addr);
    const auto* ehdr = reinterpret_cast<const Elf32_Ehdr*>(static_cast<uintptr_t>(base_));
    const auto* phdr = reinterpret_cast<const Elf32_Phdr*>(static_cast<uintptr_t>(base_) + ehdr->e_phoff);
    uint32_t end = 0;
    segments_.clear();
    for (int i = 0; i < ehdr->e_phnum; ++i) {
      if (phdr[i].p_type != PT_LOAD) continue;
      end = std::max(end, phdr[i].p_vaddr + phdr[i].p_memsz);
      segments_.push_back(Segment{base_ + phdr[i].p_vaddr, phdr[i].p_memsz, static_cast<int>(phdr[i].p_flags)});
    }
    auto* dispatch = static_cast<void**>(dlsym(handle_, "fw_host_dispatch"));
    if (!dispatch) {
      *error = "the image has no fw_host_dispatch";
      unload();
      return false;
    }
    *dispatch = reinterpret_cast<void*>(&korvi_phone_dispatch);
    names_[0].clear();
    names_[1].clear();
    if (!read_image_objects(bytes.data(), bytes.size(), &objects_, error)) {
      *error = "the image's data objects: " + *error;
      unload();
      return false;
    }
    place_image_objects(&objects_, base_);
    out->begin = base_;
    out->size = end;
    return true;
  }

  uint32_t symbol(const std::string& name) const override {
    if (!handle_ || freed_) return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dlsym(handle_, name.c_str())));
  }

  const std::vector<ImageObject>& objects() const override { return objects_; }

  bool live_stack(uint32_t* low, uint32_t* high) const override {
    if (!t_service_frame) return false;
    *low = t_service_frame;
    *high = thread_stack_top();
    return *high > *low;
  }

  void image_freed() override {
    freed_ = true;
    // No instruction of the image may run from now on.
    long page = sysconf(_SC_PAGESIZE);
    for (const Segment& s : segments_) {
      if (!(s.prot & PF_X)) continue;
      uintptr_t from = s.start & ~static_cast<uintptr_t>(page - 1);
      mprotect(reinterpret_cast<void*>(from), s.start + s.size - from, PROT_NONE);
    }
  }

  void unload() override {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
    base_ = 0;
    freed_ = false;
    segments_.clear();
    objects_.clear();
  }

  uint32_t call(uint32_t addr, const uint32_t* a, unsigned count) override {
    if (count > 6) {
      phone_.fault("a call with more than six arguments");
      return 0;
    }
    void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
    watchdog::Scope watch(watchdog::handler_seconds(), handler_name(addr, depth_ > 0));
    ++depth_;
    const uint32_t r = run(p, a, count);
    --depth_;
    return r;
  }

  static uint32_t run(void* p, const uint32_t* a, unsigned count) {
    using F0 = uint32_t (*)();
    using F1 = uint32_t (*)(uint32_t);
    using F2 = uint32_t (*)(uint32_t, uint32_t);
    using F3 = uint32_t (*)(uint32_t, uint32_t, uint32_t);
    using F4 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);
    using F6 = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
    switch (count) {
      case 0: return reinterpret_cast<F0>(p)();
      case 1: return reinterpret_cast<F1>(p)(a[0]);
      case 2: return reinterpret_cast<F2>(p)(a[0], a[1]);
      case 3: return reinterpret_cast<F3>(p)(a[0], a[1], a[2]);
      case 4: return reinterpret_cast<F4>(p)(a[0], a[1], a[2], a[3]);
      case 5:
      case 6: return reinterpret_cast<F6>(p)(a[0], a[1], a[2], a[3], a[4], count > 5 ? a[5] : 0);
    }
    return 0;
  }

  uint32_t routine_address(unsigned index) override {
    if (index >= kRoutines) {
      phone_.fault("too many firmware routines");
      return 0;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kTrampolines[index]));
  }

  uint32_t jump_routine_address(unsigned index) override {
    if (index >= kRoutines) {
      phone_.fault("too many firmware routines");
      return 0;
    }
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kJumpTrampolines[index]));
  }

  int routine_index(uint32_t addr) const override {
    for (unsigned i = 0; i < kRoutines; ++i)
      if (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kTrampolines[i])) == addr ||
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kJumpTrampolines[i])) == addr)
        return static_cast<int>(i);
    return -1;
  }

 private:
  // What the watchdog's line says of a call: "phone fault: the host image's
  // handler NAME (ADDRESS)", or for a call made from inside another "the
  // handler NAME (ADDRESS) it called". Made once per address and kept, since
  // the line is written where nothing may be allocated.
  const char* handler_name(uint32_t addr, bool nested) {
    auto& names = names_[nested];
    auto it = names.find(addr);
    if (it != names.end()) return it->second.c_str();
    std::string name = "handler ";
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(addr)), &info) && info.dli_sname &&
        reinterpret_cast<uintptr_t>(info.dli_saddr) == addr)
      name += std::string(info.dli_sname) + " (" + hex(addr) + ")";
    else
      name += "at " + hex(addr);
    name = nested ? "the " + name + " it called" : "phone fault: the host image's " + name;
    return names.emplace(addr, std::move(name)).first->second.c_str();
  }

  Phone& phone_;
  void* handle_ = nullptr;
  uint32_t base_ = 0;
  bool freed_ = false;
  std::vector<Segment> segments_;
  std::map<uint32_t, std::string> names_[2];  // handler names by address: top-level, nested
  unsigned depth_ = 0;                        // calls running now
  std::vector<ImageObject> objects_;
};

}  // namespace

std::unique_ptr<Cpu> make_host_cpu(Phone& phone) { return std::make_unique<HostCpu>(phone); }

}  // namespace korvi
