// The task stack as Korvi changes it: one rotation that brings a task
// directly below a pivot by moving the records under the pivot, one at a
// time, to the bottom of the upper stack.
#include "tasks/stack.h"

extern "C" {

// The record directly below the idle task at installation; the upper stack
// is everything above it. Written once, by the installation.
CsmRecord* under_idle = nullptr;

bool csm_rotation_possible(const CsmRecord* pivot, const CsmRecord* target) {
  if (!under_idle || !pivot || !target) return false;
  // Up from under_idle to the target: meeting the pivot or the top first
  // means the target does not lie below the pivot ...
  const CsmRecord* r = under_idle->next;
  for (; r != target; r = r->next)
    if (!r || r == pivot) return false;
  // ... and on up to the pivot, which must lie above the target.
  for (r = r->next; r != pivot; r = r->next)
    if (!r) return false;
  return true;
}

bool csm_rotate(CsmRecord* pivot, CsmRecord* target) {
  // Only a target strictly between under_idle and the pivot can be reached;
  // any other would make the loop run for ever or tear the stack apart.
  if (!csm_rotation_possible(pivot, target)) return false;
  // Read once: the stores below write records, never under_idle, which the
  // compiler cannot tell by itself.
  CsmRecord* const u = under_idle;
  CsmRecord* p = pivot->prev;
  do {
    CsmRecord* below = p->prev;
    // Unlink p from under the pivot.
    below->next = pivot;
    pivot->prev = below;
    // Insert it directly above under_idle.
    CsmRecord* lowest = u->next;
    p->next = lowest;
    lowest->prev = p;
    u->next = p;
    p->prev = u;
    // Read afresh: with a single record between, the insertion rewrote it.
    p = pivot->prev;
  } while (p != target);
  return true;
}

void RotateCSMs(CsmRecord* pivot, CsmRecord* target) { csm_rotate(pivot, target); }

}  // extern "C"
