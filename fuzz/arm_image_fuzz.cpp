// Fuzz target: the bytes of the ARM image itself. The input is an image file
// (the seed is the ARM image of this build without its debug sections); the
// phone loads it on the emulated ARM926 and, when it loads, runs a short
// session: the task list opened, a switch, the red key, the idle switch,
// call-hide messages, the bookmark menu and the editor, the keypad lock, the
// editor's announcement of a save, shutdown. A broken image is expected to make
// phone faults; what must never happen is a crash, a hang or a sanitizer
// error of the phone itself, whatever the image does with its pointers.
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz/harness.h"
#include "phone/keypad.h"

using namespace korvi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::Harness h;
  Phone& p = h.boot(ImageKind::Arm);
  const std::string path = p.files().root() + "/image.elf";
  if (!std::ofstream(path, std::ios::binary | std::ios::trunc)
           .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size)))
    return 0;
  p.open_app("App1");
  p.open_app("App2", "Marked");
  p.files().write_all("4:\\ZBin\\etc\\CSMlist.txt", "00000000 none\n");
  if (p.install(path)) {
    // "Hide all tasks", so that the red key makes the idle switch (the
    // configuration value at byte 328 of config_block, where the image has one).
    const uint32_t config = p.cpu().symbol("config_block");
    // (A mutated symbol table may place it anywhere: a byte copy, not a word store.)
    const uint32_t hide_all = 2;
    if (config && p.guest().readable(config + 328, 4)) std::memcpy(at<void>(config + 328), &hide_all, 4);
    Keypad& k = p.keypad();
    k.hold(kKeyEnter);
    k.press(kKeyNavDown);
    k.press(kKeyEnter);
    k.hold(kKeyEnter);
    k.press(kKeyRightSoft);
    k.press(kKeyRed);
    k.hold(kKeyRed);
    k.press(kKeyDigit0 + 1);
    // The call-hide message with the idle task's call window named, then
    // with none.
    p.set_callhide(Phone::CallHide::Window);
    p.send_message(p.idle_id(), kMsgCallHide);
    p.settle();
    p.set_callhide(Phone::CallHide::None);
    p.send_message(p.idle_id(), kMsgCallHide);
    p.settle();
    // The bookmark menu, its first bookmark, "Config" (the phone's editor),
    // Back twice; the long press of Enter with the keypad locked; the
    // editor's announcement of a save.
    k.hold(kKeyEnter);
    k.press(kKeyDigit0);
    k.press(kKeyEnter);
    k.press(kKeyLeftSoft);
    k.press(kKeyRightSoft);
    k.press(kKeyRightSoft);
    k.lock();
    k.hold(kKeyEnter);
    k.unlock();
    const uint32_t saved = p.firmware_text("4:\\ZBin\\etc\\Korvi.bcfg");
    p.send_message(p.idle_id(), kMsgReconfigure, 0, saved);
    p.settle();
    p.free_firmware(saved);
  }
  p.shutdown();
  return 0;
}
