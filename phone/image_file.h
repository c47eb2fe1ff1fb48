// Reading an image file for a loader: only a regular file, and only when it
// is no larger than the limit (the arena), measured before anything is
// allocated or read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvi {

// The file's bytes. False with *error ("cannot read PATH: why") otherwise.
bool read_image_file(const std::string& path, uint32_t limit, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace korvi
