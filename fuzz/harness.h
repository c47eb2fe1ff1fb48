// What the libFuzzer targets share: a phone per input on one root folder
// (emptied for each input), the host image installed, user actions, and the
// checks after each of them. Any phone fault, broken invariant or leak ends
// the process with abort(), so that libFuzzer keeps the input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "phone/phone.h"

namespace korvi::fuzzing {

class Harness {
 public:
  Harness();
  ~Harness();

  // A fresh phone with empty drives.
  Phone& boot();
  Phone& phone() { return *phone_; }
  // Installs the host image; aborts when it cannot be installed.
  void install();

  // User actions, each settled and checked.
  void press(uint32_t key);
  void hold(uint32_t key);
  void message_to_idle(uint32_t code, const std::string& path);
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

  std::string root_;
  std::unique_ptr<Phone> phone_;
  uint32_t mode_ = 0, maincsm_ = 0;
};

// Descriptor tokens "{1}" .. "{9}" in a text become the eight hexadecimal
// digits of the descriptor address of the given task (as a CSM list file
// names it); every other byte stays as it is.
std::string expand_descriptors(const std::string& text, const uint32_t* descriptors, unsigned count);

}  // namespace korvi::fuzzing
