// Host backend of the fw_ layer: every operation hands its number and its
// arguments, as 32-bit words, to the phone's dispatcher.
#include "firmware/fw.h"

extern "C" {
// Set by the phone's loader before main runs.
__attribute__((visibility("default")))
unsigned (*fw_host_dispatch)(unsigned number, const unsigned* args, unsigned count) = 0;
}

#define KORVI_WORD_ENTRY fw_host_dispatch
#include "firmware/word_backend.h"
