#include "fuzz/harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "phone/keypad.h"

namespace korvi::fuzzing {

Harness::Harness() {
  root_ = make_temp_dir("korvi-libfuzzer");
  if (root_.empty()) {
    std::perror("cannot make a root folder");
    std::abort();
  }
}

Harness::~Harness() {
  phone_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

Phone& Harness::boot() {
  phone_.reset();
  std::error_code ec;
  for (const char* drive : {"/0", "/4"}) std::filesystem::remove_all(root_ + drive, ec);
  PhoneOptions o;
  o.root = root_;
  phone_ = std::make_unique<Phone>(o);
  phone_->tracing = false;
  mode_ = maincsm_ = 0;
  return *phone_;
}

void Harness::install() {
  if (!phone_->install(KORVI_HOST_IMAGE)) die("the image could not be installed", "install");
  mode_ = image_symbol("mode");
  maincsm_ = image_symbol("maincsm");
  check("install");
}

uint32_t Harness::image_symbol(const char* name) const {
  return phone_->image_loaded() ? phone_->cpu().symbol(name) : 0;
}

void Harness::press(uint32_t key) {
  phone_->keypad().press(key);
  check("a key press");
}

void Harness::hold(uint32_t key) {
  phone_->keypad().hold(key);
  check("a long key press");
}

void Harness::message_to_idle(uint32_t code, const std::string& path) {
  uint32_t text = phone_->firmware_text(path);
  phone_->send_message(phone_->idle_id(), code, 0, text);
  phone_->settle();
  phone_->free_firmware(text);
  check("a message to the idle task");
}

void Harness::close_launched() {
  for (bool again = true; again;) {
    again = false;
    for (CsmRecord* r : phone_->stack()) {
      const FirmwareTask* t = phone_->firmware_task(addr_of(r->desc));
      if (r->id == phone_->idle_id() || !t || t->name.rfind("daemon:", 0) == 0 || t->name.rfind("App", 0) == 0)
        continue;
      uint32_t id = r->id;
      phone_->top_level([&] { phone_->close_task(id); });
      phone_->settle();
      again = true;
      break;
    }
  }
  check("closing launched tasks");
}

bool Harness::switcher_exists() const {
  for (CsmRecord* r : phone_->stack())
    if (maincsm_ && addr_of(r->desc) == maincsm_) return true;
  return false;
}

void Harness::check(const char* after) {
  if (!phone_->faults().empty()) {
    std::string s = "phone fault:";
    for (const std::string& f : phone_->faults()) s += "\n  " + f;
    die(s, after);
  }
  std::string why;
  if (!phone_->check_stack(&why)) die("broken task stack: " + why, after);
  if (mode_ && phone_->image_loaded()) {
    int32_t mode = *at<const int32_t>(mode_);
    if (mode != 0 && !switcher_exists()) die("no switcher task exists but mode is " + std::to_string(mode), after);
  }
}

void Harness::finish() {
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
    if (text[i] == '{' && i + 2 < text.size() && text[i + 2] == '}' && text[i + 1] >= '1' &&
        static_cast<unsigned>(text[i + 1] - '1') < count) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08X", descriptors[text[i + 1] - '1']);
      out += buf;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace korvi::fuzzing
