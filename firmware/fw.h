// The firmware as the image sees it: one fw_ operation per numbered service.
// Each is an ordinary C function; the backend chosen at build time turns the
// call into the service (host: the phone's dispatcher; phone: svc #number).
#pragma once

#include "firmware/records.h"
#include "firmware/services.h"

extern "C" {

#define KORVI_FW_DECLARE(number, name, result, params, args, count) result name params;
KORVI_FW_SERVICES(KORVI_FW_DECLARE)
#undef KORVI_FW_DECLARE

// The trampolines bind inside the image, so that their callers reach them by
// a plain jump. On 32-bit x86 they take their arguments in registers: a tail
// call can pass no more stack words than its caller received, and the
// routines they jump to (the free routine, the sequence killer) read their
// arguments from the same registers.
#ifdef KORVI_HOST_BACKEND
#define KORVI_TRAMPOLINE __attribute__((visibility("hidden"), regparm(3)))
#else
#define KORVI_TRAMPOLINE
#endif

// Hand control to routine(data) by a plain jump: the routine returns straight
// to the caller of kill_data. Callers must reach it by tail call when the
// routine frees the image.
KORVI_TRAMPOLINE int kill_data(void* data, void* routine);

// Hand control to routine(record, handler, image) by a plain jump, likewise.
KORVI_TRAMPOLINE int seqkill(void* record, void* handler, void* image, void* routine);

}  // extern "C"

// First byte of the image, the start of the block the loader allocated. In
// the host image that is its ELF header, which the linker names itself.
#ifdef KORVI_HOST_BACKEND
extern "C" char __ehdr_start[] __attribute__((visibility("hidden")));
#define ELF_BEGIN __ehdr_start
#elif defined(KORVI_WEB_BACKEND)
// In the web build the image's code is the module's and its data is one
// block of the module's memory, which the linker names.
extern "C" char __start_korvi_image[];
#define ELF_BEGIN __start_korvi_image
#else
extern "C" char ELF_BEGIN[];
#endif

// Open flags and modes Korvi uses.
enum : unsigned {
  kOpenReadFlags = 0x8000,
  kOpenReadMode = 0x80,
  kOpenWriteFlags = 0x302,
  kOpenWriteMode = 0x180,
};
