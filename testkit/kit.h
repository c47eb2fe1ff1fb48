// The test kit: what the unit tests, the benchmarks and the fuzzers share
// to drive a simulated phone with Korvi. It depends on the phone alone (no
// test framework), so it builds wherever the phone does, the fuzz build
// included. Everything is in namespace korvi::kit.
//
//   folder.h         TempDir: a fresh folder for the drives, removed after
//   image.h          the image's symbols, variables and functions by name
//                    (var, call, symbol_if_loaded; ImageAccess as members)
//   stack.h          the stack above the daemons by name, the phone's own
//                    tasks, the switcher task, closing the upper stack, CSM
//                    list keys, csm_text and the name list
//   config.h         file paths, value offsets and red-key modes of the
//                    configuration; configure(), removing the files;
//                    programs to launch
//   checks.h         faults taken, the invariants after every event
//   keyhook_cases.h  the key hook's cases and the state each starts from
#pragma once

#include "testkit/checks.h"
#include "testkit/config.h"
#include "testkit/folder.h"
#include "testkit/image.h"
#include "testkit/keyhook_cases.h"
#include "testkit/stack.h"
