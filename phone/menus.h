// Menus the image makes with fw_create_menu. The descriptor and header are
// read live while the menu exists. Drawing asks the item handler (descriptor
// byte 28) for every item, with the window handle (a firmware record per
// window) and the index. Items and wide strings from fw_alloc_menu_item /
// fw_alloc_menu_ws belong to the menu: when an index is given a new item and
// text, the ones it showed before are freed; all are freed when the menu
// closes. The start item is 0 or 1, clamped into the item count (an empty
// menu selects 0). The records are read field by field when the menu is
// made and at every draw (docs/phone.md, "Records read as they stand").
//
// The global hook (descriptor byte 8), when not null, is called with (window
// handle, kMenuCreated) inside fw_create_menu and with (window handle,
// kMenuClosing) when the menu closes, before its items and texts are freed.
//
// Key events reach the key handler (descriptor byte 4) with a menu key
// message (its `keys` is, for the left soft key, the right soft key and
// Enter, the code of the soft-key descriptor shown there, else the key code;
// a menu whose soft-key list or table is gone shows none); its result 1 closes
// the menu, -1 keeps it, 0 leaves the key to the phone: on key-down, NAV_UP /
// NAV_DOWN move the selection (wrapping) and the right soft key closes the
// menu. Any other result is a fault.
#pragma once

#include <cstdint>

namespace korvi {

// Events the phone passes to a menu's global hook.
enum : uint32_t { kMenuCreated = 1, kMenuClosing = 2 };

}  // namespace korvi
