// Windows the image makes from a GUI record (fw_create_gui; a record makes
// one window at a time), and the moments the phone calls each slot of the
// record's method table:
//   Draw     (slot 0) (record); fw_close_current_gui(1) may close the window.
//   Create   (slot 1) once, inside fw_create_gui, after the window exists: (record).
//   Close    (slot 2) once, when the window closes, just before Destroy: (record).
//   Focus    (slot 3) when the window becomes the front window: (record).
//   Unfocus  (slot 4) when it stops being the front window, or closes while
//                     it is in front: (record).
//   Key      (slot 5) every key event that reaches it as the front window,
//                     unless the keypad is locked: (record, message record of
//                     the key event); a nonzero result closes the window.
//   Destroy  (slot 7) once, when the window is destroyed: (record, the
//                     routine stored in free_fn, read at that moment).
//   Layout   (slot 8) just before every draw: (record).
//   Lock     (slot 9) when the keypad is locked or unlocked while it is in
//                     front: (record).
// Slots 6 and 10 are never called. Draw and Destroy must not be null; any
// other null slot is skipped. A window whose owner task closes is still
// closed through Unfocus, Close and Destroy.
#pragma once

namespace korvi {

enum class GuiMethod : unsigned {
  Draw = 0,
  Create = 1,
  Close = 2,
  Focus = 3,
  Unfocus = 4,
  Key = 5,
  Destroy = 7,
  Layout = 8,
  Lock = 9,
};

}  // namespace korvi
