/*
 * Reads the phone's task records and the image's variables into vectors and strings, and clears or
 * overwrites some of them before the next action. Returned CsmRecord pointers refer to the phone's
 * own records, so they are no use once the task is closed. The lookups of maincsm and nltop give 0
 * without an image, so those readers come back empty; set_list_text needs the image.
 */
#include "testkit/stack.h"

#include <cstdio>
#include <cstring>

#include "testkit/image.h"

namespace korvi::kit {

namespace {
constexpr size_t kCsmTextSize = 32768;  // char csm_text[32768]
}  // namespace

std::vector<std::string> stack_names(const Phone& phone) {
  std::vector<std::string> out;
  for (const CsmRecord* r : phone.user_stack()) out.push_back(phone.task_name(r));
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

std::vector<CsmRecord*> phone_tasks(const Phone& phone) {
  std::vector<CsmRecord*> out;
  for (CsmRecord* r : phone.user_stack())
    if (r->id != phone.idle_id() && phone.firmware_task(addr_of(r->desc))) out.push_back(r);
  return out;
}

void close_tasks_above(Phone& phone, const CsmRecord* under) {
  // Ids are collected before closing starts, because closing a task can invalidate its record and
  // the next link the walk follows.
  std::vector<uint32_t> gone;
  for (const CsmRecord* r = under->next; r; r = r->next)
    if (r != &phone.idle()->base) gone.push_back(r->id);
  for (uint32_t id : gone) phone.top_level([&] { phone.close_task(id); });
}

CsmRecord* switcher_task(Phone& phone) {
  const uint32_t maincsm = symbol_if_loaded(phone, "maincsm");
  for (CsmRecord* r : phone.stack())
    if (maincsm && addr_of(r->desc) == maincsm) return r;
  return nullptr;
}

std::string list_key(uint32_t descriptor, bool upper_case) {
  char buf[16];
  std::snprintf(buf, sizeof buf, upper_case ? "%08X" : "%08x", descriptor);
  return buf;
}

std::string list_key(const CsmRecord* record, bool upper_case) { return list_key(addr_of(record->desc), upper_case); }

bool set_list_text(Phone& phone, const std::string& text) {
  // The NUL needs a byte too: 32767 bytes of text fit, 32768 do not.
  if (text.size() >= kCsmTextSize) return false;
  std::memcpy(var<char>(phone, "csm_text"), text.c_str(), text.size() + 1);
  return true;
}

std::vector<NameListEntry> name_list(Phone& phone, size_t limit) {
  std::vector<NameListEntry> out;
  const uint32_t nltop = symbol_if_loaded(phone, "nltop");
  // nltop is the address of a variable holding the first entry's address, hence the extra read.
  for (uint32_t e = nltop ? *at<uint32_t>(nltop) : 0; e && out.size() < limit; e = at<NameListEntry>(e)->next)
    out.push_back(*at<NameListEntry>(e));
  return out;
}

}  // namespace korvi::kit
