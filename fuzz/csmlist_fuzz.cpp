// Fuzz target: the text of the CSM list file. The switcher reads it at each
// opening of the task list and names every task from it; "{1}" .. "{5}" in
// the input stand for the descriptor addresses of the five open tasks, so
// that a short input can name them (every other byte is taken as it is).
#include <cstring>

#include "fuzz/harness.h"
#include "phone/gui.h"
#include "phone/keypad.h"

using namespace korvi;

namespace {
const char* const kConfigPath = "4:\\ZBin\\etc\\Korvi.bcfg";
const char* const kListPath = "4:\\ZBin\\etc\\CSMlist.txt";
constexpr uint32_t kRedButtonOffset = 328;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Harness h;
  Phone& p = h.boot();
  uint32_t descriptors[5];
  const char* names[5] = {"A", "B", "C", "D", "E"};
  for (unsigned i = 0; i < 5; ++i) {
    uint32_t id = p.open_app(names[i], i == 4 ? "Marked" : "");
    descriptors[i] = addr_of(p.find_task(id)->desc);
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  p.files().write_all(kListPath, fuzzing::expand_descriptors(text, descriptors, 5));
  h.install();

  // The list, every item drawn; a switch to the second item.
  h.hold(kKeyEnter);
  h.press(kKeyNavDown);
  h.press(kKeyEnter);
  if (h.switcher_exists()) h.press(kKeyRightSoft);

  // A task closes while the list shows it; then Enter on its item.
  h.hold(kKeyEnter);
  int index = -1, i = 0;
  uint32_t nltop = h.image_symbol("nltop");
  CsmRecord* closing = nullptr;
  for (CsmRecord* r : p.stack())
    if (p.task_name(r) == "C") closing = r;
  if (nltop && closing) {
    // Name-list entries: next, name, csm.
    for (uint32_t e = *at<uint32_t>(nltop); e && i < 64; e = at<uint32_t>(e)[0], ++i)
      if (at<uint32_t>(e)[2] == addr_of(closing)) index = i;
    uint32_t id = closing->id;
    p.top_level([&] { p.close_task(id); });
    h.check("a task closed under the list");
  }
  if (h.switcher_exists() && index >= 0) {
    for (int guard = 0; guard < 64 && p.gui().screen().selected != index; ++guard) h.press(korvi::kKeyNavDown);
    h.press(kKeyEnter);
  }
  if (h.switcher_exists()) h.press(kKeyRightSoft);

  // The idle screen from the list; then the idle switch of the red key
  // ("Hide all tasks"), which counts the tasks with the same text.
  h.hold(kKeyEnter);
  h.press(kKeyLeftSoft);
  if (h.switcher_exists()) h.press(kKeyRightSoft);
  std::string config;
  if (p.files().read_all(kConfigPath, &config) && config.size() >= kRedButtonOffset + 4) {
    const uint32_t hide_all = 2;
    std::memcpy(&config[kRedButtonOffset], &hide_all, 4);
    p.files().write_all(kConfigPath, config);
    h.hold(kKeyEnter);  // reloads the configuration
    if (h.switcher_exists()) h.press(kKeyRightSoft);
    p.open_app("F");
    h.press(kKeyRed);
  }
  h.finish();
  return 0;
}
