// The task stack as the user sees it, the switcher task in it, and the
// image's list of task names: reading them back after an action, and
// clearing the upper stack before the next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "phone/phone.h"

namespace korvi::kit {

// Names of the tasks above the phone's daemons, bottom to top, as the phone
// names them ("idle", "switcher", the applications' names).
std::vector<std::string> stack_names(const Phone& phone);
// Names joined by single spaces ("idle A B").
std::string joined(const std::vector<std::string>& names);

// The phone's own tasks above its daemons but the idle task, bottom to top:
// applications, launched programs, the editor (none of the image's).
std::vector<CsmRecord*> phone_tasks(const Phone& phone);

// Closes every task above `under` but the idle task, lowest first, each as
// one top-level action.
void close_tasks_above(Phone& phone, const CsmRecord* under);

// The switcher task in the stack (its descriptor is the image's maincsm),
// null when none is open or no image is loaded.
CsmRecord* switcher_task(Phone& phone);

// The key of a task in the CSM list file: the address of its descriptor as
// eight hexadecimal digits, upper case as the firmware writes them.
std::string list_key(uint32_t descriptor, bool upper_case = true);
std::string list_key(const CsmRecord* record, bool upper_case = true);

// Puts list-file text (cp1251 bytes) and its NUL straight into the image's
// csm_text, as the switcher leaves it after reading the file; false when it
// does not fit (32768 bytes with the NUL).
bool set_list_text(Phone& phone, const std::string& text);

// An entry of the image's name list, the words as the image lays them out.
struct NameListEntry {
  uint32_t next;
  uint32_t name;  // the task's name, a wide string
  uint32_t csm;   // the task's record
};
// The name list from nltop, topmost entry first; at most `limit` entries
// (a list that runs in a cycle stops there), none without an image.
std::vector<NameListEntry> name_list(Phone& phone, size_t limit = 1000);

}  // namespace korvi::kit
