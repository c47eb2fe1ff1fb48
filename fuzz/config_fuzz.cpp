// Fuzz target: the bytes of the configuration file. Korvi loads them at
// installation, again at every opening of the switcher and when the editor
// announces a save; the key hook reads the red-key mode and the keypad-lock
// setting, the bookmarks show their names and launch their files, "Config"
// opens the file in the editor, and the switcher reads the CSM list path.
#include <cstring>

#include "fuzz/harness.h"
#include "phone/keypad.h"
#include "testkit/config.h"

using namespace korvi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Harness h;
  Phone& p = h.boot();
  kit::put_programs(p.files());
  p.files().write_all(kit::kFirstConfig, std::string(reinterpret_cast<const char*>(data), size));
  p.open_app("App1");
  p.open_app("App2");
  h.install();

  // The bookmark menu: every name drawn; each bookmark chosen in turn until
  // one launches; then "Config" if the menus are still open.
  h.hold(kKeyEnter);
  if (h.switcher_exists()) {
    h.press(kKeyDigit0);
    for (int i = 0; i < 9 && h.switcher_exists(); ++i) {
      h.press(kKeyEnter);
      h.press(korvi::kKeyNavDown);
    }
    if (h.switcher_exists()) h.press(kKeyLeftSoft);
    h.back_if_open();
    h.back_if_open();
  }
  h.close_launched();

  // The digit keys of the task list: a digit whose bookmark launches nothing
  // keeps the list open for the next one.
  for (uint32_t digit = kKeyDigit0 + 1; digit <= kKeyDigit9;) {
    h.hold(kKeyEnter);
    if (!h.switcher_exists()) break;
    while (digit <= kKeyDigit9 && h.switcher_exists()) h.press(digit++);
    h.back_if_open();
    h.close_launched();
  }

  // The red key outside the idle screen, short and long, as the mode says.
  p.open_app("App3");
  h.press(kKeyRed);
  h.hold(kKeyRed);
  h.back_if_open();

  // The long press of Enter with the keypad locked.
  p.keypad().lock();
  h.hold(kKeyEnter);
  p.keypad().unlock();
  h.back_if_open();

  // The editor's announcement of a save of the file last loaded.
  uint32_t name = h.image_symbol("successed_config_filename");
  if (name) h.message_to_idle(kMsgReconfigure, at<const char>(name));
  h.finish();
  return 0;
}
