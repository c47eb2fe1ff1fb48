// korvi-throughput: events per second through the simulated phone with
// Korvi installed, for the host image and the emulated ARM image in one run,
// and their ratio. Both images get the same events (a fixed round of key
// presses: a key the hook passes on, a switch through the task list, the
// red key's idle switch and a switch back), and must end in the same state.
// An event is one top-level action the phone delivers: a key event, a
// key-down the hook sent, a window-closed message, a deferred call. Each
// image also gives the calls the phone made into its code (on the ARM
// image, one run of the emulator each) and the wall time per call, all of
// the phone's work included.
//
//   korvi-throughput [--rounds=N] [--host-image=PATH] [--arm-image=PATH]
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/scene.h"
#include "phone/keypad.h"
#include "testkit/stack.h"

namespace korvi::bench {
namespace {

struct Run {
  uint64_t events = 0;
  uint64_t key_events = 0;
  double seconds = 0;
  uint64_t image_instructions = 0;
  uint64_t image_calls = 0;  // calls into the image's code (runs of the emulator on the ARM image)
  std::string final_stack;
};

// Queues one key event and delivers everything that follows from it.
uint64_t key(Phone& p, uint32_t code, uint32_t msg) {
  p.keypad().post_key(code, msg);
  uint64_t n = 0;
  while (p.deliver_one()) ++n;
  return n;
}

Run run(ImageKind kind, const std::string& image, unsigned rounds, unsigned apps) {
  Scene s(kind, image);
  s.configure("RED_BUT_MODE", 2);  // "Hide all tasks": a short red press shows the idle screen
  s.open_apps(apps);
  Phone& p = s.phone();
  struct K {
    uint32_t code, msg;
  };
  const K round[] = {
      // a key the hook passes on, to the application in front
      {kKeyDigit0 + 5, kKeyDown}, {kKeyDigit0 + 5, kKeyUp},
      // long Enter opens the task list; down; Enter switches
      {kKeyEnter, kKeyDown}, {kKeyEnter, kKeyLong}, {kKeyEnter, kKeyUp},
      {0x3C, kKeyDown}, {0x3C, kKeyUp},
      {kKeyEnter, kKeyDown}, {kKeyEnter, kKeyUp},
      // a short red press brings the idle screen to the front
      {kKeyRed, kKeyDown}, {kKeyRed, kKeyUp},
      // and the task list brings the second listed task back
      {kKeyEnter, kKeyDown}, {kKeyEnter, kKeyLong}, {kKeyEnter, kKeyUp},
      {kKeyEnter, kKeyDown}, {kKeyEnter, kKeyUp},
  };
  Run r;
  const uint64_t insns = s.image_instructions();
  const uint64_t calls = p.image_calls();
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < rounds; ++i) {
    for (const K& k : round) r.events += key(p, k.code, k.msg);
    r.key_events += sizeof round / sizeof round[0];
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.image_instructions = s.image_instructions() - insns;
  r.image_calls = p.image_calls() - calls;
  s.require_no_faults(std::string("the ") + image_kind_name(kind) + " image's run");
  if (*s.var<int>("mode") != 0) {
    std::fprintf(stderr, "korvi-throughput: a switcher task is still open after the run\n");
    std::exit(1);
  }
  r.final_stack = kit::joined(kit::stack_names(p));
  return r;
}

}  // namespace
}  // namespace korvi::bench

int main(int argc, char** argv) {
  using namespace korvi;
  using namespace korvi::bench;
  Images images = take_image_options(&argc, argv);
  unsigned rounds = 1000, apps = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0 && std::atoi(argv[i] + 9) > 0) {
      rounds = static_cast<unsigned>(std::atoi(argv[i] + 9));
    } else {
      std::fprintf(stderr, "usage: korvi-throughput [--rounds=N] [--host-image=PATH] [--arm-image=PATH]\n");
      return 2;
    }
  }
  std::printf("korvi-throughput: %u rounds of 16 key events, %u applications above the idle task\n", rounds, apps);
  std::vector<std::pair<ImageKind, Run>> runs;
  for (ImageKind kind : {ImageKind::Host, ImageKind::Arm}) {
    if (!images.has(kind)) continue;
    Run r = run(kind, images.of(kind), rounds, apps);
    std::printf("  %-4s image: %8" PRIu64 " events (%" PRIu64 " of them key events) in %7.3f s: %10.0f events/s",
                image_kind_name(kind), r.events, r.key_events, r.seconds, r.events / r.seconds);
    std::printf(", %" PRIu64 " calls into the image (%.2f an event, %.2f us a call)", r.image_calls,
                static_cast<double>(r.image_calls) / r.events, 1e6 * r.seconds / r.image_calls);
    if (kind == ImageKind::Arm)
      std::printf(", %" PRIu64 " guest instructions in the image (%.0f an event)", r.image_instructions,
                  static_cast<double>(r.image_instructions) / r.events);
    std::printf("\n");
    runs.emplace_back(kind, r);
  }
  if (runs.size() == 2) {
    const Run& h = runs[0].second;
    const Run& a = runs[1].second;
    if (h.events != a.events || h.final_stack != a.final_stack) {
      std::fprintf(stderr, "korvi-throughput: the images disagree: %" PRIu64 " events ending in [%s] against %" PRIu64
                   " ending in [%s]\n", h.events, h.final_stack.c_str(), a.events, a.final_stack.c_str());
      return 1;
    }
    std::printf("  host/arm: %.1f (the host image handles that many events for each event of the emulated one)\n",
                (h.events / h.seconds) / (a.events / a.seconds));
    std::printf("  both images end with the stack [%s]\n", h.final_stack.c_str());
  }
  return 0;
}
