// Shared by the rotation and the task list: where a record lies in the upper
// stack relative to a pivot.
#pragma once

#include "core/korvi.h"

extern "C" {

// The number of records strictly between under_idle and pivot when target is
// one of them, else 0 (also when under_idle or pivot is null, when pivot does
// not lie above under_idle, or when nothing lies between the two). Reads
// links only; target itself is never dereferenced.
unsigned csm_rotation_span(const CsmRecord* pivot, const CsmRecord* target);

}  // extern "C"
