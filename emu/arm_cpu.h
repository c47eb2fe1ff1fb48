// The emulated ARM926 that runs the phone image (Unicorn, ARM state). The
// phone's whole arena is mapped into the guest at the same addresses, so the
// phone and the image share every record. What it offers beyond Cpu:
// instruction counts, the step budget (an image that exceeds it once is not
// run again) and pages of code apart from pages of data.
#pragma once

#include <cstdint>

#include "phone/cpu.h"

namespace korvi {

class ArmCpu : public Cpu {
 public:
  // Instructions one top-level call may run, nested calls included.
  static constexpr uint64_t kStepBudget = 5'000'000;

  // Guest instructions executed inside the image (firmware services, routine
  // stubs and other arena code not included) since the image was loaded.
  virtual uint64_t image_instructions() const = 0;
  // Every guest instruction executed since the CPU was made.
  virtual uint64_t instructions() const = 0;
  // The guest stack: lowest address and size in bytes.
  virtual uint32_t stack_base() const = 0;
  virtual uint32_t stack_size() const = 0;
  // Makes a page block of the arena (Arena::alloc_pages) code: the guest
  // may run it and may no longer write it. For guest code of the phone's own.
  virtual void add_code(uint32_t addr, uint32_t size) = 0;
};

// The ARM CPU of a phone whose image is the ARM image, or null.
ArmCpu* arm_cpu(Cpu& cpu);

}  // namespace korvi
