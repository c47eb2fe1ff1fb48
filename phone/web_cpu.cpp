// The web image: the image's sources compiled for wasm32 and linked into the
// WebAssembly module with the phone (the web build only; elsewhere there is
// no web CPU). Its code is the module's own: a function's address is its
// index in the module's function table, so the phone calls image code
// through a table of the image's functions made at build time
// (phone/web_image.h), and a call of any other number is a fault. Its data
// is one block of the module's memory, linked between __start_korvi_image
// and __stop_korvi_image; every load puts back the block as it was linked,
// so each load starts from the image's initial static data.
#include "phone/cpu.h"

#ifdef KORVI_WEB

#include <emscripten/stack.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

#include "phone/phone.h"
#include "phone/web_image.h"

extern "C" char __start_korvi_image[], __stop_korvi_image[];

namespace korvi {

namespace {

constexpr unsigned kRoutines = 64;

// A firmware routine as the image can call it: the image calls the routines
// it finds in descriptors (the idle task's own handlers) as message
// handlers, two words and a result. A call of another shape traps in the
// module. The trampolines do not call routines themselves but hand them to
// the phone (korvi_web_hand_over).
template <unsigned I>
uint32_t routine_thunk(uint32_t a0, uint32_t a1) {
  const uint32_t args[8] = {a0, a1};
  return Phone::current()->run_routine(I, args);
}

using RoutineFn = uint32_t (*)(uint32_t, uint32_t);

template <unsigned... I>
constexpr std::array<RoutineFn, sizeof...(I)> make_table(std::integer_sequence<unsigned, I...>) {
  return {&routine_thunk<I>...};
}
const auto kRoutineThunks = make_table(std::make_integer_sequence<unsigned, kRoutines>{});

uint32_t image_begin() { return addr_of(__start_korvi_image); }
uint32_t image_size() { return addr_of(__stop_korvi_image) - image_begin(); }

// The image's data as linked, kept before any of its code has run.
const std::vector<uint8_t>& linked_data() {
  static const std::vector<uint8_t> data(__start_korvi_image, __stop_korvi_image);
  return data;
}

class WebCpu;
WebCpu* g_cpu = nullptr;

// The image's stack pointer at the service call running now, 0 when none:
// its locals lie on the module's stack above it.
uint32_t g_service_sp = 0;

class WebCpu : public Cpu {
 public:
  explicit WebCpu(Phone& phone) : phone_(phone) {
    linked_data();
    for (unsigned i = 0; i < kWebImageFunctionCount; ++i) {
      const WebImageFunction& f = kWebImageFunctions[i];
      functions_[addr_of(reinterpret_cast<const void*>(f.code))] = &f;
      symbols_[f.name] = addr_of(reinterpret_cast<const void*>(f.code));
    }
    for (unsigned i = 0; i < kWebImageObjectCount; ++i)
      symbols_[kWebImageObjects[i].name] = addr_of(kWebImageObjects[i].address);
    for (unsigned i = 0; i < kRoutines; ++i) routines_[addr_of(kRoutineThunks[i])] = static_cast<int>(i);
    // The module's table names only the image's public data; its locals
    // and literals lie in the same block. The block is the one object the
    // phone knows of the web image.
    objects_.push_back(ImageObject{image_begin(), image_size(), "the web image's data", true});
    g_cpu = this;
  }
  ~WebCpu() override {
    if (g_cpu == this) g_cpu = nullptr;
  }
  const char* name() const override { return "web"; }

  bool load(const std::string& path, LoadedImage* out, std::string* error) override {
    if (path != kWebImageName) {
      *error = "the web build runs only the image linked into it, not " + path;
      return false;
    }
    const std::vector<uint8_t>& data = linked_data();
    std::memcpy(__start_korvi_image, data.data(), data.size());
    loaded_ = true;
    freed_ = false;
    out->begin = image_begin();
    out->size = image_size();
    return true;
  }

  const std::vector<ImageObject>& objects() const override { return objects_; }

  bool live_stack(uint32_t* low, uint32_t* high) const override {
    if (!g_service_sp) return false;
    *low = g_service_sp;
    *high = static_cast<uint32_t>(emscripten_stack_get_base());
    return *low < *high;
  }

  uint32_t symbol(const std::string& name) const override {
    if (!loaded_ || freed_) return 0;
    auto it = symbols_.find(name);
    return it == symbols_.end() ? 0 : it->second;
  }

  void image_freed() override {
    freed_ = true;
    // Freed memory reads as garbage, as the freed block of the ARM image does.
    std::memset(__start_korvi_image, 0xDD, image_size());
  }

  void unload() override {
    loaded_ = false;
    freed_ = false;
  }

  uint32_t call(uint32_t addr, const uint32_t* args, unsigned count) override {
    auto it = functions_.find(addr);
    if (it == functions_.end()) {
      phone_.fault("call of " + hex(addr) + ", which is neither a function of the image nor a firmware routine");
      return 0;
    }
    const WebImageFunction& f = *it->second;
    if (!loaded_) {
      phone_.fault(std::string("call of the image's ") + f.name + " while no image is loaded");
      return 0;
    }
    if (freed_) {
      phone_.fault(std::string("call into the freed image: ") + f.name);
      return 0;
    }
    if (!f.call) {
      phone_.fault(std::string("the image's ") + f.name + " takes or gives values that are not 32-bit words");
      return 0;
    }
    if (f.params > count) {
      phone_.fault(std::string("the firmware calls the image's ") + f.name + " with " + std::to_string(count) +
                   " arguments; it takes " + std::to_string(f.params));
      return 0;
    }
    return f.call(args);
  }

  uint32_t routine_address(unsigned index) override {
    if (index >= kRoutines) {
      phone_.fault("too many firmware routines");
      return 0;
    }
    return addr_of(kRoutineThunks[index]);
  }

  int routine_index(uint32_t addr) const override {
    auto it = routines_.find(addr);
    return it == routines_.end() ? -1 : it->second;
  }

  bool freed() const { return freed_; }

 private:
  Phone& phone_;
  bool loaded_ = false;
  bool freed_ = false;
  std::unordered_map<uint32_t, const WebImageFunction*> functions_;
  std::unordered_map<std::string, uint32_t> symbols_;
  std::unordered_map<uint32_t, int> routines_;
  std::vector<ImageObject> objects_;
};

// The image's entries into the phone must not be used by a freed image (on
// the other builds its code is gone by then).
bool refuse_freed(const char* what, uint32_t number) {
  if (!g_cpu || !g_cpu->freed()) return false;
  Phone::current()->fault(std::string("the freed image ") + what + " " + hex(number));
  return true;
}

}  // namespace

std::unique_ptr<Cpu> make_web_cpu(Phone& phone) { return std::make_unique<WebCpu>(phone); }
std::unique_ptr<Cpu> make_host_cpu(Phone&) { return nullptr; }

}  // namespace korvi

// The web backend's service call (firmware/web_backend.cpp).
extern "C" uint32_t korvi_web_service(uint32_t number, const uint32_t* args, uint32_t count) {
  if (korvi::refuse_freed("called service", number)) return 0;
  const uint32_t outer = korvi::g_service_sp;
  korvi::g_service_sp = static_cast<uint32_t>(emscripten_stack_get_current());
  const uint32_t r = korvi::Phone::current()->call_service(number, args, count);
  korvi::g_service_sp = outer;
  return r;
}

// The web trampolines' hand-over (firmware/trampolines_web.cpp): the routine
// runs as if the firmware had been handed it.
extern "C" uint32_t korvi_web_hand_over(uint32_t routine, const uint32_t* args, uint32_t count) {
  if (korvi::refuse_freed("handed over to", routine)) return 0;
  return korvi::Phone::current()->invoke_words(routine, args, count);
}

#else

namespace korvi {
std::unique_ptr<Cpu> make_web_cpu(Phone&) { return nullptr; }
}  // namespace korvi

#endif
