// The key hook: the only view Korvi has of the keyboard. A long press of
// Enter opens the switcher; the red key is taken over as RED_BUT_MODE says.
#include "core/korvi.h"

extern "C" {

int mode_red = 0;

}  // extern "C"

// Every call looks up the idle task's record before anything else is done,
// whatever the key; only the key is told apart before it, which no one can
// see, so that each kind of key keeps just what it needs across the lookup.
namespace {

// Kept out of line with its parameters as they are: GCC would otherwise
// drop the unused one and make the hook move the message into its place.
#if defined(__GNUC__) && !defined(__clang__)
#define KORVI_AS_WRITTEN __attribute__((noipa))
#else
#define KORVI_AS_WRITTEN __attribute__((noinline))
#endif

// The red key's part. It takes the key too, so that the hook reaches it by a
// plain jump with its arguments as they came.
KORVI_AS_WRITTEN int red_key(int, int message) {
  IdleCsmRecord* idle = idle_record();
  // Read once for the event: a reloaded configuration counts from the next.
  const int red_mode = RED_BUT_MODE;
  if (red_mode == 0) return kKeyHookPass;
  // The message as an offset from the key-up: 0 key-up, 1 long press, and
  // all ones for the key-down (small numbers are cheaper to test than the
  // messages; unsigned, so that no message overflows).
  const unsigned m = (unsigned)message - kKeyUp;
  // Asked once per red-key event, before the message is looked at.
  if (fw_is_gui_on_top(idle ? (int)idle->keyhook_gui_id : 0)) {
    const int was = mode_red;
    mode_red = 0;
    return m == 0 && was == 1 ? kKeyHookSwallow : kKeyHookPass;
  }
  if (m == 0) {
    const int was = mode_red;
    mode_red = 0;
    // The key-up after a long press: the firmware had its key-down.
    if (was == 1) return kKeyHookPass;
    if (mode != 0) return kKeyHookSwallow;
    if (red_mode == 1)
      fw_send_message(kUiProcess, kKeyDown, kKeyRightSoft);
    else
      do_gui(1);
    return kKeyHookSwallow;
  }
  if (m == ~0u) {
    // The key-down sent on a long press: let the firmware have it once. A
    // key-down that finds mode_red at 0 leaves it so.
    const int was = mode_red;
    mode_red = 0;
    return was == 1 ? kKeyHookPass : kKeyHookSwallow;
  }
  if (m == 1) {
    // Set before sending: the sent key-down may come back at once.
    mode_red = 1;
    fw_send_message(kUiProcess, kKeyDown, kKeyRed);
  }
  return kKeyHookSwallow;
}

}  // namespace

extern "C" {

int my_keyhook(int key, int message) {
  if (key == kKeyRed) return red_key(key, message);
  if (key != kKeyEnter) {
    // Nearly every key event: passed on.
    idle_record();
    return kKeyHookPass;
  }
  idle_record();
  if (message != kKeyLong) return kKeyHookPass;
  // A long press is swallowed whether or not it opens anything.
  if (mode != 0) return kKeyHookSwallow;
  // ENA_LOCK is read before asking, which no one sees, so that it is read
  // into a register that outlives the call.
  const int ena_lock = ENA_LOCK;
  if (!fw_is_unlocked() && ena_lock == 0) return kKeyHookSwallow;
  do_gui(0);
  return kKeyHookSwallow;
}

}  // extern "C"
