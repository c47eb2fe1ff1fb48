// A phone with Korvi installed, and the few things the resident core's tests
// keep asking: configuration values in the file and in memory, service calls
// counted from a mark, the stack by names.
#pragma once

#include "phone/gui.h"
#include "phone/keypad.h"
#include "tests/fixture.h"

namespace korvi::test {

class CoreTest : public PhoneTest {
 public:
  // Fails the test on any fault so far, then boots a fresh phone with the
  // drives kept.
  void fresh_phone() {
    for (const std::string& f : take_faults()) ADD_FAILURE() << "phone fault: " << f;
    reboot(default_options());
  }

  // Sets a 32-bit configuration value in the file (read at every opening of
  // the switcher) and in the live block.
  void configure(uint32_t offset, uint32_t value) {
    ASSERT_TRUE(kit::configure(*phone, offset, value)) << "no configuration file of one block to change";
  }
  // Writes a default configuration file with one value changed (before installing).
  void configure_before_install(uint32_t offset, uint32_t value) {
    if (!phone->files().exists(kFirstConfig)) {
      ASSERT_TRUE(install());
      fresh_phone();
    }
    configure(offset, value);
  }

  void mark() { mark_ = phone->trace().size(); }
  size_t marked() const { return mark_; }
  // Calls of a service since the mark.
  int calls(uint32_t number) const {
    int n = 0;
    for (size_t i = mark_; i < phone->trace().size(); ++i) n += phone->trace()[i].number == number;
    return n;
  }
  // Arguments of each call of a service since the mark.
  std::vector<std::vector<uint32_t>> args_of(uint32_t number) const {
    std::vector<std::vector<uint32_t>> out;
    for (size_t i = mark_; i < phone->trace().size(); ++i)
      if (phone->trace()[i].number == number) out.push_back(phone->trace()[i].args);
    return out;
  }
  // Position in the trace (from the mark) of the first call of a service, -1 if none.
  int first(uint32_t number) const {
    for (size_t i = mark_; i < phone->trace().size(); ++i)
      if (phone->trace()[i].number == number) return static_cast<int>(i - mark_);
    return -1;
  }

  // Tasks above the daemons, bottom to top.
  std::vector<std::string> stack_names() const { return kit::stack_names(*phone); }
  std::string top_name() const { return phone->task_name(phone->queue()->top); }

  int mode() { return *var<int>("mode"); }
  int mode_red() { return *var<int>("mode_red"); }

  Keypad& keys() { return phone->keypad(); }
  Screen screen() { return phone->gui().screen(); }

 private:
  size_t mark_ = 0;
};

}  // namespace korvi::test
