// How the phone runs the image: natively (host image, a 32-bit shared
// object) or on an emulated ARM926 (the phone image). Everything the phone
// does with image code goes through this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "phone/image_objects.h"

namespace korvi {

class Phone;

struct LoadedImage {
  uint32_t begin = 0;  // ELF_BEGIN
  uint32_t size = 0;   // bytes from begin that belong to the image
};

class Cpu {
 public:
  virtual ~Cpu() = default;
  virtual const char* name() const = 0;

  // Loads a fresh copy of the image (all static data at its initial values).
  // Returns false and sets *error when the image cannot be loaded.
  virtual bool load(const std::string& path, LoadedImage* out, std::string* error) = 0;
  // Address of an image symbol, 0 when there is none.
  virtual uint32_t symbol(const std::string& name) const = 0;
  // The loaded image's data objects at their run-time addresses (sorted,
  // disjoint), from its symbol table.
  virtual const std::vector<ImageObject>& objects() const = 0;
  // The stack of the image call that is asking for a service now: from its
  // stack pointer at the call up to the top of the stack. False when no
  // image call is asking for one.
  virtual bool live_stack(uint32_t* low, uint32_t* high) const = 0;
  // The firmware's free routine released the image block; no instruction of
  // the image may run any more.
  virtual void image_freed() = 0;
  // Drops what is left of a freed image (called when no image code is on the stack).
  virtual void unload() = 0;

  // Runs the code at addr with 32-bit word arguments; returns r0 / eax.
  virtual uint32_t call(uint32_t addr, const uint32_t* args, unsigned count) = 0;

  // An address the image can call that runs phone routine `index`.
  virtual uint32_t routine_address(unsigned index) = 0;
  // An address for routine `index` that the image reaches only through its
  // trampolines (kill_data, seqkill), which pass arguments as the target's
  // ABI says; on ARM that is the same as routine_address.
  virtual uint32_t jump_routine_address(unsigned index) { return routine_address(index); }
  // Which routine an address returned by either of these stands for, or -1.
  virtual int routine_index(uint32_t addr) const = 0;
};

// The host image; null in the web build.
std::unique_ptr<Cpu> make_host_cpu(Phone& phone);
// The emulated ARM926; null when the emulator is not built in.
std::unique_ptr<Cpu> make_arm_cpu(Phone& phone);
// The image linked into the WebAssembly module (phone/web_cpu.cpp); null
// outside the web build. Its load() takes kWebImageName as the path.
std::unique_ptr<Cpu> make_web_cpu(Phone& phone);
inline constexpr char kWebImageName[] = "korvi (linked into the module)";

}  // namespace korvi
