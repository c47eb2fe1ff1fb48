#include "bench/scene.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "phone/files.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "testkit/checks.h"
#include "testkit/config.h"
#include "testkit/stack.h"

namespace korvi::bench {

namespace {

// Matches only when '=' directly follows the name, so a bare "--arm-image" is not taken and *value
// keeps its default. "--arm-image=" stores an empty path, which Images::has reports as no image.
bool take_option(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

Images take_image_options(int* argc, char** argv) {
  Images images;
  // Arguments not taken are moved down in place behind the program name: {prog, --arm-image=x,
  // --rounds=5} becomes {prog, --rounds=5} with *argc 2.
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (take_option(argv[i], "--host-image", &images.host) || take_option(argv[i], "--arm-image", &images.arm))
      continue;
    argv[out++] = argv[i];
  }
  *argc = out;
  return images;
}

Scene::Scene(ImageKind kind, const std::string& image) : kind_(kind) {
  PhoneOptions o;
  o.root = root_.path();
  o.kind = kind;
  phone_ = std::make_unique<Phone>(o);
  phone_->tracing = false;  // the trace would grow with every iteration
  if (!phone_->install(image)) require_no_faults("installing " + image);
  require_no_faults("installing " + image);
}

Scene::~Scene() {
  if (phone_->image_loaded() && *var<uint32_t>("nltop")) call("ClearNL");
  // The applications above the idle task close first, topmost first, as at
  // power-off; done here so that a stack of any height is taken down.
  if (phone_->image_loaded()) {
    std::vector<CsmRecord*> stack = phone_->stack();
    // Ids are collected before anything closes, so the closing loop does not depend on records
    // that a close may take away.
    std::vector<uint32_t> above;
    for (auto r = stack.rbegin(); r != stack.rend() && *r != &phone_->idle()->base; ++r) above.push_back((*r)->id);
    for (uint32_t id : above) phone_->top_level([&] { phone_->close_task(id); });
  }
  phone_->shutdown();
  for (const std::string& f : phone_->faults()) std::fprintf(stderr, "korvi bench: phone fault at shutdown: %s\n", f.c_str());
  // Read before the phone is destroyed; the exit waits until the root folder is removed, because
  // std::exit does not unwind the caller's objects.
  const bool failed = !phone_->faults().empty();
  phone_.reset();
  root_.remove();
  if (failed) std::exit(1);
}

uint64_t Scene::image_instructions() const {
#if KORVI_BENCH_WITH_EMU
  const ArmCpu* cpu = arm_cpu(phone_->cpu());
  return cpu ? cpu->image_instructions() : 0;
#else
  return 0;
#endif
}

uint32_t Scene::guest_code(const std::vector<uint32_t>& words) {
#if KORVI_BENCH_WITH_EMU
  ArmCpu* cpu = arm_cpu(phone_->cpu());
  if (!cpu) return 0;
  const uint32_t size = static_cast<uint32_t>(words.size() * 4);
  const uint32_t a = phone_->arena().alloc_pages(size, BlockKind::Firmware, "guest code of the bench");
  if (!a) return 0;
  std::memcpy(at<uint32_t>(a), words.data(), size);
  cpu->add_code(a, size);
  return a;
#else
  (void)words;
  return 0;
#endif
}

// Names restart at App0 on each call, so applications from separate calls can share a name.
std::vector<CsmRecord*> Scene::open_apps(unsigned n) {
  std::vector<CsmRecord*> out;
  for (unsigned i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "App%u", i);
    out.push_back(phone_->find_task(phone_->open_app(name)));
  }
  require_no_faults("opening applications");
  return out;
}

// n must be at least 1. With n = 10, nine applications join the idle task to make ten records, and
// one more becomes the pivot.
CsmRecord* Scene::stack_with_pivot(unsigned n) {
  open_apps(n - 1);
  return open_apps(1).back();
}

uint32_t Scene::open_task_list() {
  call("do_gui", 0u);
  const auto* sw = reinterpret_cast<const SwitcherCsmRecord*>(
      phone_->find_task(static_cast<uint32_t>(*var<int>("my_csm_id"))));
  if (*var<int>("mode") == 0 || !sw || !phone_->gui().window(sw->gui_id)) {
    std::fprintf(stderr, "korvi bench: the task list did not open\n");
    std::exit(1);
  }
  require_no_faults("opening the task list");
  return sw->gui_id;
}

void Scene::redraw(uint32_t window) {
  phone_->top_level([&] { phone_->gui().invalidate(window); });
}

void Scene::configure(const std::string& value_name, uint32_t value) {
  // The symbol's distance from config_block is also its offset in the file, for example 328 for
  // RED_BUT_MODE.
  if (!kit::configure(*phone_, sym(value_name) - sym("config_block"), value)) {
    std::fprintf(stderr, "korvi bench: no configuration file after installing\n");
    std::exit(2);
  }
}

void Scene::set_list_text(const std::string& text) {
  if (!kit::set_list_text(*phone_, text)) {
    std::fprintf(stderr, "korvi bench: a list text of %zu bytes does not fit csm_text\n", text.size());
    std::exit(2);
  }
}

std::vector<std::string> Scene::take_faults() { return kit::take_faults(*phone_); }

void Scene::require_no_faults(const std::string& where) {
  const std::vector<std::string> f = take_faults();
  if (f.empty()) return;
  for (const std::string& s : f) std::fprintf(stderr, "korvi bench: %s: phone fault: %s\n", where.c_str(), s.c_str());
  std::exit(1);
}

std::string list_text(const std::vector<CsmRecord*>& named, size_t size) {
  std::string lines;
  for (size_t i = 0; i < named.size(); ++i) {
    char name[16];
    // The remainder keeps the number at three digits, so every name is kListNameBytes long; record
    // 1000 is "Task 000" again.
    std::snprintf(name, sizeof name, "Task %03zu", i % 1000);
    const std::string line = kit::list_key(named[i]) + " " + name + "\r\n";
    if (lines.size() + line.size() > size) break;
    lines += line;
  }
  // Filler: lower-case text without digits, so no key can match inside it.
  std::string text;
  static const char kFiller[] = "-------- filler, names no task\r\n";
  while (text.size() + lines.size() < size) text += kFiller;
  // Cannot underflow, since the loop above keeps lines within size. The cut may fall inside a
  // filler line, so the first named line need not start on a fresh line.
  text.resize(size - lines.size());
  return text + lines;
}

// ---------------------------------------------------------------- the key hook's cases

const std::vector<HookCase>& hook_cases() {
  static const std::vector<HookCase> cases = [] {
    std::vector<HookCase> out;
    for (const HookCase& c : kit::key_hook_cases())
      if (c.measured) out.push_back(c);
    return out;
  }();
  return cases;
}

namespace {

// The upper stack is the idle task with two applications above it.
bool idle_and_two_apps(Scene& s) {
  // Walks upward from under_idle. An idle task lying anywhere but directly above it, or a third
  // record above the two applications, fails the test and makes prepare_hook_case rebuild the
  // stack.
  CsmRecord* under = *s.var<CsmRecord*>("under_idle");
  CsmRecord* r = under->next;
  if (r != &s.phone().idle()->base) return false;
  for (int i = 0; i < 2; ++i) {
    r = r->next;
    if (!r || s.phone().task_name(r).rfind("App", 0) != 0) return false;
  }
  return r->next == nullptr;
}

}  // namespace

void prepare_hook_case(Scene& s, const HookCase& c) {
  Phone& p = s.phone();
  if (!idle_and_two_apps(s)) {
    kit::close_tasks_above(p, *s.var<CsmRecord*>("under_idle"));
    s.open_apps(2);
  }
  if (static_cast<int>(*s.var<uint32_t>("RED_BUT_MODE")) != c.red_but_mode)
    s.configure("RED_BUT_MODE", static_cast<uint32_t>(c.red_but_mode));
  if (static_cast<int>(*s.var<uint32_t>("ENA_LOCK")) != c.ena_lock)
    s.configure("ENA_LOCK", static_cast<uint32_t>(c.ena_lock));
  kit::enter_hook_case(p, c);
  s.require_no_faults(std::string("preparing ") + c.name);
}

// Back is pressed only for cases that start with mode 0, where a nonzero mode means the hook
// opened a switcher; at most three presses keep a stuck menu from looping forever.
void restore_after_hook_case(Scene& s, const HookCase& c) {
  Phone& p = s.phone();
  p.keypad().unlock();
  p.settle();
  // A task-list menu waits for a key: Back closes it and the switcher task.
  for (int i = 0; i < 3 && *s.var<int>("mode") != 0 && c.mode == 0; ++i) p.keypad().press(kKeyRightSoft);
  *s.var<int>("mode") = 0;
  s.require_no_faults(std::string("after ") + c.name);
  prepare_hook_case(s, c);
}

}  // namespace korvi::bench
