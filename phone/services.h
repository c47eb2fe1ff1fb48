// The phone's side of the firmware services: one typed body per row of
// firmware/services.h, with the row's parameters (names and types) and its
// result. The table in phone/services.cpp binds every row to its body by
// name, so a row without a body does not link, and a number lives only in
// the table.
//
// Where the bodies are, by area:
//   memory and 8-bit texts  phone/memory.cpp   fw_malloc fw_mfree fw_mfree_address fw_zeromem
//                                              fw_memcpy fw_strlen fw_strncmp fw_strstr fw_sprintf
//   wide strings            phone/wstring.cpp  fw_alloc_ws fw_free_ws fw_wstrcpy fw_wstrlen
//                                              fw_wsprintf fw_str_to_ws
//   files                   phone/files.cpp    fw_open fw_read fw_write fw_close
//   tasks and scheduling    phone/tasks.cpp    fw_csm_root fw_find_csm fw_create_csm fw_lock_sched
//                                              fw_unlock_sched fw_subproc fw_seqkiller_address
//   windows and the screen  phone/windows.cpp  fw_is_gui_on_top fw_close_gui fw_close_current_gui
//                                              fw_screen_width fw_screen_height fw_header_height
//                                              fw_draw_rounded_frame fw_show_msg
//                           phone/gui_records.cpp  fw_create_gui
//   menus                   phone/menus.cpp    fw_create_menu fw_get_cur_menu_item fw_alloc_menu_item
//                                              fw_alloc_menu_ws fw_set_menu_item_text
//   keypad and key hooks    phone/keypad.cpp   fw_add_key_hook_end fw_remove_key_hook
//                                              fw_send_message fw_is_unlocked
//   launching files         phone/launch.cpp   fw_execute_file
//
// A body runs only once the binder has checked every argument word
// (phone/services.cpp): its texts, wide strings, records and spans lie in
// memory the image may hand a service (phone/guest_memory.h). What only the
// body can bound, it checks itself through the phone's GuestMemory.
//
// A row whose number has bit 0x8000 (fw_csm_root, the screen sizes, the two
// routine addresses) has a body too: it gives what the firmware keeps under
// the number without the bit.
#pragma once

#include <cstdint>

#include "firmware/records.h"
#include "firmware/services.h"

namespace korvi {

class Phone;

class Services {
 public:
  explicit Services(Phone& phone) : phone_(phone) {}
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

#define KORVI_PHONE_SERVICE(number, name, result, params, args, count) result name params;
  KORVI_FW_SERVICES(KORVI_PHONE_SERVICE)
#undef KORVI_PHONE_SERVICE

 private:
  Phone& phone_;
};

}  // namespace korvi
