// The key hook: the only view Korvi has of the keyboard. A long press of
// Enter opens the switcher; the red key is taken over as RED_BUT_MODE says.
#include "core/korvi.h"

extern "C" {

int mode_red = 0;

int my_keyhook(int key, int message) {
  IdleCsmRecord* idle = idle_record();
  // Enter is dealt with first: a key that is neither Enter nor the red key,
  // nearly every key event, then passes on after two comparisons.
  if (key == kKeyEnter) {
    if (message != kKeyLong) return kKeyHookPass;
    if (mode == 0 && (fw_is_unlocked() || ENA_LOCK != 0)) do_gui(0);
    return kKeyHookSwallow;
  }

  if (key == kKeyRed) {
    if (RED_BUT_MODE == 0) return kKeyHookPass;
    // Asked once per red-key event, before the message is looked at.
    int idle_in_front = fw_is_gui_on_top(idle ? (int)idle->keyhook_gui_id : 0);
    if (idle_in_front) {
      if (message == kKeyUp && mode_red == 1) {
        mode_red = 0;
        return kKeyHookSwallow;
      }
      mode_red = 0;
      return kKeyHookPass;
    }
    if (message == kKeyDown) {
      if (mode_red == 1) {
        // The key-down sent on a long press: let the firmware have it once.
        mode_red = 0;
        return kKeyHookPass;
      }
      return kKeyHookSwallow;
    }
    if (message == kKeyUp) {
      if (mode_red == 1) {
        mode_red = 0;
        return kKeyHookPass;
      }
      if (mode != 0) return kKeyHookSwallow;
      if (RED_BUT_MODE == 1)
        fw_send_message(kUiProcess, kKeyDown, kKeyRightSoft);
      else
        do_gui(1);
      return kKeyHookSwallow;
    }
    if (message == kKeyLong) {
      // Set before sending: the sent key-down may come back at once.
      mode_red = 1;
      fw_send_message(kUiProcess, kKeyDown, kKeyRed);
    }
    return kKeyHookSwallow;
  }
  return kKeyHookPass;
}

}  // extern "C"
