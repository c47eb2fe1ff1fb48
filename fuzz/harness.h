// What the libFuzzer targets share: a phone per input on one root folder
// (emptied for each input), the host image installed, user actions, and the
// checks after each of them. Any phone fault, broken invariant or leak ends
// the process with abort(), so that libFuzzer keeps the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "phone/phone.h"
#include "testkit/folder.h"

namespace korvi::fuzzing {

class Harness {
 public:

  // A fresh phone with empty drives, for the host image or the ARM image.
  Phone& boot(ImageKind kind = ImageKind::Host);
  Phone& phone() { return *phone_; }
  // Installs the host image; aborts when it cannot be installed.
  void install();

  // User actions, each settled and checked.
  void press(uint32_t key);
  void hold(uint32_t key);
  void message_to_idle(uint32_t code, const std::string& path);
  // Back (the right soft key) while a switcher task is open.
  void back_if_open();
  // The task list (a long press of Enter), Down and Enter: a switch to the
  // second listed task; then Back if the switcher is still open.
  void switch_to_second();
  // The task list and its left soft key, the idle screen; then Back if the
  // switcher is still open.
  void idle_from_list();
  // Closes every task that the phone opened for a launch (programs, editor).
  void close_launched();
  // Checks the invariants; aborts with what broke.
  void check(const char* after);
  // Shuts the phone down; aborts on a fault, a leak or an image not freed.
  void finish();

  bool switcher_exists() const;
  uint32_t image_symbol(const char* name) const;

 private:
  [[noreturn]] void die(const std::string& what, const char* after);

  kit::TempDir root_{"korvi-libfuzzer"};
  std::unique_ptr<Phone> phone_;
};

// Descriptor tokens "{1}" .. "{9}" in a text become the eight hexadecimal
// digits of the descriptor address of the given task (as a CSM list file
// names it); every other byte stays as it is.
std::string expand_descriptors(const std::string& text, const uint32_t* descriptors, unsigned count);

}  // namespace korvi::fuzzing
