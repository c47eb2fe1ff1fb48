// Shared by the rotation, the task list and the task-list menu.
#pragma once

#include "core/korvi.h"

#if defined(__arm__)
#pragma GCC visibility push(protected)
#endif

extern "C" {

// The task list's cursor: the entry that follows the one get_nlitem gave
// last, with its index (null past the end). The menu asks for its items in
// order, and each is then at hand. ClearNL and AddNL drop it, as entries
// are only ever added at the head and freed all at once.
struct NameListCursor {
  NameListEntry* entry;
  unsigned index;
};
extern NameListCursor nl_cursor;

// get_nlitem for an index that does not follow the one given last.
NameListEntry* nlitem_from_top(int index);

// RotateCSMs, telling whether it moved anything: false, leaving every link
// as it was, when target does not lie strictly between under_idle and a
// pivot in the stack above under_idle.
bool csm_rotate(CsmRecord* pivot, CsmRecord* target);

}  // extern "C"

#if defined(__arm__)
#pragma GCC visibility pop
#endif

// get_nlitem's work, inline for the menu's item handler.
static inline NameListEntry* nlitem(int index) {
  if ((unsigned)index != nl_cursor.index) return nlitem_from_top(index);
  NameListEntry* entry = nl_cursor.entry;
  if (entry) {
    nl_cursor.entry = entry->next;
    nl_cursor.index = (unsigned)index + 1;
  }
  return entry;
}
