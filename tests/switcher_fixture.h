// Fixture for the switcher task and its task-list menu: the image installed,
// tasks opened and named through the CSM list file, the switcher opened as
// the key hook opens it, and the screen and the stack read back.
#pragma once

#include <string>
#include <vector>

#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "tests/task_stack.h"

namespace korvi::test {

class SwitcherTest : public TaskStackTest {
 protected:
  Gui& gui() { return phone->gui(); }
  Screen screen() { return gui().screen(); }

  int mode() { return *var<int>("mode"); }
  int do_idle() { return *var<int>("do_idle"); }
  int my_csm_id() { return *var<int>("my_csm_id"); }
  // The switcher task's record, or null when it does not exist.
  SwitcherCsmRecord* switcher() {
    return reinterpret_cast<SwitcherCsmRecord*>(phone->find_task(static_cast<uint32_t>(my_csm_id())));
  }

  void write_list(const std::string& text) { ASSERT_TRUE(phone->files().write_all(kListFile, text)); }
  // A list-file line naming the task by its own phone name.
  std::string line(const CsmRecord* r, const std::string& name) { return key(r) + " " + name + "\r\n"; }
  // Opens "A B C" above the idle task and names them so in the list file.
  std::map<std::string, CsmRecord*> build_named(const std::string& names) {
    auto tasks = build(names);
    std::string text;
    for (auto& [name, r] : tasks)
      if (name != "I" && name != "U") text += line(r, name);
    write_list(text);
    return tasks;
  }

  // Opens the switcher as the key hook does: one top-level action.
  void open_switcher(int idle) { call("do_gui", static_cast<uint32_t>(idle)); }

  // One key-down and key-up delivered to the front window, then settled.
  void press(uint32_t key) { phone->keypad().press(key); }

  // Phone name of the task whose window is in front.
  std::string front_task() {
    CsmRecord* r = phone->find_task(screen().owner);
    if (!r) return "(none)";
    return phone->task_name(r) == "idle" ? "I" : phone->task_name(r);
  }
};

}  // namespace korvi::test
