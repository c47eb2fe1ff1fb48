// The idle screen's message hook: the idle task's own handler runs first and
// its result is returned unchanged; Korvi adds reconfiguration and the
// call-hide rotation.
#include "core/korvi.h"

extern "C" {

int callhide_mode = 0;

// Used only when a configuration file has been saved: built for size.
__attribute__((cold)) int strcmp_nocase(const char* a, const char* b) {
  for (;;) {
    unsigned ca = (unsigned char)*a++;
    unsigned cb = (unsigned char)*b++;
    if (ca - 0x61u <= 0x19u) ca -= 0x20;
    if (cb - 0x61u <= 0x19u) cb -= 0x20;
    if (ca != cb) return (int)ca - (int)cb;
    if (ca == 0) return 0;
  }
}

}  // extern "C"

namespace {

// The configuration editor has saved the file at `path`: reload if it is
// the one last loaded or written. Seldom, so kept out of the message path
// and built for size.
__attribute__((cold, noinline)) void reconfigure(const char* path) {
  if (path && strcmp_nocase(successed_config_filename, path) == 0) {
    fw_show_msg(1, "Korvi config updated!");
    InitConfig();
  }
}

}  // namespace

extern "C" {

int MyIDLECSM_onMessage(CsmRecord* record, Message* message) {
  int result = old_icsm_onMessage(record, message);
  // Read after the idle task's handler: it may have opened or closed the window.
  int callhide_gui_id = (int)((IdleCsmRecord*)record)->callhide_gui_id;
  if (callhide_gui_id == 0) callhide_mode = 0;

  if (message->code == kMsgReconfigure) reconfigure((const char*)message->data0);
  if (message->code == kMsgCallHide) callhide_mode = 1;

  if (callhide_mode && fw_is_gui_on_top(callhide_gui_id)) {
    CsmRecord* idle = &idle_record()->base;
    CsmRecord* top = fw_csm_root()->queue->top;
    // With the idle task itself topmost nothing lies between: RotateCSMs
    // then moves nothing, and the idle task is already in front.
    RotateCSMs(top, idle);
    callhide_mode = 0;
  }
  return result;
}

}  // extern "C"
