// The web image's functions and data objects, as a table generated at build
// time from the image compiled for wasm32 (cmake/web-image.py).
#pragma once

#include <cstdint>

namespace korvi {

struct WebImageFunction {
  const char* name;
  void (*code)();  // its address to the image: an index into the module's function table
  unsigned params;  // how many parameters it takes
  // Calls it with 32-bit words; null when it takes or gives other types.
  uint32_t (*call)(const uint32_t* args);
};

struct WebImageObject {
  const char* name;
  const void* address;
  uint32_t size;
};

extern const WebImageFunction kWebImageFunctions[];
extern const unsigned kWebImageFunctionCount;
extern const WebImageObject kWebImageObjects[];
extern const unsigned kWebImageObjectCount;

}  // namespace korvi
