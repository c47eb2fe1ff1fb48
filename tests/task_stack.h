// Fixture for the task stack and the task list: the image installed, the
// upper stack anchored as installation anchors it, and helpers to open
// tasks and read the stack and the name list back.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/fixture.h"

namespace korvi::test {

class TaskStackTest : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_TRUE(install());
    // As the installation does: the record directly below the idle task.
    *var<CsmRecord*>("under_idle") = phone->idle()->base.prev;
  }

  void TearDown() override {
    // The switcher task's close handler would free the list.
    if (phone && phone->image_loaded()) call("ClearNL");
    PhoneTest::TearDown();
  }

  CsmRecord* under_idle() { return *var<CsmRecord*>("under_idle"); }
  CsmRecord* record(uint32_t id) { return phone->find_task(id); }

  // A task on top of the stack.
  CsmRecord* open(const std::string& name, const std::string& marker = "") {
    return record(phone->open_app(name, marker));
  }
  // A task on top that stands for the switcher task: SwapCSMs finds it
  // through my_csm_id.
  CsmRecord* open_pivot(const std::string& name = "S") {
    uint32_t id = phone->open_app(name);
    *var<int>("my_csm_id") = static_cast<int>(id);
    return record(id);
  }
  void close(CsmRecord* r) {
    uint32_t id = r->id;
    phone->top_level([&] { phone->close_task(id); });
  }

  // Closes every task above under_idle but the idle task, then opens the
  // named tasks ("A B C") on top in that order; returns them by name.
  std::map<std::string, CsmRecord*> build(const std::string& names) {
    close_tasks_above(*phone, under_idle());
    std::map<std::string, CsmRecord*> out{{"I", &phone->idle()->base}, {"U", under_idle()}};
    size_t start = 0;
    while (start < names.size()) {
      size_t end = names.find(' ', start);
      if (end == std::string::npos) end = names.size();
      std::string name = names.substr(start, end - start);
      out[name] = open(name);
      start = end + 1;
    }
    return out;
  }

  // Names of the upper stack, bottom to top, joined by spaces ("I A B S").
  std::string upper() {
    std::string out;
    for (CsmRecord* r = under_idle()->next; r; r = r->next) {
      if (!out.empty()) out += ' ';
      out += phone->task_name(r) == "idle" ? "I" : phone->task_name(r);
    }
    return out;
  }

  // The name list, topmost entry first.
  std::vector<NameListEntry> entries() { return name_list(*phone); }
  std::string name_of(const NameListEntry& e) {
    return e.name ? wide_to_utf8(phone->wide().get(e.name)) : "(null)";
  }
  // UTF-8 names of the listed tasks, topmost first.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const NameListEntry& e : entries()) out.push_back(name_of(e));
    return out;
  }

  // Writes list-file text (cp1251 bytes) straight into csm_text.
  void set_list_text(const std::string& text) {
    ASSERT_TRUE(kit::set_list_text(*phone, text)) << "a list text of " << text.size() << " bytes does not fit csm_text";
  }
  // The list-file key of a task: its descriptor address as "%08X".
  static std::string key(const CsmRecord* r, bool upper_case = true) { return list_key(r, upper_case); }

  std::string header() { return var<char>("mmenu_hdr_txt"); }
};

}  // namespace korvi::test
