// Shared by the rotation and the task list.
#pragma once

#include "core/korvi.h"

extern "C" {

// RotateCSMs, telling whether it moved anything: false, leaving every link
// as it was, when target does not lie strictly between under_idle and a
// pivot in the stack above under_idle.
bool csm_rotate(CsmRecord* pivot, CsmRecord* target);

}  // extern "C"
