// The task stack as Korvi changes it: one rotation that brings a task
// directly below a pivot by moving the records under the pivot, one at a
// time, to the bottom of the upper stack.
#include "tasks/stack.h"

extern "C" {

// The record directly below the idle task at installation; the upper stack
// is everything above it. Written once, by the installation.
CsmRecord* under_idle = nullptr;

}  // extern "C"

namespace {

// Whether target lies strictly between under_idle (u) and pivot, with pivot
// in the stack above under_idle. A step for each record from the pivot down
// to the target, and one for each record above the pivot (none for both
// callers' pivots, the topmost record and the switcher task).
inline bool rotation_possible(const CsmRecord* u, const CsmRecord* pivot, const CsmRecord* target) {
  if (!u || !pivot) return false;
  // The pivot is not under_idle and is linked into the stack: the record
  // below it leads back to it.
  const CsmRecord* r = pivot->prev;
  if (pivot == u || !r) return false;
  if (r->next != pivot) return false;
  // It lies above under_idle: the way up from it to the top does not meet
  // under_idle, nor comes back to the pivot.
  for (const CsmRecord* up = pivot->next; up; up = up->next)
    if (up == u || up == pivot) return false;
  // Down from the pivot to the target: reaching the bottom, under_idle or
  // the pivot again first means the target does not lie strictly between.
  // The target is only compared, never read: it may have been freed.
  for (r = pivot;;) {
    r = r->prev;
    if (!r) return false;
    if (r == u || r == pivot) return false;
    if (r == target) return true;
  }
}

// The rotation's stores are made one by one, in the algorithm's order: the
// compiler may not drop the ones a later move overwrites.
inline void set(CsmRecord** field, CsmRecord* value) { *(CsmRecord* volatile*)field = value; }

// One move: p, directly below the pivot with `below` under it, is unlinked
// and inserted directly above under_idle (u), under `lowest`.
inline void move(CsmRecord* pivot, CsmRecord* u, CsmRecord* p, CsmRecord* below, CsmRecord* lowest) {
  set(&below->next, pivot);
  set(&pivot->prev, below);
  set(&p->next, lowest);
  set(&lowest->prev, p);
  set(&u->next, p);
  set(&p->prev, u);
}

}  // namespace

extern "C" {

bool csm_rotate(CsmRecord* pivot, CsmRecord* target) {
  CsmRecord* const u = under_idle;
  // Only a target strictly between under_idle and the pivot can be reached;
  // any other would make the loop run for ever or tear the stack apart.
  if (!rotation_possible(u, pivot, target)) return false;

  // The first move. under_idle's next is read after the unlink: with a
  // single record between, the unlink rewrote it (to the pivot).
  CsmRecord* x = pivot->prev;
  CsmRecord* y = x->prev;
  set(&y->next, pivot);
  set(&pivot->prev, y);
  CsmRecord* lowest = u->next;
  set(&x->next, lowest);
  set(&lowest->prev, x);
  set(&u->next, x);
  set(&x->prev, u);
  // That single record was the target, and is back in its place.
  if (y == u) return true;

  // From here on the record below the pivot is the one that lay below the
  // record just moved (y), and the lowest record is the one just moved (x):
  // both are at hand. Three moves a round let the three records in play
  // take turns in the same variables without a copy.
  for (;;) {
    if (y == target) return true;
    CsmRecord* z = y->prev;
    move(pivot, u, y, z, x);
    if (z == target) return true;
    x = z->prev;
    move(pivot, u, z, x, y);
    if (x == target) return true;
    y = x->prev;
    move(pivot, u, x, y, z);
  }
}

void RotateCSMs(CsmRecord* pivot, CsmRecord* target) { csm_rotate(pivot, target); }

}  // extern "C"
