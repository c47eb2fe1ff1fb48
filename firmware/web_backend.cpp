// Web backend of the fw_ layer: the image is linked into the same
// WebAssembly module as the phone, so every operation hands its number and
// its arguments, as 32-bit words, straight to the phone's service entry.
#include "firmware/fw.h"

extern "C" unsigned korvi_web_service(unsigned number, const unsigned* args, unsigned count);

#define KORVI_WORD_ENTRY korvi_web_service
#include "firmware/word_backend.h"
