// Fuzz target: the text of the CSM list file. The switcher reads it at each
// opening of the task list and names every task from it; "{1}" .. "{5}" in
// the input stand for the descriptor addresses of the five open tasks, so
// that a short input can name them (every other byte is taken as it is).
#include <vector>

#include "fuzz/harness.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "testkit/config.h"
#include "testkit/stack.h"

using namespace korvi;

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
  p.files().write_all(kit::kListFile, fuzzing::expand_descriptors(text, descriptors, 5));
  h.install();

  // The list, every item drawn; a switch to the second item.
  h.switch_to_second();

  // A task closes while the list shows it; then Enter on its item.
  h.hold(kKeyEnter);
  int index = -1;
  CsmRecord* closing = nullptr;
  for (CsmRecord* r : p.stack())
    if (p.task_name(r) == "C") closing = r;
  if (h.image_symbol("nltop") && closing) {
    const std::vector<kit::NameListEntry> list = kit::name_list(p, 64);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].csm == addr_of(closing)) index = static_cast<int>(i);
    uint32_t id = closing->id;
    p.top_level([&] { p.close_task(id); });
    h.check("a task closed under the list");
  }
  if (h.switcher_exists() && index >= 0) {
    for (int guard = 0; guard < 64 && p.gui().screen().selected != index; ++guard) h.press(korvi::kKeyNavDown);
    h.press(kKeyEnter);
  }
  h.back_if_open();

  // The idle screen from the list; then the idle switch of the red key
  // ("Hide all tasks"), which counts the tasks with the same text.
  h.idle_from_list();
  if (kit::configure(p, kit::kCfgRedButton, kit::kRedHideAll)) {
    h.hold(kKeyEnter);  // reloads the configuration
    h.back_if_open();
    p.open_app("F");
    h.press(kKeyRed);
  }
  h.finish();
  return 0;
}
