// Installation and unloading: main hooks the keyboard and the idle screen;
// the image leaves memory only by handing itself to the firmware's free
// routine (refused hook) or sequence killer (idle task closed).
#include "core/korvi.h"

extern "C" {

CsmDescriptor icsmd = {};
CsmMessageHandler old_icsm_onMessage = 0;
CsmCloseHandler old_icsm_onClose = 0;

void ElfKiller(void) {
  void* free_routine = fw_mfree_address();
  // Tail call: the routine frees the image and returns to the firmware.
  kill_data(ELF_BEGIN, free_routine);
}

void MyIDLECSM_onClose(CsmRecord* record) {
  fw_remove_key_hook(my_keyhook);
  void* killer = fw_seqkiller_address();
  // Tail call: the killer runs the idle task's own close handler, frees the
  // image and returns to the firmware.
  seqkill(record, (void*)old_icsm_onClose, ELF_BEGIN, killer);
}

int main(void) {
  mode = 0;
  InitConfig();
  fw_lock_sched();
  if (!fw_add_key_hook_end(my_keyhook)) {
    fw_show_msg(1, "Невозможно зарегистрировать обработчик!");
    fw_subproc(ElfKiller);
    fw_unlock_sched();
    return 0;
  }
  if (ENA_HELLO_MSG) fw_show_msg(1, "Korvi установлен!");

  CsmRecord* idle = &idle_record()->base;
  fw_memcpy(&icsmd, idle->desc, sizeof(CsmDescriptor));
  old_icsm_onClose = icsmd.onClose;
  old_icsm_onMessage = icsmd.onMessage;
  icsmd.onClose = MyIDLECSM_onClose;
  icsmd.onMessage = MyIDLECSM_onMessage;
  // Switched only once the copy is complete.
  idle->desc = &icsmd;

  under_idle = idle_record()->base.prev;
  fw_unlock_sched();
  return 0;
}

}  // extern "C"
