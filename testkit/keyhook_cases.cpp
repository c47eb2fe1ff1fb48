/*
 * Holds the key hook's expected behaviour as one compile-time table and puts a phone into the
 * starting state of a row. A caller takes the rows from key_hook_cases, sets up configuration and
 * tasks, passes a row to enter_hook_case, and can then call the hook and compare the outcome with
 * the row's expectations. The rows are constant and shared, so running a case changes the phone
 * and not the table. A static_assert ties two of the expected columns together, so a row that
 * contradicts itself there does not build.
 */
#include "testkit/keyhook_cases.h"

#include "phone/gui.h"
#include "phone/keypad.h"
#include "testkit/config.h"
#include "testkit/image.h"

namespace korvi::kit {

namespace {

// Short names for the columns.
using E = HookEffect;
// A bool converts to int silently, so kIdle or kApp put in an int column such as mode_red would
// still compile; keep to the column order given at the head of the table.
constexpr bool kIdle = true, kApp = false;          // what is in front
// With the switcher closed, a locked keypad makes a long Enter do nothing (row 14) unless ENA_LOCK
// is nonzero (row 15); -7 counts as on just as 1 does.
constexpr bool kUnlocked = true, kLocked = false;  // the keypad
// kOpen changes the outcome of a red key-up (row 7 in place of 8 or 9) and of a long Enter (row 12
// in place of 13), but not of a long red press, which is row 10 either way.
constexpr int kClosed = kSwitcherClosed, kOpen = kSwitcherOpen;
constexpr int kAsFw = kRedAsInFirmware, kClassic = kRedClassic, kHideAll = kRedHideAll;
constexpr uint32_t kPass = kKeyHookPass, kSwallow = kKeyHookSwallow;
constexpr uint32_t kDigit5 = kKeyDigit0 + 5;
// Key messages the hook knows nothing of, above and below the three it knows.
constexpr uint32_t kMsgAbove = kKeyLong + 1, kMsgBelow = kKeyDown - 1;
// The literal is unsigned and too large for an int, so using it directly in a braced row would be
// a narrowing error. The cast wraps it to -2147483648, the lowest int.
constexpr int kIntMin = static_cast<int>(0x80000000u);

// For the red key the row numbers also show which condition wins. kAsFw comes first: row 1 passes
// even with the idle screen in front and leaves mode_red at 1. mode_red links messages: row 10
// sets it to 1 and sends a red key-down, and with an application in front a red key-down that
// finds 1 is row 4, which passes and resets it to 0. A key-up that finds 1 is row 6; at 0 it falls
// to row 7, 8 or 9. Row 9 also covers values with no name here: 3, -1 and both int limits.
constexpr KeyHookCase kCases[] = {
    // name, row, key, msg,
    //   front, mode_red, mode, RED_BUT_MODE, keypad, ENA_LOCK,
    //   result, mode_red after, key sent, effect, measured
    {"pass-through (digit 5 down)", 16, kDigit5, kKeyDown,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kPass, 0, 0, E::None, true},
    {"pass-through (digit 5 up)", 16, kDigit5, kKeyUp,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kPass, 0, 0, E::None, false},
    {"pass-through (Enter down, mode_red 1)", 16, kKeyEnter, kKeyDown,
     kApp, 1, kClosed, kClassic, kUnlocked, 0, kPass, 1, 0, E::None, false},
    {"pass-through (Enter up)", 16, kKeyEnter, kKeyUp,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kPass, 0, 0, E::None, false},
    {"pass-through (right soft down, mode_red 1)", 16, kKeyRightSoft, kKeyDown,
     kApp, 1, kClosed, kHideAll, kUnlocked, 0, kPass, 1, 0, E::None, false},
    {"pass-through (left soft long, locked, switcher open)", 16, kKeyLeftSoft, kKeyLong,
     kApp, 0, kOpen, kHideAll, kLocked, 0, kPass, 0, 0, E::None, false},

    {"red row 1  (As in FW)", 1, kKeyRed, kKeyDown,
     kApp, 0, kClosed, kAsFw, kUnlocked, 0, kPass, 0, 0, E::None, true},
    {"red row 1  (As in FW, up, idle, mode_red 1 untouched)", 1, kKeyRed, kKeyUp,
     kIdle, 1, kClosed, kAsFw, kUnlocked, 0, kPass, 1, 0, E::None, false},
    {"red row 1  (As in FW, long)", 1, kKeyRed, kKeyLong,
     kApp, 0, kClosed, kAsFw, kUnlocked, 0, kPass, 0, 0, E::None, false},

    {"red row 2  (up, idle, mode_red 1)", 2, kKeyRed, kKeyUp,
     kIdle, 1, kClosed, kClassic, kUnlocked, 0, kSwallow, 0, 0, E::None, true},

    {"red row 3  (up, idle in front)", 3, kKeyRed, kKeyUp,
     kIdle, 0, kClosed, kClassic, kUnlocked, 0, kPass, 0, 0, E::None, false},
    {"red row 3  (down, idle, mode_red 1, Hide all)", 3, kKeyRed, kKeyDown,
     kIdle, 1, kClosed, kHideAll, kUnlocked, 0, kPass, 0, 0, E::None, false},
    {"red row 3  (long, idle, mode_red 1, Hide all)", 3, kKeyRed, kKeyLong,
     kIdle, 1, kClosed, kHideAll, kUnlocked, 0, kPass, 0, 0, E::None, false},
    {"red row 3  (idle in front)", 3, kKeyRed, kKeyDown,
     kIdle, 0, kClosed, kClassic, kUnlocked, 0, kPass, 0, 0, E::None, true},

    {"red row 4  (down, mode_red 1)", 4, kKeyRed, kKeyDown,
     kApp, 1, kClosed, kClassic, kUnlocked, 0, kPass, 0, 0, E::None, true},

    {"red row 5  (down)", 5, kKeyRed, kKeyDown,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kSwallow, 0, 0, E::None, true},

    {"red row 6  (up, mode_red 1)", 6, kKeyRed, kKeyUp,
     kApp, 1, kClosed, kClassic, kUnlocked, 0, kPass, 0, 0, E::None, true},
    {"red row 6  (up, mode_red 1, Hide all)", 6, kKeyRed, kKeyUp,
     kApp, 1, kClosed, kHideAll, kUnlocked, 0, kPass, 0, 0, E::None, false},

    {"red row 7  (up, switcher open)", 7, kKeyRed, kKeyUp,
     kApp, 0, kOpen, kClassic, kUnlocked, 0, kSwallow, 0, 0, E::None, true},
    {"red row 7  (up, switcher open, Hide all)", 7, kKeyRed, kKeyUp,
     kApp, 0, kOpen, kHideAll, kUnlocked, 0, kSwallow, 0, 0, E::None, false},

    {"red row 8  (up, Classic)", 8, kKeyRed, kKeyUp,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kSwallow, 0, kKeyRightSoft, E::SendsKey, true},

    {"red row 9  (up, Hide all)", 9, kKeyRed, kKeyUp,
     kApp, 0, kClosed, kHideAll, kUnlocked, 0, kSwallow, 0, 0, E::OpensIdleSwitch, true},
    {"red row 9  (up, RED_BUT_MODE 3)", 9, kKeyRed, kKeyUp,
     kApp, 0, kClosed, 3, kUnlocked, 0, kSwallow, 0, 0, E::OpensIdleSwitch, false},
    {"red row 9  (up, RED_BUT_MODE 0x7FFFFFFF)", 9, kKeyRed, kKeyUp,
     kApp, 0, kClosed, 0x7FFFFFFF, kUnlocked, 0, kSwallow, 0, 0, E::OpensIdleSwitch, false},
    {"red row 9  (up, RED_BUT_MODE 0x80000000)", 9, kKeyRed, kKeyUp,
     kApp, 0, kClosed, kIntMin, kUnlocked, 0, kSwallow, 0, 0, E::OpensIdleSwitch, false},
    {"red row 9  (up, RED_BUT_MODE -1)", 9, kKeyRed, kKeyUp,
     kApp, 0, kClosed, -1, kUnlocked, 0, kSwallow, 0, 0, E::OpensIdleSwitch, false},

    {"red row 10 (long press)", 10, kKeyRed, kKeyLong,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kSwallow, 1, kKeyRed, E::SendsKey, true},
    {"red row 10 (long press, mode_red 1: each long press sends one)", 10, kKeyRed, kKeyLong,
     kApp, 1, kClosed, kHideAll, kUnlocked, 0, kSwallow, 1, kKeyRed, E::SendsKey, false},
    {"red row 10 (long press, switcher open)", 10, kKeyRed, kKeyLong,
     kApp, 0, kOpen, kHideAll, kUnlocked, 0, kSwallow, 1, kKeyRed, E::SendsKey, false},

    {"red row 11 (other message)", 11, kKeyRed, kMsgAbove,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kSwallow, 0, 0, E::None, true},
    {"red row 11 (other message, mode_red 1)", 11, kKeyRed, kMsgAbove,
     kApp, 1, kClosed, kClassic, kUnlocked, 0, kSwallow, 1, 0, E::None, false},
    {"red row 11 (message below key-down, Hide all)", 11, kKeyRed, kMsgBelow,
     kApp, 0, kClosed, kHideAll, kUnlocked, 0, kSwallow, 0, 0, E::None, false},

    {"enter row 12 (long, switcher open)", 12, kKeyEnter, kKeyLong,
     kApp, 0, kOpen, kClassic, kUnlocked, 0, kSwallow, 0, 0, E::None, true},
    {"enter row 12 (long, switcher open, As in FW)", 12, kKeyEnter, kKeyLong,
     kApp, 0, kOpen, kAsFw, kUnlocked, 0, kSwallow, 0, 0, E::None, false},

    {"enter row 13 (long, unlocked)", 13, kKeyEnter, kKeyLong,
     kApp, 0, kClosed, kClassic, kUnlocked, 0, kSwallow, 0, 0, E::OpensList, true},
    {"enter row 13 (long, unlocked, As in FW)", 13, kKeyEnter, kKeyLong,
     kApp, 0, kClosed, kAsFw, kUnlocked, 0, kSwallow, 0, 0, E::OpensList, false},
    {"enter row 13 (long, unlocked, idle in front)", 13, kKeyEnter, kKeyLong,
     kIdle, 0, kClosed, kAsFw, kUnlocked, 0, kSwallow, 0, 0, E::OpensList, false},

    {"enter row 14 (long, locked)", 14, kKeyEnter, kKeyLong,
     kApp, 0, kClosed, kClassic, kLocked, 0, kSwallow, 0, 0, E::None, true},
    {"enter row 14 (long, locked, As in FW)", 14, kKeyEnter, kKeyLong,
     kApp, 0, kClosed, kAsFw, kLocked, 0, kSwallow, 0, 0, E::None, false},

    {"enter row 15 (long, locked, ENA_LOCK)", 15, kKeyEnter, kKeyLong,
     kApp, 0, kClosed, kClassic, kLocked, 1, kSwallow, 0, 0, E::OpensList, true},
    {"enter row 15 (long, locked, ENA_LOCK, As in FW)", 15, kKeyEnter, kKeyLong,
     kApp, 0, kClosed, kAsFw, kLocked, 1, kSwallow, 0, 0, E::OpensList, false},
    {"enter row 15 (long, locked, ENA_LOCK -7)", 15, kKeyEnter, kKeyLong,
     kApp, 0, kClosed, kAsFw, kLocked, -7, kSwallow, 0, 0, E::OpensList, false},
};

// A key is sent exactly when the effect says so.
constexpr bool sends_agree() {
  // Both sides are reduced to a bool and must match. Row 8 has a key and SendsKey, true on both
  // sides; row 9 has sent 0 and OpensIdleSwitch, false on both. Since 0 stands for no key, a key
  // whose code is 0 could not be expected here.
  for (const KeyHookCase& c : kCases)
    if ((c.sent != 0) != (c.effect == E::SendsKey)) return false;
  return true;
}
static_assert(sends_agree(), "a case sends a key without saying so in its effect, or the other way round");

}  // namespace

// The span points at the static table, so it stays valid for the whole run and copies nothing.
std::span<const KeyHookCase> key_hook_cases() { return kCases; }

// Needs an image that has mode_red and mode, because var looks both up by name. Writing kOpen to
// mode sets the variable alone and creates no switcher task.
void enter_hook_case(Phone& phone, const KeyHookCase& c) {
  // No window is moved: the id the hook knows as the idle screen's is set to whatever is in front
  // at this moment. Open the case's windows before this call, or the id goes stale.
  phone.idle()->keyhook_gui_id = c.idle_front ? phone.gui().front() : Phone::kIdleWindowId;
  // Both branches act, so a phone reused from an earlier case does not keep that case's lock
  // state.
  if (c.unlocked)
    phone.keypad().unlock();
  else
    phone.keypad().lock();
  *var<int>(phone, "mode_red") = c.mode_red;
  *var<int>(phone, "mode") = c.mode;
}

}  // namespace korvi::kit
