// The task stack as Korvi changes it: one rotation that brings a task
// directly below a pivot by moving the records under the pivot, one at a
// time, to the bottom of the upper stack.
#include "tasks/stack.h"

extern "C" {

// The record directly below the idle task at installation; the upper stack
// is everything above it. Written once, by the installation.
CsmRecord* under_idle = nullptr;

unsigned csm_rotation_span(const CsmRecord* pivot, const CsmRecord* target) {
  if (!under_idle || !pivot || !target) return 0;
  unsigned count = 0;
  bool found = false;
  for (const CsmRecord* r = under_idle->next; r; r = r->next) {
    if (r == pivot) return found ? count : 0;
    if (r == target) found = true;
    ++count;
  }
  return 0;  // the pivot does not lie above under_idle
}

void RotateCSMs(CsmRecord* pivot, CsmRecord* target) {
  if (!target) return;
  // Only a target strictly between under_idle and the pivot can be reached;
  // any other would make the loop run for ever or tear the stack apart.
  unsigned span = csm_rotation_span(pivot, target);
  for (unsigned moves = 0; moves < span; ++moves) {
    CsmRecord* p = pivot->prev;
    // Unlink p from under the pivot.
    p->prev->next = pivot;
    pivot->prev = p->prev;
    // Insert it directly above under_idle.
    p->next = under_idle->next;
    under_idle->next->prev = p;
    under_idle->next = p;
    p->prev = under_idle;
    if (pivot->prev == target) return;
  }
}

}  // extern "C"
