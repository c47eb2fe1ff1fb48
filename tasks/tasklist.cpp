// The task list: every task of the upper stack with a display name, topmost
// first, and the switch that brings one of them directly below the switcher
// task.
#include <stddef.h>

#include "tasks/stack.h"

static_assert(offsetof(NameListEntry, next) == 0, "");
static_assert(offsetof(NameListEntry, name) == 4, "");
static_assert(offsetof(NameListEntry, csm) == 8, "");

extern "C" {

NameListEntry* nltop = nullptr;
char csm_text[32768] = {};
char mmenu_hdr_txt[32] = {};

}  // extern "C"

namespace {

enum : int {
  kIdleNameCapacity = 40,
  kNameCapacity = 64,
  kNameBytes = 63,  // of a list-file name, the rest is dropped
  kKeyBytes = 9,    // "%08X " in the list text
};

// Fallback name of the last task the list file does not name.
char unknown_name[40] = {};

// Colour of the dim overlay, used for both its pen and its brush.
const char dim_colour[4] = {0, 0, 0, 0x32};

// The name marker a task carries right after its descriptor, or null.
const WideString* name_marker(const CsmDescriptor* desc) {
  if (!desc) return nullptr;
  const uint32_t* marker = (const uint32_t*)((const char*)desc + kNameMarkerOffset);
  if (marker[1] != kNameMarkerWord1 || marker[2] != kNameMarkerWord2) return nullptr;
  return (const WideString*)marker;
}

// A new wide string holding the task's display name, or null when the task
// is not listed or no string could be had.
WideString* display_name(CsmRecord* record, const CsmRecord* idle) {
  if (record == idle) {
    WideString* ws = fw_alloc_ws(kIdleNameCapacity);
    if (ws) fw_wsprintf(ws, "IDLE Screen", nullptr);
    return ws;
  }
  if (record->desc == &maincsm) return nullptr;

  // A marker name that does not fit is not used: no service copies part of
  // a wide string, so the task is named as if it carried none.
  const WideString* marker = name_marker(record->desc);
  if (marker && fw_wstrlen(marker) <= kNameCapacity) {
    WideString* ws = fw_alloc_ws(kNameCapacity);
    if (ws) fw_wstrcpy(ws, marker);
    return ws;
  }

  const char* text = find_name(record);
  if (fw_strncmp(text, "!SKIP!", 6) == 0) return nullptr;
  char name[kNameBytes + 1];
  const unsigned char* from = (const unsigned char*)text;
  char* to = name;
  char* const end = name + kNameBytes;
  while (to != end && *from >= 0x20) *to++ = (char)*from++;
  *to = 0;
  WideString* ws = fw_alloc_ws(kNameCapacity);
  if (ws) fw_wsprintf(ws, "%t", name);
  return ws;
}

// AddNL's work, giving the new head entry; null when no entry could be had
// (the name is then freed and the list stays as it was).
NameListEntry* push_name(WideString* name) {
  NameListEntry* entry = (NameListEntry*)fw_malloc(sizeof(NameListEntry));
  if (!entry) {
    if (name) fw_free_ws(name);
    return nullptr;
  }
  entry->name = name;
  entry->next = nullptr;
  entry->csm = nullptr;
  fw_lock_sched();
  if (nltop) entry->next = nltop;
  nltop = entry;
  fw_unlock_sched();
  return entry;
}

}  // namespace

extern "C" {

void ClearNL(void) {
  fw_lock_sched();
  NameListEntry* entry = nltop;
  nltop = nullptr;
  fw_unlock_sched();
  while (entry) {
    if (entry->name) fw_free_ws(entry->name);
    NameListEntry* next = entry->next;
    fw_mfree(entry);
    entry = next;
  }
}

// Takes the name over: when no entry can be had, the name is freed and the
// list stays as it was, so callers tell success by a new head.
void AddNL(WideString* name) { push_name(name); }

NameListEntry* get_nlitem(int index) {
  if (index < 0) return nullptr;
  NameListEntry* entry = nltop;
  for (; entry && index > 0; --index) entry = entry->next;
  return entry;
}

const char* find_name(CsmRecord* record) {
  char key[40];
  unsigned desc = (unsigned)(uintptr_t)record->desc;
  fw_sprintf(key, "%08X ", desc);
  const char* hit = fw_strstr(csm_text, key);
  if (hit) return hit + kKeyBytes;
  fw_sprintf(unknown_name, "Unknown %08X!", desc);
  return unknown_name;
}

int GetNumberOfDialogs(void) {
  CsmRecord* record = under_idle ? under_idle->next : nullptr;
  ClearNL();
  const CsmRecord* idle = fw_find_csm(fw_csm_root()->idle_id);
  int count = 0;
  for (; record; record = record->next) {
    WideString* name = display_name(record, idle);
    if (!name) continue;
    NameListEntry* entry = push_name(name);  // AddNL
    if (!entry) continue;  // the name has been freed
    entry->csm = record;
    ++count;
  }
  fw_sprintf(mmenu_hdr_txt, "Korvi2.0: %d dialogs", (unsigned)count);
  return count;
}

void SwapCSMs(int silent, CsmRecord* target) {
  if (GetNumberOfDialogs() < 2) return;
  if (!target) return;
  CsmRecord* pivot = fw_find_csm(my_csm_id);
  if (!pivot) return;
  // The target may have closed, or may lie above the switcher task, since
  // the list was built: then nothing is switched and nothing drawn.
  if (!csm_rotate(pivot, target)) return;
  if (silent) return;
  int height = fw_screen_height();
  int width = fw_screen_width();
  fw_draw_rounded_frame(0, 24, width - 1, height - 1, 0, 0, 0, dim_colour, dim_colour);
}

}  // extern "C"
