// The interactive mode of korvi-phone (a terminal on both ends).
#pragma once

#include <string>

#include "scenario/script.h"

namespace korvi::tool {

// Boots the demo phone, installs Korvi and hands the phone to the user until
// 'q'. With `record` (a file name), every command typed or keyed is written
// there as a scenario after each command. Returns the exit status; *error
// says why when it could not start.
int run_interactive(RunOptions options, bool show_trace, std::string* error, const std::string& record = "");

}  // namespace korvi::tool
