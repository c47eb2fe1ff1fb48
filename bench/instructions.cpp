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
#include "phone/gui.h"
#include "phone/keypad.h"

namespace korvi::bench {
namespace {

// ---- the fewest instructions, counted from the algorithm (docs/performance.md)

// The key hook, by case (same order as hook_cases()); for the rows that call
// do_gui, the hook's own part with the call itself as one instruction.
uint64_t least_hook(const HookCase& c) {
  if (c.row == 16) return 13;
  static const uint64_t kRed[12] = {0, 15, 30, 30, 30, 29, 29, 32, 41, 37, 36, 26};
  static const uint64_t kEnter[4] = {19, 27, 26, 28};
  return c.key == kKeyRed ? kRed[c.row] : kEnter[c.row - 12];
}

// An enumeration of n listed tasks (the idle task and n - 1 applications),
// starting from an empty name list; applications named by the list file with
// names of kListNameBytes bytes, or not named (the fallback name, 17 bytes).
uint64_t least_enumeration(unsigned n, bool named) {
  const uint64_t fixed = 44, idle = 35;
  const uint64_t per_task = named ? 74 + 5 * kListNameBytes : 82 + 5 * 17;
  return fixed + idle + per_task * (n - 1);
}

// A rotation of k moves whose check walks w records down from the one
// below the pivot to the target (the pivot topmost): the check's fixed part
// and 7 a record, the algorithm's fixed part, 11 for the first move and 9
// for each further one.
uint64_t least_rotation(unsigned k, unsigned w) {
  return 17 + 7 * static_cast<uint64_t>(w) + 7 + 9 * static_cast<uint64_t>(k);
}

// Drawing the task-list menu's n items, each with a name, in order.
uint64_t least_menu_draw(unsigned n) { return 42 * static_cast<uint64_t>(n); }

// ---- measuring

struct Line {
  std::string what;
  uint64_t measured = 0;
  uint64_t least = 0;
  std::string note;
  unsigned units = 0;  // tasks, moves or items, for the cost per unit
  int series = 0;      // lines of one series differ only in their units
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

// Instructions the image runs in one whole top-level action, what the phone
// does after it included (a redraw asks the menu for its items).
uint64_t count_action(Scene& s, const std::function<void()>& fn) {
  const uint64_t before = s.image_instructions();
  fn();
  return s.image_instructions() - before;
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
    for (unsigned n : {1u, 2u, 10u, 50u, 100u, 200u, 1000u}) {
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
      out->push_back(Line{what, measured, least_enumeration(n, named), "", n, named ? 1 : 2});
    }
  }
}

void rotation_lines(const std::string& image, std::vector<Line>* out) {
  // r records strictly between under_idle and the topmost record, the pivot;
  // the target lies d records below the record directly below the pivot.
  // d = 0 is a full cycle (r moves, nothing for the check to walk); else d
  // moves, and the check walks d records.
  struct R {
    unsigned between;
    unsigned depth;  // 0: the target directly below the pivot
  };
  // By series: one move; half the records moved; a full cycle.
  const R rs[] = {{2, 1},    {10, 1},  {50, 1},   {100, 1},   {200, 1},   {1000, 1},
                  {10, 5},   {100, 50}, {200, 100}, {1000, 500},
                  {1, 0},    {2, 0},   {10, 0},   {50, 0},    {100, 0},   {200, 0},  {1000, 0}};
  for (const R& r : rs) {
    Scene s(ImageKind::Arm, image);
    CsmRecord* pivot = s.stack_with_pivot(r.between);
    CsmRecord* target = pivot->prev;
    for (unsigned i = 0; i < r.depth; ++i) target = target->prev;
    const unsigned moves = r.depth == 0 ? r.between : r.depth;
    const uint32_t fn = s.sym("RotateCSMs");
    const uint64_t measured = count(s, [&] { s.phone().invoke(fn, pivot, target); });
    if (pivot->prev != target) {
      std::fprintf(stderr, "korvi-insns: the rotation did not bring the target below the pivot\n");
      std::exit(1);
    }
    s.require_no_faults("rotating");
    char what[80];
    std::snprintf(what, sizeof what, "rotation, %4u records below the pivot, %4u move%s", r.between, moves,
                  moves == 1 ? "" : "s");
    const int series = r.depth == 0 ? 3 : r.depth == 1 ? 1 : 2;
    out->push_back(Line{what, measured, least_rotation(moves, r.depth), "", series == 1 ? 0 : moves, series});
  }
}

void menu_lines(const std::string& image, std::vector<Line>* out) {
  for (unsigned n : {10u, 100u, 1000u}) {
    Scene s(ImageKind::Arm, image);
    s.open_apps(n - 1);
    const uint32_t menu = s.open_task_list();
    const uint64_t measured = count_action(s, [&] { s.redraw(menu); });
    const size_t items = s.phone().gui().screen().items.size();
    if (items != n) {
      std::fprintf(stderr, "korvi-insns: the task list shows %zu items, not %u\n", items, n);
      std::exit(1);
    }
    s.phone().keypad().press(kKeyRightSoft);  // Back: the menu and the switcher task close
    s.require_no_faults("drawing the task list");
    char what[64];
    std::snprintf(what, sizeof what, "task-list menu, one draw of %4u items", n);
    out->push_back(Line{what, measured, least_menu_draw(n), "", n, 1});
  }
}

// Each line with its ratio; a line of a series also shows the cost of one
// more unit (task, move or item), from the line above it in the series.
// Paths without a least of their own: the idle-screen hook's message path
// and the switcher's opening (do_gui), which -Os must leave as they were.
void other_lines(const std::string& image, std::vector<Line>* out) {
  {
    Scene s(ImageKind::Arm, image);
    const uint32_t m = s.phone().alloc_firmware(sizeof(Message), "message");
    at<Message>(m)->code = 0x1234;  // a message the hook only passes on
    const uint32_t fn = s.sym("MyIDLECSM_onMessage");
    const uint32_t idle = addr_of(&s.phone().idle()->base);
    const uint64_t measured = count(s, [&] { s.phone().invoke(fn, idle, m); });
    s.phone().free_firmware(m);
    s.require_no_faults("the idle-screen hook");
    out->push_back(Line{"idle-screen hook, a message it passes on", measured, 0, "", 0, 0});
  }
  for (uint32_t idle : {0u, 1u}) {
    Scene s(ImageKind::Arm, image);
    s.open_apps(2);
    const uint32_t fn = s.sym("do_gui");
    const uint64_t measured = count(s, [&] { s.phone().invoke(fn, idle); });
    s.phone().keypad().press(kKeyRightSoft);
    s.require_no_faults("do_gui");
    out->push_back(Line{idle ? "do_gui(1), two applications" : "do_gui(0), two applications", measured, 0, "", 0, 0});
  }
}

void print(const char* title, const std::vector<Line>& lines) {
  std::printf("\n%s\n", title);
  std::printf("  %-56s %9s %9s %6s %16s\n", "", "measured", "least", "ratio", "per unit (least)");
  const Line* before = nullptr;
  for (const Line& l : lines) {
    std::string per_unit;
    if (l.units && before && before->series == l.series && before->units < l.units) {
      const double du = static_cast<double>(l.units - before->units);
      char buf[48];
      std::snprintf(buf, sizeof buf, "%.1f (%.1f)",
                    (static_cast<double>(l.measured) - static_cast<double>(before->measured)) / du,
                    (static_cast<double>(l.least) - static_cast<double>(before->least)) / du);
      per_unit = buf;
    }
    if (!l.least) {
      std::printf("  %-56s %9" PRIu64 " %9s\n", l.what.c_str(), l.measured, "-");
      continue;
    }
    std::printf("  %-56s %9" PRIu64 " %9" PRIu64 " %6.2f %16s%s%s\n", l.what.c_str(), l.measured, l.least,
                static_cast<double>(l.measured) / static_cast<double>(l.least), per_unit.c_str(),
                l.note.empty() ? "" : "  ", l.note.c_str());
    before = &l;
  }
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
  std::vector<Line> hook, enumeration, rotation, menu, other;
  hook_lines(images.arm, &hook);
  enumeration_lines(images.arm, &enumeration);
  rotation_lines(images.arm, &rotation);
  menu_lines(images.arm, &menu);
  other_lines(images.arm, &other);
  print("key hook, one call (two applications above the idle task)", hook);
  print("GetNumberOfDialogs, from an empty name list", enumeration);
  print("RotateCSMs, the pivot topmost", rotation);
  print("task-list menu: the idle task and n - 1 applications", menu);
  print("other paths (no least)", other);
  return 0;
}
