// korvi-insns: guest instructions the ARM image runs on its hot paths
// (firmware services and routine stubs excluded), beside the fewest ARM
// instructions the algorithm needs, as a table. Deterministic: the same
// image gives the same table on every run. docs/performance.md explains how
// each "least" is counted.
//
//   korvi-insns [--arm-image=PATH]
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/scene.h"
#include "phone/keypad.h"

namespace korvi::bench {
namespace {

// ---- the fewest instructions, counted from the algorithm (docs/performance.md)

// The key hook, by case (same order as hook_cases()); for the rows that call
// do_gui, the hook's own part with the call itself as one instruction.
uint64_t least_hook(const HookCase& c) {
  if (c.row == 16) return 14;
  static const uint64_t kRed[12] = {0, 17, 31, 31, 32, 31, 30, 34, 42, 38, 37, 28};
  static const uint64_t kEnter[4] = {20, 27, 27, 29};
  return c.key == kKeyRed ? kRed[c.row] : kEnter[c.row - 12];
}

// An enumeration of n listed tasks (the idle task and n - 1 applications),
// starting from an empty name list; applications named by the list file with
// names of kListNameBytes bytes, or not named (the fallback name, 17 bytes).
uint64_t least_enumeration(unsigned n, bool named) {
  const uint64_t fixed = 43, idle = 36;
  const uint64_t per_task = named ? 76 + 5 * kListNameBytes : 83 + 5 * 17;
  return fixed + idle + per_task * (n - 1);
}

// A rotation of k moves.
uint64_t least_rotation(unsigned k) { return 6 + 11 * static_cast<uint64_t>(k); }

// ---- measuring

struct Line {
  std::string what;
  uint64_t measured = 0;
  uint64_t least = 0;
  std::string note;
};

// Instructions the image runs inside fn, which runs inside one top-level
// action (what the phone does after the action, such as redrawing, is not
// counted).
uint64_t count(Scene& s, const std::function<void()>& fn) {
  uint64_t n = 0;
  s.phone().top_level([&] {
    const uint64_t before = s.image_instructions();
    fn();
    n = s.image_instructions() - before;
  });
  return n;
}

void hook_lines(const std::string& image, std::vector<Line>* out) {
  for (const HookCase& c : hook_cases()) {
    Scene s(ImageKind::Arm, image);
    prepare_hook_case(s, c);
    const uint32_t hook = s.sym("my_keyhook");
    uint32_t result = 0;
    const uint64_t total = count(s, [&] { result = s.phone().invoke(hook, c.key, c.msg); });
    if (result != c.result) {
      std::fprintf(stderr, "korvi-insns: %s: the hook gave %u, not %u\n", c.name, result, c.result);
      std::exit(1);
    }
    s.require_no_faults(c.name);
    Line l{c.name, total, least_hook(c), ""};
    if (c.effect == HookEffect::OpensIdleSwitch || c.effect == HookEffect::OpensList) {
      // The hook's own part: the same opening made by do_gui alone, from the
      // same state, taken off.
      restore_after_hook_case(s, c);
      const uint32_t do_gui = s.sym("do_gui");
      const uint32_t idle = c.effect == HookEffect::OpensIdleSwitch ? 1 : 0;
      const uint64_t opening = count(s, [&] { s.phone().invoke(do_gui, idle); });
      l.measured = total - opening;
      l.note = "without do_gui(" + std::to_string(idle) + "): " + std::to_string(opening);
    }
    restore_after_hook_case(s, c);
    s.require_no_faults(c.name);
    out->push_back(l);
  }
}

void enumeration_lines(const std::string& image, std::vector<Line>* out) {
  for (bool named : {true, false}) {
    for (unsigned n : {1u, 2u, 10u, 50u, 200u}) {
      Scene s(ImageKind::Arm, image);
      std::vector<CsmRecord*> apps = s.open_apps(n - 1);
      s.set_list_text(named ? list_text(apps, 32767) : "");
      s.call("ClearNL");
      const uint32_t fn = s.sym("GetNumberOfDialogs");
      uint32_t listed = 0;
      const uint64_t measured = count(s, [&] { listed = s.phone().invoke(fn); });
      if (listed != n) {
        std::fprintf(stderr, "korvi-insns: %u tasks enumerated as %u\n", n, listed);
        std::exit(1);
      }
      s.require_no_faults("enumerating");
      char what[64];
      std::snprintf(what, sizeof what, "enumeration, %3u tasks, %s", n, named ? "named by the list" : "not named");
      out->push_back(Line{what, measured, least_enumeration(n, named), ""});
    }
  }
}

void rotation_lines(const std::string& image, std::vector<Line>* out) {
  struct R {
    unsigned between;  // records strictly between under_idle and the pivot
    bool full_cycle;   // target directly below the pivot (k = between moves), else k = 1
  };
  const R rs[] = {{1, true}, {2, false}, {2, true}, {10, false}, {10, true},
                  {50, false}, {50, true}, {200, false}, {200, true}};
  for (const R& r : rs) {
    Scene s(ImageKind::Arm, image);
    CsmRecord* pivot = s.stack_with_pivot(r.between);
    CsmRecord* target = r.full_cycle ? pivot->prev : pivot->prev->prev;
    const unsigned k = r.full_cycle ? r.between : 1;
    const uint32_t fn = s.sym("RotateCSMs");
    const uint64_t measured = count(s, [&] { s.phone().invoke(fn, pivot, target); });
    if (pivot->prev != target) {
      std::fprintf(stderr, "korvi-insns: the rotation did not bring the target below the pivot\n");
      std::exit(1);
    }
    s.require_no_faults("rotating");
    char what[80];
    std::snprintf(what, sizeof what, "rotation, %3u records below the pivot, %3u move%s", r.between, k,
                  k == 1 ? "" : "s");
    out->push_back(Line{what, measured, least_rotation(k), ""});
  }
}

void print(const char* title, const std::vector<Line>& lines) {
  std::printf("\n%s\n", title);
  std::printf("  %-52s %9s %9s %6s\n", "", "measured", "least", "ratio");
  for (const Line& l : lines)
    std::printf("  %-52s %9" PRIu64 " %9" PRIu64 " %6.2f%s%s\n", l.what.c_str(), l.measured, l.least,
                static_cast<double>(l.measured) / static_cast<double>(l.least), l.note.empty() ? "" : "  ",
                l.note.c_str());
}

}  // namespace
}  // namespace korvi::bench

int main(int argc, char** argv) {
  using namespace korvi::bench;
  Images images = take_image_options(&argc, argv);
  if (argc > 1) {
    std::fprintf(stderr, "usage: korvi-insns [--arm-image=PATH]\n");
    return 2;
  }
  if (!images.has(korvi::ImageKind::Arm)) {
    std::fprintf(stderr, "korvi-insns: this build has no ARM image\n");
    return 2;
  }
  std::printf("korvi-insns: guest instructions inside the ARM image (services and routine stubs excluded)\n");
  std::printf("image: %s\n", images.arm.c_str());
  std::vector<Line> hook, enumeration, rotation;
  hook_lines(images.arm, &hook);
  enumeration_lines(images.arm, &enumeration);
  rotation_lines(images.arm, &rotation);
  print("key hook, one call (two applications above the idle task)", hook);
  print("GetNumberOfDialogs, from an empty name list", enumeration);
  print("RotateCSMs", rotation);
  return 0;
}
