// Everything the parts of the image share: the global state and the
// operations, under the names the firmware and the tests know them by.
#pragma once

#include "firmware/fw.h"

extern "C" {

// ---- task stack and task list (tasks/)
struct NameListEntry {
  NameListEntry* next;
  WideString* name;
  CsmRecord* csm;
};
static_assert(sizeof(NameListEntry) == 12, "");

extern CsmRecord* under_idle;
extern NameListEntry* nltop;
extern char csm_text[32768];
extern char mmenu_hdr_txt[32];

void RotateCSMs(CsmRecord* pivot, CsmRecord* target);
void ClearNL(void);
void AddNL(WideString* name);
NameListEntry* get_nlitem(int index);
const char* find_name(CsmRecord* record);
int GetNumberOfDialogs(void);
void SwapCSMs(int silent, CsmRecord* target);

// ---- configuration (config/)
extern char successed_config_filename[128];
int LoadConfigData(const char* path);
void InitConfig(void);

// ---- menus, bookmarks, task-list menu (ui/)
extern MenuDescriptor bm_menu, mm_menu;
extern HeaderDescriptor bm_menuhdr, mm_menuhdr;
const char* bm_name(int index);
const char* bm_file(int index);
int RunBM(int index);
void ShowBMmenu(void);
void bm_menu_iconhndl(void* window, int index);
int bm_menu_onkey(void* window, MenuKeyMessage* message);
void bm_menu_ghook(void* window, int event);
void mm_menu_iconhndl(void* window, int index);
int mm_menu_onkey(void* window, MenuKeyMessage* message);
void mm_menu_ghook(void* window, int event);

// ---- switcher task and idle-switch window (ui/)
extern int mode;
extern int my_csm_id;
extern int do_idle;
extern const CsmDescriptor maincsm;
extern const int32_t minus11;
extern Rect Canvas;
extern const void* const gui_methods[kGuiMethodSlots];
void do_gui(int idle);

// ---- resident core (core/)
extern int mode_red;
extern int callhide_mode;
extern CsmDescriptor icsmd;
extern CsmMessageHandler old_icsm_onMessage;
extern CsmCloseHandler old_icsm_onClose;
int my_keyhook(int key, int message);
int MyIDLECSM_onMessage(CsmRecord* record, Message* message);
void MyIDLECSM_onClose(CsmRecord* record);
void ElfKiller(void);
int strcmp_nocase(const char* a, const char* b);
int main(void);

}  // extern "C"

// The idle task's record, looked up afresh through the CSM root.
static inline IdleCsmRecord* idle_record(void) {
  return (IdleCsmRecord*)fw_find_csm(fw_csm_root()->idle_id);
}
