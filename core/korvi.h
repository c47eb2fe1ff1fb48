// Everything the parts of the image share: the global state and the
// operations, under the names the firmware and the tests know them by.
#pragma once

#include "firmware/fw.h"

// In the ARM image every name below is defined inside the image: protected
// visibility lets the compiler reach the data pc-relative instead of through
// the GOT, and the names stay global symbols for whoever looks them up.
#if defined(__arm__)
#pragma GCC visibility push(protected)
#endif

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
// The configuration block (2772 bytes, the whole file) is config_block; the
// values inside it are read in place under these names.
enum : unsigned { kConfigSize = 2772 };
extern char csmlist_fname[128];
extern int ENA_HELLO_MSG;
extern int RED_BUT_MODE;
extern int ENA_LOCK;
extern char BM1NAME[32], BM2NAME[32], BM3NAME[32], BM4NAME[32], BM5NAME[32], BM6NAME[32],
    BM7NAME[32], BM8NAME[32], BM9NAME[32];
extern char BM1FILE[128], BM2FILE[128], BM3FILE[128], BM4FILE[128], BM5FILE[128], BM6FILE[128],
    BM7FILE[128], BM8FILE[128], BM9FILE[128];
extern char successed_config_filename[128];
int LoadConfigData(const char* path);
void InitConfig(void);

// ---- menus, bookmarks, task-list menu (ui/)
extern MenuDescriptor bm_menu, mm_menu;
extern HeaderDescriptor bm_menuhdr, mm_menuhdr;
extern const uint32_t menusoftkeys[3];
extern const SoftKeyTable menu_skt, mm_menu_skt;
extern const SoftKeyDescriptor menu_sk[3], mm_menu_sk[3];
// The header rectangle rule: run on a menu's header right before the menu is created.
void set_header_rect(HeaderDescriptor* header);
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
void maincsm_oncreate(CsmRecord* record);
int maincsm_onmessage(CsmRecord* record, Message* message);
void maincsm_onclose(CsmRecord* record);
void method0(GuiRecord* record);
void method1(GuiRecord* record);
void method2(GuiRecord* record);
void method3(GuiRecord* record);
void method4(GuiRecord* record);
int method5(GuiRecord* record);
int method7(GuiRecord* record, void* routine);
int method8(GuiRecord* record);
int method9(GuiRecord* record);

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

#if defined(__arm__)
#pragma GCC visibility pop
#endif

// The idle task's record, looked up afresh through the CSM root.
static inline IdleCsmRecord* idle_record(void) {
  return (IdleCsmRecord*)fw_find_csm(fw_csm_root()->idle_id);
}
