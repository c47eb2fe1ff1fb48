#include "bench/scene.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "phone/files.h"
#include "phone/gui.h"
#include "phone/keypad.h"

namespace korvi::bench {

namespace {

const std::string kConfigPath = "4:\\ZBin\\etc\\Korvi.bcfg";

std::string make_root() {
  std::string root = make_temp_dir("korvi-bench");
  if (root.empty()) {
    std::perror("korvi bench: cannot make a root folder");
    std::exit(2);
  }
  return root;
}

bool take_option(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

}  // namespace

Images take_image_options(int* argc, char** argv) {
  Images images;
  int out = 1;
  for (int i = 1; i < *argc; ++i) {
    if (take_option(argv[i], "--host-image", &images.host) || take_option(argv[i], "--arm-image", &images.arm))
      continue;
    argv[out++] = argv[i];
  }
  *argc = out;
  return images;
}

Scene::Scene(ImageKind kind, const std::string& image) : kind_(kind), root_(make_root()) {
  PhoneOptions o;
  o.root = root_;
  o.kind = kind;
  phone_ = std::make_unique<Phone>(o);
  phone_->tracing = false;  // the trace would grow with every iteration
  if (!phone_->install(image)) require_no_faults("installing " + image);
  require_no_faults("installing " + image);
}

Scene::~Scene() {
  if (phone_->image_loaded() && *var<uint32_t>("nltop")) call("ClearNL");
  phone_->shutdown();
  for (const std::string& f : phone_->faults()) std::fprintf(stderr, "korvi bench: phone fault at shutdown: %s\n", f.c_str());
  const bool failed = !phone_->faults().empty();
  phone_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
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

CsmRecord* Scene::stack_with_pivot(unsigned n) {
  open_apps(n - 1);
  return open_apps(1).back();
}

void Scene::configure(const std::string& value_name, uint32_t value) {
  const uint32_t offset = sym(value_name) - sym("config_block");
  std::string data;
  if (!phone_->files().read_all(kConfigPath, &data) || data.size() < offset + 4) {
    std::fprintf(stderr, "korvi bench: no configuration file after installing\n");
    std::exit(2);
  }
  std::memcpy(&data[offset], &value, 4);
  phone_->files().write_all(kConfigPath, data);
  *var<uint32_t>(value_name) = value;
}

void Scene::set_list_text(const std::string& text) {
  if (text.size() >= 32768) {
    std::fprintf(stderr, "korvi bench: a list text of %zu bytes does not fit csm_text\n", text.size());
    std::exit(2);
  }
  std::memcpy(var<char>("csm_text"), text.c_str(), text.size() + 1);
}

std::vector<std::string> Scene::take_faults() {
  std::vector<std::string> f = phone_->faults();
  phone_->clear_faults();
  return f;
}

void Scene::require_no_faults(const std::string& where) {
  const std::vector<std::string> f = take_faults();
  if (f.empty()) return;
  for (const std::string& s : f) std::fprintf(stderr, "korvi bench: %s: phone fault: %s\n", where.c_str(), s.c_str());
  std::exit(1);
}

std::string list_text(const std::vector<CsmRecord*>& named, size_t size) {
  std::string lines;
  for (size_t i = 0; i < named.size(); ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "%08X Task %03zu\r\n", addr_of(named[i]->desc), i % 1000);
    if (lines.size() + std::strlen(line) > size) break;
    lines += line;
  }
  // Filler: lower-case text without digits, so no key can match inside it.
  std::string text;
  static const char kFiller[] = "-------- filler, names no task\r\n";
  while (text.size() + lines.size() < size) text += kFiller;
  text.resize(size - lines.size());
  return text + lines;
}

// ---------------------------------------------------------------- the key hook's cases

const std::vector<HookCase>& hook_cases() {
  using E = HookEffect;
  // name, row, key, msg, idle in front, mode_red, mode, RED_BUT_MODE, unlocked, ENA_LOCK, result, effect
  static const std::vector<HookCase> cases = {
      {"pass-through (digit 5 down)", 16, 0x35, kKeyDown, false, 0, 0, 1, true, 0, kKeyHookPass, E::None},
      {"red row 1  (As in FW)", 1, kKeyRed, kKeyDown, false, 0, 0, 0, true, 0, kKeyHookPass, E::None},
      {"red row 2  (up, idle, mode_red 1)", 2, kKeyRed, kKeyUp, true, 1, 0, 1, true, 0, kKeyHookSwallow, E::None},
      {"red row 3  (idle in front)", 3, kKeyRed, kKeyDown, true, 0, 0, 1, true, 0, kKeyHookPass, E::None},
      {"red row 4  (down, mode_red 1)", 4, kKeyRed, kKeyDown, false, 1, 0, 1, true, 0, kKeyHookPass, E::None},
      {"red row 5  (down)", 5, kKeyRed, kKeyDown, false, 0, 0, 1, true, 0, kKeyHookSwallow, E::None},
      {"red row 6  (up, mode_red 1)", 6, kKeyRed, kKeyUp, false, 1, 0, 1, true, 0, kKeyHookPass, E::None},
      {"red row 7  (up, switcher open)", 7, kKeyRed, kKeyUp, false, 0, -1, 1, true, 0, kKeyHookSwallow, E::None},
      {"red row 8  (up, Classic)", 8, kKeyRed, kKeyUp, false, 0, 0, 1, true, 0, kKeyHookSwallow, E::SendsKey},
      {"red row 9  (up, Hide all)", 9, kKeyRed, kKeyUp, false, 0, 0, 2, true, 0, kKeyHookSwallow, E::OpensIdleSwitch},
      {"red row 10 (long press)", 10, kKeyRed, kKeyLong, false, 0, 0, 1, true, 0, kKeyHookSwallow, E::SendsKey},
      {"red row 11 (other message)", 11, kKeyRed, 0x196, false, 0, 0, 1, true, 0, kKeyHookSwallow, E::None},
      {"enter row 12 (long, switcher open)", 12, kKeyEnter, kKeyLong, false, 0, -1, 1, true, 0, kKeyHookSwallow, E::None},
      {"enter row 13 (long, unlocked)", 13, kKeyEnter, kKeyLong, false, 0, 0, 1, true, 0, kKeyHookSwallow, E::OpensList},
      {"enter row 14 (long, locked)", 14, kKeyEnter, kKeyLong, false, 0, 0, 1, false, 0, kKeyHookSwallow, E::None},
      {"enter row 15 (long, locked, ENA_LOCK)", 15, kKeyEnter, kKeyLong, false, 0, 0, 1, false, 1, kKeyHookSwallow, E::OpensList},
  };
  return cases;
}

namespace {

// The upper stack is the idle task with two applications above it.
bool idle_and_two_apps(Scene& s) {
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
    std::vector<uint32_t> gone;
    for (CsmRecord* r = (*s.var<CsmRecord*>("under_idle"))->next; r; r = r->next)
      if (r != &p.idle()->base) gone.push_back(r->id);
    for (uint32_t id : gone) p.top_level([&] { p.close_task(id); });
    s.open_apps(2);
  }
  if (static_cast<int>(*s.var<uint32_t>("RED_BUT_MODE")) != c.red_but_mode)
    s.configure("RED_BUT_MODE", static_cast<uint32_t>(c.red_but_mode));
  if (static_cast<int>(*s.var<uint32_t>("ENA_LOCK")) != c.ena_lock)
    s.configure("ENA_LOCK", static_cast<uint32_t>(c.ena_lock));
  // The idle screen's window is "in front" when keyhook_gui_id names the front window.
  p.idle()->keyhook_gui_id = c.idle_front ? p.gui().front() : Phone::kIdleWindowId;
  if (c.unlocked)
    p.keypad().unlock();
  else
    p.keypad().lock();
  *s.var<int>("mode_red") = c.mode_red;
  *s.var<int>("mode") = c.mode;
  s.require_no_faults(std::string("preparing ") + c.name);
}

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
