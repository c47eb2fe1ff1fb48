// Bookmarks: nine name and file pairs of the configuration block, launched
// from the task-list menu's digit keys or from the bookmark menu, whose
// "Config" soft key opens Korvi's own configuration file in the editor.
#include "core/korvi.h"

namespace {

// Read in place at every use, so a reloaded configuration counts at once.
char* const kNames[9] = {BM1NAME, BM2NAME, BM3NAME, BM4NAME, BM5NAME, BM6NAME, BM7NAME, BM8NAME, BM9NAME};
char* const kFiles[9] = {BM1FILE, BM2FILE, BM3FILE, BM4FILE, BM5FILE, BM6FILE, BM7FILE, BM8FILE, BM9FILE};

// Hands an 8-bit path to the firmware, which opens it by its type. False
// when no wide string could be had: nothing was handed over then.
bool execute(const char* path) {
  WideString* ws = fw_alloc_ws(150);
  if (!ws) return false;
  fw_str_to_ws(ws, path, 128);
  fw_execute_file(ws, 0, 0);
  fw_free_ws(ws);
  return true;
}

// Closes the task-list menu through the switcher task's gui_id. With no
// switcher task alive under my_csm_id there is no task-list window to close.
void close_task_list(void) {
  CsmRecord* task = fw_find_csm(my_csm_id);
  if (task && task->desc == &maincsm) fw_close_gui((int)((SwitcherCsmRecord*)task)->gui_id, 1);
}

}  // namespace

extern "C" {

const char* bm_name(int index) { return (unsigned)index < 9 ? kNames[index] : 0; }

const char* bm_file(int index) { return (unsigned)index < 9 ? kFiles[index] : 0; }

int RunBM(int index) {
  const char* path = bm_file(index);
  if (!path) return 0;
  if (fw_strlen(path) == 0) return 0;
  return execute(path) ? 1 : 0;
}

void ShowBMmenu(void) {
  set_header_rect(&bm_menuhdr);
  fw_create_menu(0, 0, &bm_menu, &bm_menuhdr, 0, 9, 0, 0);
}

void bm_menu_iconhndl(void* window, int index) {
  void* item = fw_alloc_menu_item(window);
  if (!item) return;  // no item, no text: the index stays as it was
  const char* name = bm_name(index);
  WideString* text;
  if (!name) {
    text = fw_alloc_menu_ws(window, 10);
    if (!text) return;
    fw_wsprintf(text, "error", 0);
  } else if (fw_strlen(name) == 0) {
    text = fw_alloc_menu_ws(window, 10);
    if (!text) return;
    fw_wsprintf(text, "Empty", 0);
  } else {
    text = fw_alloc_menu_ws(window, fw_strlen(name));
    if (!text) return;
    fw_wsprintf(text, "%t", name);
  }
  fw_set_menu_item_text(window, item, text, index);
}

int bm_menu_onkey(void* window, MenuKeyMessage* message) {
  int index = fw_get_cur_menu_item(window);
  int keys = message->keys;
  if (keys == (int)kSoftCodeLeft) {
    // "Config": the file last loaded or written, even when that is none yet.
    if (!execute(successed_config_filename)) return -1;
    close_task_list();
    return 1;
  }
  if (keys == (int)kSoftCodeMiddle) {
    if (RunBM(index) == 0) return -1;
    close_task_list();
    return 1;
  }
  // "Close" and everything else: the firmware's own handling.
  return 0;
}

}  // extern "C"
