// The hand-over trampolines of the web build. WebAssembly cannot jump to an
// address, so each calls the routine through the phone's entry for code it
// was given and returns the routine's result. The routines free the image;
// their callers (ElfKiller, MyIDLECSM_onClose, method7) do nothing after
// the trampoline but return, so no statement of the image runs once it is
// freed.
#include "firmware/fw.h"

extern "C" unsigned korvi_web_hand_over(unsigned routine, const unsigned* args, unsigned count);

extern "C" {

int kill_data(void* data, void* routine) {
  const unsigned args[1] = {(unsigned)data};
  return (int)korvi_web_hand_over((unsigned)routine, args, 1);
}

int seqkill(void* record, void* handler, void* image, void* routine) {
  const unsigned args[3] = {(unsigned)record, (unsigned)handler, (unsigned)image};
  return (int)korvi_web_hand_over((unsigned)routine, args, 3);
}

}  // extern "C"
