// The phone image as the firmware's loader sees it: a 32-bit little-endian
// ARM ELF file, position independent, whose loadable segments form one
// contiguous block starting at ELF_BEGIN, code and writable data on pages of
// their own (no segment both writable and executable, no page shared by the
// two kinds). Reading checks all of that and refuses anything else, saying
// what; relocating fills in the addresses once the block has its place.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "phone/image_objects.h"

namespace korvi::emu {

struct ElfRelocation {
  uint32_t offset = 0;  // of the word, from ELF_BEGIN
  uint32_t type = 0;    // R_ARM_RELATIVE, R_ARM_ABS32, R_ARM_GLOB_DAT or R_ARM_JUMP_SLOT
  uint32_t symbol = 0;  // the symbol's link-time value (symbol relocations)
  bool symbol_in_image = false;  // false: an absolute symbol (or none)
};

// Pages of the emulated CPU: code and writable data never share one.
constexpr uint32_t kElfPageSize = 0x1000;

struct ElfCode {
  uint32_t offset = 0;  // from ELF_BEGIN
  uint32_t size = 0;
};

struct ElfImage {
  uint32_t link_address = 0;  // where ELF_BEGIN was at link time
  // The block's content from ELF_BEGIN: file bytes, zeroes for .bss and gaps.
  std::vector<uint8_t> bytes;
  std::vector<ElfRelocation> relocations;
  // The executable segments. Placed at a page boundary, the image has no
  // page that holds both a byte of these and a byte of a writable segment.
  std::vector<ElfCode> code;
  // Global and weak symbols defined in the image, as offsets from ELF_BEGIN.
  std::map<std::string, uint32_t> symbols;
  // The image's data objects (locals included), at offsets from ELF_BEGIN.
  std::vector<ImageObject> objects;
};

// Reads and checks the image file. Returns false and sets *error when the
// file is not an image the loader supports. `limit` bounds both the file and
// the block it needs (the arena's size): every size is checked against it
// and against the file before anything is allocated.
bool read_elf_image(const std::string& path, uint32_t limit, ElfImage* out, std::string* error);
// The same, from the file's bytes.
bool parse_elf_image(std::vector<uint8_t> file, uint32_t limit, ElfImage* out, std::string* error);

// Applies the relocations to the image placed at `block` (its guest address
// is `base`). The relocation types were checked when the file was read.
void relocate_elf_image(const ElfImage& image, uint8_t* block, uint32_t base);

}  // namespace korvi::emu
