// What the measuring programs share: a phone with Korvi installed on a fresh
// root folder (no service trace kept), the key hook's cases, and the stacks
// and list texts the hot paths are measured on. Every phone fault is a
// failure of the measurement: a path that misbehaves is not worth timing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/arm_cpu.h"
#include "phone/phone.h"
#include "testkit/folder.h"
#include "testkit/image.h"
#include "testkit/keyhook_cases.h"

namespace korvi::bench {

// The image files this build made; either can be replaced for a run (to
// measure an older image beside the current one).
struct Images {
  std::string host = KORVI_HOST_IMAGE;
  std::string arm = KORVI_ARM_IMAGE;
  const std::string& of(ImageKind kind) const { return kind == ImageKind::Host ? host : arm; }
  bool has(ImageKind kind) const { return !of(kind).empty(); }
};
// Takes --host-image=PATH and --arm-image=PATH out of argv (the rest stays).
Images take_image_options(int* argc, char** argv);

// sym(), var<T>() and call() reach the image by name (kit::ImageAccess).
class Scene : public kit::ImageAccess {
 public:
  Scene(ImageKind kind, const std::string& image);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  Phone& phone() { return *phone_; }
  ImageKind kind() const { return kind_; }

  // Guest instructions run inside the image so far (ARM image only, else 0).
  uint64_t image_instructions() const;
  // ARM code of the phone's own on a page block of its own, made code; its
  // address (ARM image only, else 0).
  uint32_t guest_code(const std::vector<uint32_t>& words);

  // Applications opened on top of the stack, bottom to top.
  std::vector<CsmRecord*> open_apps(unsigned n);
  // The records strictly between under_idle and the topmost record opened
  // last: the idle task first, then n - 1 applications, then the pivot on
  // top. Returns the pivot.
  CsmRecord* stack_with_pivot(unsigned n);

  // Opens the task list as a long press of Enter does (do_gui(0), one
  // top-level action) and gives the id of its menu window; aborts when it
  // does not open.
  uint32_t open_task_list();
  // Redraws the window, as one top-level action: a menu asks for every item.
  void redraw(uint32_t window);

  // A 32-bit value of the configuration, in memory and in the file (which
  // every opening of the switcher reads again).
  void configure(const std::string& value_name, uint32_t value);

  // csm_text as the switcher leaves it: `text` and a NUL.
  void set_list_text(const std::string& text);

  // Faults so far, cleared; empty when all is well.
  std::vector<std::string> take_faults();
  // Aborts with the faults printed when there are any.
  void require_no_faults(const std::string& where);

 private:
  Phone& access_phone() override { return *phone_; }

  ImageKind kind_;
  kit::TempDir root_{"korvi-bench"};
  std::unique_ptr<Phone> phone_;
};

// Text of the CSM list file, exactly `size` bytes: one line "%08X <name>"
// for each named record, last (as many as fit), after filler lines that
// match no descriptor, so every lookup scans the text up to its end. Names
// are "Task 000", "Task 001", ... (8 bytes).
std::string list_text(const std::vector<CsmRecord*>& named, size_t size);
constexpr unsigned kListNameBytes = 8;

// The key hook's cases that are timed: the test kit's cases marked
// `measured`, one for each row of the hook's table (a key the hook does not
// handle first, then every red-key row and the long press of Enter).
using kit::HookEffect;
using HookCase = kit::KeyHookCase;
const std::vector<HookCase>& hook_cases();

// Puts the phone into the case's state: configuration, idle window in front
// or not, keypad lock, mode_red, mode. Two applications lie above the idle task.
void prepare_hook_case(Scene& scene, const HookCase& c);
// Undoes what the hook did beyond mode_red and mode: delivers the key-down
// it sent, closes the switcher it opened, reopens what the firmware's red
// key closed. Leaves the phone as prepare_hook_case found it.
void restore_after_hook_case(Scene& scene, const HookCase& c);

}  // namespace korvi::bench
