/*
 * Drives one phone through the life of a fuzz input: boot() builds it, install() and the actions
 * work on it, and finish() destroys it, so boot() must come first and again after finish().
 * Actions end in check(), which passes a non-empty description of a broken invariant to die().
 */
#include "fuzz/harness.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "phone/keypad.h"
#include "phone/watchdog.h"
#include "testkit/checks.h"
#include "testkit/image.h"
#include "testkit/stack.h"

namespace korvi::fuzzing {

Phone& Harness::boot(ImageKind kind) {
  // A handler that never returns is left to libFuzzer's -timeout, which
  // keeps the input; the phone's watchdog would end the process without it.
  watchdog::set_handler_seconds(0);
  // The old phone must go before the new one is built: the arena maps a fixed address and aborts
  // if it is still taken. A target that skips finish() leaves its phone for this line.
  phone_.reset();
  root_.clear();
  PhoneOptions o;
  o.root = root_.path();
  o.kind = kind;
  phone_ = std::make_unique<Phone>(o);
  phone_->tracing = false;
  return *phone_;
}

void Harness::install() {
  if (!phone_->install(KORVI_HOST_IMAGE)) die("the image could not be installed", "install");
  check("install");
}

uint32_t Harness::image_symbol(const char* name) const { return kit::symbol_if_loaded(*phone_, name); }

void Harness::press(uint32_t key) {
  phone_->keypad().press(key);
  check("a key press");
}

void Harness::hold(uint32_t key) {
  phone_->keypad().hold(key);
  check("a long key press");
}

void Harness::back_if_open() {
  if (switcher_exists()) press(kKeyRightSoft);
}

void Harness::switch_to_second() {
  hold(kKeyEnter);
  press(kKeyNavDown);
  press(kKeyEnter);
  back_if_open();
}

void Harness::idle_from_list() {
  hold(kKeyEnter);
  press(kKeyLeftSoft);
  back_if_open();
}

void Harness::message_to_idle(uint32_t code, const std::string& path) {
  uint32_t text = phone_->firmware_text(path);
  phone_->send_message(phone_->idle_id(), code, 0, text);
  phone_->settle();
  phone_->free_firmware(text);
  check("a message to the idle task");
}

void Harness::close_launched() {
  // Closing a task changes the list being walked, so each close restarts the walk; it ends after a
  // pass that finds only names beginning with "App".
  for (bool again = true; again;) {
    again = false;
    for (CsmRecord* r : kit::phone_tasks(*phone_)) {
      if (phone_->task_name(r).rfind("App", 0) == 0) continue;
      uint32_t id = r->id;
      phone_->top_level([&] { phone_->close_task(id); });
      phone_->settle();
      again = true;
      break;
    }
  }
  check("closing launched tasks");
}

bool Harness::switcher_exists() const { return kit::switcher_task(*phone_) != nullptr; }

void Harness::check(const char* after) {
  const std::string why = kit::broken_invariant(*phone_);
  if (!why.empty()) die(why, after);
}

void Harness::finish() {
  // Read before shutdown, so that a phone without an image is not blamed for failing to free one.
  bool installed = phone_->image().begin != 0;
  phone_->shutdown();
  check("shutdown");
  if (installed && !phone_->image_freed()) die("the image was not freed at shutdown", "shutdown");
  phone_.reset();
}

void Harness::die(const std::string& what, const char* after) {
  std::fprintf(stderr, "korvi fuzz target: after %s: %s\n", after, what.c_str());
  std::abort();
}

std::string expand_descriptors(const std::string& text, const uint32_t* descriptors, unsigned count) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // With count 5, "{3}" becomes the key of descriptors[2], while "{6}" or a cut-off "{1" is
    // copied unchanged. Testing for '1' first keeps the subtraction from going negative.
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] >= '1' &&
        static_cast<unsigned>(text[i + 1] - '1') < count) {
      out += kit::list_key(descriptors[text[i + 1] - '1']);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace korvi::fuzzing
