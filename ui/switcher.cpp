// The switcher task: its state, its descriptor and handlers, and the
// idle-switch window that brings the idle screen to the front.
#include "core/korvi.h"

extern "C" {

// ---- switcher state
int mode = 0;       // 0: no switcher task; -1: one exists
int my_csm_id = 0;  // the switcher task created last; never cleared
int do_idle = 0;    // 1 while an idle-switch opening has not drawn yet

const int32_t minus11 = -11;

const CsmDescriptor maincsm = {
    maincsm_onmessage,
    maincsm_oncreate,
    0,
    0,
    0,
    0,
    maincsm_onclose,
    sizeof(SwitcherCsmRecord),
    1,
    &minus11,
};
static_assert(sizeof(SwitcherCsmRecord) == 44, "the switcher task's record is 44 bytes");

Rect Canvas = {0, 0, 0, 0};

const void* const gui_methods[kGuiMethodSlots] = {
    (const void*)method0, (const void*)method1, (const void*)method2, (const void*)method3,
    (const void*)method4, (const void*)method5, 0,                    (const void*)method7,
    (const void*)method8, (const void*)method9, 0,
};

}  // extern "C"

namespace {

// Handed to the firmware as the new task's initial data; it is not read.
uint32_t csm_init_data[sizeof(SwitcherCsmRecord) / 4];

// Stores the window id; a window the firmware could not make (id 0) ends the
// task at once, so that its close handler still brings mode back to 0.
void keep_window(SwitcherCsmRecord* task, int id) {
  task->gui_id = (uint32_t)id;
  if (id == 0) task->base.state = -3;
}

void open_task_list(SwitcherCsmRecord* task) {
  unsigned err;
  int fh = fw_open(csmlist_fname, kOpenReadFlags, kOpenReadMode, &err);
  if (fh == -1) {
    csm_text[0] = 0;
  } else {
    int n = fw_read(fh, csm_text, sizeof(csm_text) - 1, &err);
    fw_close(fh, &err);
    // A failed read leaves the text as it was; the last byte is never read
    // into, so the text always ends inside the buffer.
    if (n >= 0) csm_text[n] = 0;
  }

  set_header_rect(&mm_menuhdr);
  int count = GetNumberOfDialogs();
  keep_window(task, fw_create_menu(0, 0, &mm_menu, &mm_menuhdr, 1, count, 0, 0));
}

void open_idle_switch(SwitcherCsmRecord* task) {
  GuiRecord* gui = (GuiRecord*)fw_malloc(sizeof(GuiRecord));
  if (!gui) {
    // No window without its record: end the task straight away.
    keep_window(task, 0);
    return;
  }
  fw_zeromem(gui, sizeof(GuiRecord));
  gui->canvas = &Canvas;
  gui->word48 = 2;
  gui->methods = gui_methods;
  gui->free_fn = fw_mfree_address();

  int height = fw_screen_height();
  int width = fw_screen_width();
  Canvas.x1 = 0;
  Canvas.y1 = 0;
  Canvas.x2 = (int16_t)(width - 1);
  Canvas.y2 = (int16_t)(height - 1);

  // A window that could not be made takes no ownership: free the record.
  int id = fw_create_gui(gui);
  if (id == 0) fw_mfree(gui);
  keep_window(task, id);
}

}  // namespace

extern "C" {

void do_gui(int idle) {
  do_idle = idle;
  InitConfig();
  int id = fw_create_csm(&maincsm, csm_init_data, 0);
  my_csm_id = id;
  // Only a task that exists will close and bring mode back to 0.
  if (id != 0 && fw_find_csm(id)) mode = -1;
}

void maincsm_oncreate(CsmRecord* record) {
  SwitcherCsmRecord* task = (SwitcherCsmRecord*)record;
  task->base.state = 0;
  task->base.unk20 = 0;
  if (do_idle == 0)
    open_task_list(task);
  else
    open_idle_switch(task);
}

int maincsm_onmessage(CsmRecord* record, Message* message) {
  SwitcherCsmRecord* task = (SwitcherCsmRecord*)record;
  if (message->code == kMsgGuiClosed && message->data0 == task->gui_id) task->base.state = -3;
  return 1;
}

void maincsm_onclose(CsmRecord*) {
  ClearNL();
  mode = 0;
}

// ---- the idle-switch window

void method0(GuiRecord*) {
  SwapCSMs(1, &idle_record()->base);
  do_idle = 0;
  fw_close_current_gui(1);
}

void method1(GuiRecord* record) { record->state = 1; }
void method2(GuiRecord* record) { record->state = 0; }
void method3(GuiRecord* record) { record->state = 2; }
void method4(GuiRecord* record) {
  if (record->state == 2) record->state = 1;
}
int method5(GuiRecord*) { return 0; }

// The routine frees the record: hand over by tail call, so that it returns
// straight to the firmware.
int method7(GuiRecord* record, void* routine) { return kill_data(record, routine); }

int method8(GuiRecord*) { return 0; }
int method9(GuiRecord*) { return 0; }

}  // extern "C"
