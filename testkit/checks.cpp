/*
 * Judges the phone after an action: reported faults come first, then the task stack, then the
 * image's mode against that stack.
 */
#include "testkit/checks.h"

#include "testkit/image.h"
#include "testkit/stack.h"

namespace korvi::kit {

std::vector<std::string> take_faults(Phone& phone) {
  std::vector<std::string> f = phone.faults();
  phone.clear_faults();
  return f;
}

// Faults are only read here, so they are reported again on each call until take_faults() empties
// the list.
std::string broken_invariant(Phone& phone, const std::string& indent) {
  if (!phone.faults().empty()) {
    std::string s = "phone fault:";
    for (const std::string& f : phone.faults()) s += "\n" + indent + f;
    return s;
  }
  std::string why;
  if (!phone.check_stack(&why)) return "broken task stack: " + why;
  // Skipped when the lookup gives 0.
  if (const uint32_t mode = symbol_if_loaded(phone, "mode")) {
    const int32_t value = *at<const int32_t>(mode);
    if (value != 0 && !switcher_task(phone)) return "no switcher task exists but mode is " + std::to_string(value);
  }
  return "";
}

}  // namespace korvi::kit
