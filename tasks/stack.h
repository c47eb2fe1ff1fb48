// Shared by the rotation and the task list: where a record lies in the upper
// stack relative to a pivot.
#pragma once

#include "core/korvi.h"

extern "C" {

// Whether target lies strictly between under_idle and pivot, with pivot
// above under_idle (false also when any of the three is null). Follows next
// links up from under_idle; target itself is never dereferenced.
bool csm_rotation_possible(const CsmRecord* pivot, const CsmRecord* target);

// RotateCSMs, telling whether it moved anything: false, leaving the stack as
// it was, when the rotation is not possible.
bool csm_rotate(CsmRecord* pivot, CsmRecord* target);

}  // extern "C"
