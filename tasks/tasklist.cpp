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
// Dropped, it is a null entry at index -1, which is what get_nlitem must
// give for -1 anyway.
NameListCursor nl_cursor = {nullptr, ~0u};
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

// find_name's work.
inline const char* lookup_name(const CsmRecord* record) {
  char key[40];
  unsigned desc = (unsigned)(uintptr_t)record->desc;
  fw_sprintf(key, "%08X ", desc);
  const char* hit = fw_strstr(csm_text, key);
  if (hit) return hit + kKeyBytes;
  fw_sprintf(unknown_name, "Unknown %08X!", desc);
  return unknown_name;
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

  const char* text = lookup_name(record);  // find_name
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

inline void drop_cursor() {
  nl_cursor.entry = nullptr;
  nl_cursor.index = ~0u;
}

// AddNL's work, giving the new head entry, its csm already set; null when
// no entry could be had (the name is then freed and the list stays as it
// was). Leaves the cursor to the caller.
inline NameListEntry* push_name(WideString* name, CsmRecord* csm) {
  NameListEntry* entry = (NameListEntry*)fw_malloc(sizeof(NameListEntry));
  if (!entry) {
    if (name) fw_free_ws(name);
    return nullptr;
  }
  entry->name = name;
  entry->csm = csm;
  // The entry is the new head: its next is the old head, null or not.
  fw_lock_sched();
  entry->next = nltop;
  nltop = entry;
  fw_unlock_sched();
  return entry;
}

}  // namespace

extern "C" {

// The walk calls it rather than having it inline: its fixed part is no
// longer for that, and the code is smaller.
__attribute__((noinline)) void ClearNL(void) {
  drop_cursor();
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

// AddNL and find_name are what the other parts and the tests call; the walk
// has their work inline, so these run seldom and are built for size.
//
// AddNL takes the name over: when no entry can be had, the name is freed and the
// list stays as it was, so callers tell success by a new head.
// The caller sets the new head's csm.
__attribute__((cold)) void AddNL(WideString* name) {
  drop_cursor();
  push_name(name, nullptr);
}

// get_nlitem for an index that does not follow the one given last: from the
// head of the list. Once a draw of the menu and once for Enter, so built for
// size.
__attribute__((cold)) NameListEntry* nlitem_from_top(int index) {
  if (index < 0) return nullptr;
  NameListEntry* entry = nltop;
  for (int steps = index; entry && steps; --steps) entry = entry->next;
  if (entry) {
    nl_cursor.entry = entry->next;
    nl_cursor.index = (unsigned)index + 1;
  }
  return entry;
}

NameListEntry* get_nlitem(int index) { return nlitem(index); }

__attribute__((cold)) const char* find_name(CsmRecord* record) { return lookup_name(record); }

int GetNumberOfDialogs(void) {
  // Before installation there is no upper stack: nothing is listed.
  CsmRecord* const u = under_idle;
  ClearNL();
  const CsmRecord* idle = fw_find_csm(fw_csm_root()->idle_id);
  int count = 0;
  for (CsmRecord* record = u ? u->next : nullptr; record; record = record->next) {
    WideString* name = display_name(record, idle);
    if (!name) continue;
    // AddNL, with the csm set at once. ClearNL has dropped the cursor and
    // nothing reads the list before the walk ends.
    if (!push_name(name, record)) continue;  // the name has been freed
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
