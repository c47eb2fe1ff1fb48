// korvi_bench: the hot paths under Google Benchmark, each on the host image
// and on the emulated ARM image (names end in /host and /arm).
//
//   KeyHook/<case>        one call of my_keyhook as the phone makes it
//   KeyEvent/pass         a whole key event the hook passes on (hooks,
//                         windows and the phone's checks after the action)
//   GetNumberOfDialogs/<tasks>/<list text bytes>
//   RotateCSMs/<records below the pivot>/<moves>
//   MenuDraw/<tasks>      one draw of the task-list menu, an item per task
//   Switch/<applications> long Enter, Enter: open, switch, close
//   Entry/bare/arm        one call into two instructions of guest code (no
//                         service): what an entry into the emulator costs
//   StackCheck/<tasks>    the phone's check of the task stack after every
//                         action, alone (phone code; run once, on the host
//                         image's phone)
//
// Extra options: --host-image=PATH, --arm-image=PATH (measure another build
// of an image), and Google Benchmark's own (--benchmark_filter=...).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/scene.h"
#include "phone/files.h"
#include "phone/gui.h"
#include "phone/keypad.h"

namespace korvi::bench {
namespace {

Images g_images;

std::string case_name(const HookCase& c) {
  if (c.row == 16) return "pass";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_row_%02d", c.key == kKeyRed ? "red" : "enter_long", c.row);
  return buf;
}

void fail_on_faults(benchmark::State& state, Scene& s) {
  const std::vector<std::string> f = s.take_faults();
  if (!f.empty()) state.SkipWithError(("phone fault: " + f.front()).c_str());
}

// ---- the key hook

void key_hook(benchmark::State& state, ImageKind kind, const HookCase& c) {
  Scene s(kind, g_images.of(kind));
  prepare_hook_case(s, c);
  Phone& p = s.phone();
  const uint32_t hook = s.sym("my_keyhook");
  int* mode_red = s.var<int>("mode_red");
  int* mode = s.var<int>("mode");
  if (c.effect == HookEffect::None) {
    // One firmware action around the whole loop: the call alone is timed.
    p.top_level([&] {
      for (auto _ : state) {
        *mode_red = c.mode_red;
        *mode = c.mode;
        benchmark::DoNotOptimize(p.invoke(hook, c.key, c.msg));
      }
    });
  } else {
    // The call opens or sends something: one top-level action each, as the
    // keypad makes it (what the action opens is timed with it), and the
    // phone put back untimed.
    for (auto _ : state) {
      p.top_level([&] { benchmark::DoNotOptimize(p.invoke(hook, c.key, c.msg)); });
      state.PauseTiming();
      restore_after_hook_case(s, c);
      state.ResumeTiming();
    }
  }
  fail_on_faults(state, s);
}

void key_event(benchmark::State& state, ImageKind kind) {
  Scene s(kind, g_images.of(kind));
  s.open_apps(2);
  Keypad& keys = s.phone().keypad();
  for (auto _ : state) keys.key(kKeyDigit0 + 5, kKeyDown);
  fail_on_faults(state, s);
}

// ---- the task list

void get_number_of_dialogs(benchmark::State& state, ImageKind kind) {
  const unsigned tasks = static_cast<unsigned>(state.range(0));
  const size_t text_bytes = static_cast<size_t>(state.range(1));
  Scene s(kind, g_images.of(kind));
  std::vector<CsmRecord*> apps = s.open_apps(tasks - 1);
  const std::string text = list_text(apps, text_bytes);
  s.set_list_text(text);
  Phone& p = s.phone();
  const uint32_t fn = s.sym("GetNumberOfDialogs");
  uint32_t listed = 0;
  // Each call frees the list the one before built, as SwapCSMs's recount does.
  p.top_level([&] {
    for (auto _ : state) listed = p.invoke(fn);
  });
  if (listed != tasks) state.SkipWithError("not every task was listed");
  state.counters["tasks"] = tasks;
  fail_on_faults(state, s);
}

// ---- the rotation

void rotate_csms(benchmark::State& state, ImageKind kind) {
  const unsigned between = static_cast<unsigned>(state.range(0));
  // moves == records: the target directly below the pivot; moves == 1: the
  // one second below.
  const bool full_cycle = state.range(1) == state.range(0);
  Scene s(kind, g_images.of(kind));
  CsmRecord* pivot = s.stack_with_pivot(between);
  Phone& p = s.phone();
  const uint32_t fn = s.sym("RotateCSMs");
  p.top_level([&] {
    for (auto _ : state) {
      // A full cycle leaves the order as it was; one move cycles the records.
      CsmRecord* target = full_cycle ? pivot->prev : pivot->prev->prev;
      p.invoke(fn, pivot, target);
    }
  });
  state.SetItemsProcessed(state.iterations() * state.range(1));  // moves
  fail_on_faults(state, s);
}

// ---- the task-list menu

void menu_draw(benchmark::State& state, ImageKind kind) {
  const unsigned tasks = static_cast<unsigned>(state.range(0));
  Scene s(kind, g_images.of(kind));
  s.open_apps(tasks - 1);
  const uint32_t menu = s.open_task_list();
  for (auto _ : state) s.redraw(menu);
  if (s.phone().gui().screen().items.size() != tasks) state.SkipWithError("not every task was drawn");
  state.SetItemsProcessed(state.iterations() * state.range(0));  // items
  s.phone().keypad().press(kKeyRightSoft);  // Back: the menu and the switcher task close
  fail_on_faults(state, s);
}

// ---- a whole switch

void whole_switch(benchmark::State& state, ImageKind kind) {
  const unsigned apps = static_cast<unsigned>(state.range(0));
  Scene s(kind, g_images.of(kind));
  std::vector<CsmRecord*> records = s.open_apps(apps);
  s.phone().files().write_all(s.var<char>("csmlist_fname"), list_text(records, 40 * apps));
  Keypad& keys = s.phone().keypad();
  for (auto _ : state) {
    keys.hold(kKeyEnter);   // opens the task list, item 1 selected
    keys.press(kKeyEnter);  // switches to it; the menu and the switcher task close
  }
  if (*s.var<int>("mode") != 0) state.SkipWithError("the switcher task is still open");
  fail_on_faults(state, s);
}

// ---- the emulator's entry, and the phone's own check

void bare_entry(benchmark::State& state) {
  Scene s(ImageKind::Arm, g_images.of(ImageKind::Arm));
  Phone& p = s.phone();
  const uint32_t a = s.guest_code({0xE3A00007, 0xE12FFF1E});  // mov r0, #7; bx lr
  uint32_t r = 0;
  p.top_level([&] {
    for (auto _ : state) r = p.invoke(a);
  });
  if (r != 7) state.SkipWithError("the guest code did not run");
  fail_on_faults(state, s);
}

void stack_check(benchmark::State& state) {
  const unsigned tasks = static_cast<unsigned>(state.range(0));
  Scene s(ImageKind::Host, g_images.of(ImageKind::Host));
  s.open_apps(tasks - 1);
  std::string why;
  bool ok = true;
  for (auto _ : state) ok = s.phone().check_stack(&why) && ok;
  if (!ok) state.SkipWithError(("broken task stack: " + why).c_str());
  state.SetItemsProcessed(state.iterations() * state.range(0));  // records
}

void register_all() {
  if (g_images.has(ImageKind::Arm))
    benchmark::RegisterBenchmark("Entry/bare/arm", [](benchmark::State& st) { bare_entry(st); });
  if (g_images.has(ImageKind::Host))
    benchmark::RegisterBenchmark("StackCheck", [](benchmark::State& st) { stack_check(st); })
        ->ArgName("tasks")
        ->Arg(10)->Arg(100)->Arg(1000);
  for (ImageKind kind : {ImageKind::Host, ImageKind::Arm}) {
    if (!g_images.has(kind)) continue;
    const std::string suffix = std::string("/") + image_kind_name(kind);
    for (const HookCase& c : hook_cases()) {
      auto* b = benchmark::RegisterBenchmark(("KeyHook/" + case_name(c) + suffix).c_str(),
                                             [kind, &c](benchmark::State& st) { key_hook(st, kind, c); });
      if (c.effect != HookEffect::None) b->MinTime(0.1);
    }
    benchmark::RegisterBenchmark(("KeyEvent/pass" + suffix).c_str(),
                                 [kind](benchmark::State& st) { key_event(st, kind); });
    benchmark::RegisterBenchmark(("GetNumberOfDialogs" + suffix).c_str(),
                                 [kind](benchmark::State& st) { get_number_of_dialogs(st, kind); })
        ->ArgNames({"tasks", "text"})
        ->ArgsProduct({{1, 10, 50, 100, 200, 1000}, {0, 1024, 32767}});
    benchmark::RegisterBenchmark(("RotateCSMs" + suffix).c_str(),
                                 [kind](benchmark::State& st) { rotate_csms(st, kind); })
        ->ArgNames({"records", "moves"})
        ->Args({1, 1})
        ->Args({2, 1})->Args({2, 2})
        ->Args({10, 1})->Args({10, 10})
        ->Args({50, 1})->Args({50, 50})
        ->Args({100, 1})->Args({100, 100})
        ->Args({200, 1})->Args({200, 200})
        ->Args({1000, 1})->Args({1000, 1000});
    benchmark::RegisterBenchmark(("MenuDraw" + suffix).c_str(),
                                 [kind](benchmark::State& st) { menu_draw(st, kind); })
        ->ArgName("tasks")
        ->Arg(10)->Arg(100)->Arg(1000);
    benchmark::RegisterBenchmark(("Switch" + suffix).c_str(),
                                 [kind](benchmark::State& st) { whole_switch(st, kind); })
        ->ArgName("apps")
        ->Arg(3)->Arg(20)->Arg(100)->Arg(1000)
        ->MinTime(0.2);
  }
}

}  // namespace
}  // namespace korvi::bench

int main(int argc, char** argv) {
  korvi::bench::g_images = korvi::bench::take_image_options(&argc, argv);
  korvi::bench::register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
