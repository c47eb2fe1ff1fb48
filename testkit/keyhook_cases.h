// The key hook's cases: one row of this table per case of the hook's own
// table (its rows 1 to 15 for Enter and the red key, row 16 for every other
// key) and the edges around them, with the state the phone is put in and
// what the hook must do. The unit test runs every case; the benchmarks time
// the ones marked `measured`, one a row.
#pragma once

#include <cstdint>
#include <span>

#include "phone/phone.h"

namespace korvi::kit {

// What a call of the hook sets going besides its result.
enum class HookEffect {
  None,
  SendsKey,         // a key-down sent to the firmware (fw_send_message)
  OpensIdleSwitch,  // the switcher task with the idle-switch window (do_gui(1))
  OpensList,        // the switcher task with the task list (do_gui(0))
};

// mode: whether a switcher task is open.
enum : int { kSwitcherClosed = 0, kSwitcherOpen = -1 };

struct KeyHookCase {
  const char* name;  // what the benchmarks print
  int row;           // of the hook's table
  uint32_t key, msg;
  // The state before the call.
  bool idle_front;   // the idle screen's window (keyhook_gui_id) is in front
  int mode_red, mode;
  int red_but_mode;  // RED_BUT_MODE
  bool unlocked;     // the keypad
  int ena_lock;      // ENA_LOCK
  // What the hook must do.
  uint32_t result;   // kKeyHookPass or kKeyHookSwallow
  int mode_red_after;
  uint32_t sent;     // the key of the key-down it sends, 0 for none
  HookEffect effect;
  bool measured;     // one of the cases the benchmarks time
};

// Every case, the keys the hook passes untouched first, then the rows in order.
std::span<const KeyHookCase> key_hook_cases();

// Puts the phone into the case's state but for the configuration and the
// tasks (those are the caller's): the idle screen's window in front or not
// (keyhook_gui_id), the keypad lock, mode_red and mode.
void enter_hook_case(Phone& phone, const KeyHookCase& c);

}  // namespace korvi::kit
