// Instruction coverage of the ARM image, on when the environment variable
// KORVI_ARM_COVERAGE names a file (off, and free, otherwise).
//
// Each process keeps one bitmap per image it ran, keyed by a hash of the
// image's code segments as they lie in the file (so every copy of one build
// shares a bitmap, and a patched copy gets its own); bit i stands for the
// instruction at byte 4 * i from ELF_BEGIN. At exit the process merges its
// bitmaps into the file: under an exclusive lock of FILE.lock it reads the
// file, ORs its bits in, writes a temporary file and renames it over the
// file, so processes that end at once (ctest -j) lose nothing.
//
// An instruction counts as run when it executed: reached with its condition
// holding (an unconditional one whenever it is reached). A conditional
// instruction whose condition failed every time it was reached was skipped,
// not run.
//
// The file, text: a first line "korvi-arm-coverage 1", then one line per image
//   image HASH LINK WORDS BITS
// HASH the FNV-1a 64-bit hash of the code segments' bytes in hex (see
// code_hash), LINK the link address of ELF_BEGIN in hex, WORDS the number of
// bits, BITS the bitmap in hex, two digits a byte, bit i in byte i / 8 at
// value 1 << (i % 8). scripts/arm_coverage.py reads it.
#pragma once

#include <cstdint>
#include <vector>

#include <unicorn/unicorn.h>

namespace korvi::emu {

struct ElfImage;

// FNV-1a 64 over the bytes of every executable segment in order, each from
// its start to its end in memory (what the loader places).
uint64_t code_hash(const ElfImage& image);

// The coverage of one CPU: which image it runs now and where.
class CpuCoverage {
 public:
  // Null when KORVI_ARM_COVERAGE is not set.
  static CpuCoverage* from_environment();
  ~CpuCoverage();

  // Adds the engine's hook (one code hook over [from, to]).
  bool attach(uc_engine* uc, uint32_t from, uint32_t to);
  // The image now placed at `block`: instructions run there are recorded.
  void image_loaded(const ElfImage& image, uint32_t block);
  // The image is freed or gone: nothing more is recorded for it.
  void image_gone();

 private:
  CpuCoverage() = default;
  static void on_code(uc_engine* uc, uint64_t addr, uint32_t size, void* user);

  uint32_t begin_ = 0, words_ = 0;     // the code recorded: ELF_BEGIN and its length in words
  std::vector<uint8_t>* bits_ = nullptr;  // the bitmap of the image running, in the process's registry
};

}  // namespace korvi::emu
