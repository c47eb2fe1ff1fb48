// The data objects of an image, as its symbol table names them: every
// object symbol with a size (locals included, so the image's statics are
// there too), and the unnamed stretches of its read-only data (string
// literals), each as one object. The phone bounds every buffer the image
// hands a service by them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct Elf;  // libelf

namespace korvi {

struct ImageObject {
  uint32_t start = 0;  // link-time address; absolute once the image is placed
  uint32_t size = 0;
  std::string name;    // demangled; unnamed read-only data: "read-only data in SECTION"
  bool writable = false;  // in a writable section other than .data.rel.ro
};

// Sorted by start, disjoint: an object that lies inside another (a field a
// symbol of its own names) is left out, objects that overlap in part become
// one. Reads .symtab, or .dynsym when the file has no .symtab. False and
// *error when the table cannot be read.
bool read_image_objects(Elf* elf, std::vector<ImageObject>* out, std::string* error);
// The same from the file's bytes.
bool read_image_objects(const void* file, size_t size, std::vector<ImageObject>* out, std::string* error);

// Moves every object by `delta` (from link-time to run-time addresses).
void place_image_objects(std::vector<ImageObject>* objects, uint32_t delta);

}  // namespace korvi
