// Faults and invariants: what every test, measurement and fuzzer asks of
// the phone after an action.
#pragma once

#include <string>
#include <vector>

#include "phone/phone.h"

namespace korvi::kit {

// The faults reported so far; the phone's list is emptied.
std::vector<std::string> take_faults(Phone& phone);

// The first invariant that does not hold, "" when all do: no phone fault
// (all of them listed, a line each after `indent`), a sound task stack, and
// a switcher task in the stack whenever the loaded image's mode is not 0.
std::string broken_invariant(Phone& phone, const std::string& indent = "  ");

}  // namespace korvi::kit
