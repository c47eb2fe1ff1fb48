// Builds without the emulator have no ARM CPU.
#include "phone/cpu.h"

namespace korvi {
std::unique_ptr<Cpu> make_arm_cpu(Phone&) { return nullptr; }
}  // namespace korvi
