// korvi-fuzz: random event sequences over the simulated phone with Korvi
// installed, on the host image, the ARM image or both (then the two must
// also agree on the state after every event). Prints events per second and
// totals; exits 1 at the first broken invariant, with the events before it.
#include <CLI/CLI.hpp>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "phone/built_images.h"
#include "tools/korvi-fuzz/event_fuzzer.h"

namespace {

// Called once per image, failed runs included, so the totals come out before the failure text. The
// rate is given as 0 when no time was measured, which keeps the division from having a zero
// divisor.
void report(const korvi::fuzz::FuzzOptions& o, const korvi::fuzz::FuzzStats& s) {
  std::printf("korvi-fuzz: %s image, seed %" PRIu64 ": %" PRIu64 " events in %" PRIu64 " sessions, %.2f s, %.0f events/s\n",
              korvi::image_kind_name(o.kind), o.seed, s.events, s.sessions, s.seconds,
              s.seconds > 0 ? static_cast<double>(s.events) / s.seconds : 0.0);
  std::printf("  switcher tasks opened %" PRIu64 ", allocation failures armed %" PRIu64 " (reached %" PRIu64
              "), file faults %" PRIu64 "\n",
              s.switcher_opened, s.alloc_failures_armed, s.alloc_failures_hit, s.file_faults);
  std::string kinds;
  // The map iterates in name order, so two runs list their kinds in the same order and can be
  // compared as text.
  for (auto& [name, n] : s.kinds) kinds += (kinds.empty() ? "" : ", ") + name + " " + std::to_string(n);
  std::printf("  events: %s\n", kinds.c_str());
  std::printf("  digest %016" PRIx64 "\n", s.digest);
  if (!s.ok) std::printf("korvi-fuzz: FAILED: %s\n", s.failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"korvi-fuzz: random event sequences over the simulated phone with Korvi installed"};
  // An option that is not given leaves its field alone, so the defaults are those in FuzzOptions.
  korvi::fuzz::FuzzOptions o;
  std::string image = "host";
  app.add_option("--image", image, "host, arm or both")->check(CLI::IsMember({"host", "arm", "both"}));
  app.add_option("--seed", o.seed, "seed of the run");
  app.add_option("--events", o.events, "events in all");
  app.add_option("--seconds", o.seconds, "stop after this many seconds (0: no limit)");
  app.add_option("--first-session", o.first_session, "number of the first session (to replay one)");
  app.add_option("--sessions", o.sessions, "at most this many sessions (0: no limit)");
  app.add_option("--session-min", o.session_min, "fewest events in a session");
  app.add_option("--session-max", o.session_max, "most events in a session");
  app.add_option("--step-seconds", o.step_seconds, "time budget of one event");
  app.add_flag("--verbose", o.verbose, "print every event");
  std::string state_log;
  app.add_option("--state-log", state_log, "write the state after every event to FILE.<image>");
  // The macro returns from main itself on --help or a bad argument. Past it, `image` is one of the
  // three words, which the two inequality tests below rely on.
  CLI11_PARSE(app, argc, argv);
  // The minimum wins: --session-min 500 alone meets the default maximum of 400 and gives 500 to
  // 500.
  if (o.session_max < o.session_min) o.session_max = o.session_min;

  std::vector<korvi::ImageKind> kinds;
  // "both" passes this test and the next one. Host goes in first, so digests[0] is the host's in
  // the comparison.
  if (image != "arm") kinds.push_back(korvi::ImageKind::Host);
  if (image != "host") {
    // Tested before the first run, so "both" ends here with status 2 instead of after a whole host
    // run.
    if (std::string(KORVI_ARM_IMAGE).empty()) {
      std::fprintf(stderr, "korvi-fuzz: this build has no ARM image\n");
      return 2;
    }
    kinds.push_back(korvi::ImageKind::Arm);
  }

  // Sized once and never resized: each run writes through a pointer to its element.
  std::vector<std::vector<uint64_t>> digests(kinds.size());
  int status = 0;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // A fresh copy for each image: seed and limits are shared, while the image, digest list and
    // log belong to one run.
    korvi::fuzz::FuzzOptions run = o;
    run.kind = kinds[i];
    run.image = korvi::built_image_path(kinds[i]);
    // With a single image the pointer stays null and no digest list builds up.
    if (kinds.size() > 1) run.step_digests = &digests[i];
    // The image's name in the file name keeps the second run from truncating the first one's log.
    if (!state_log.empty()) run.state_log = std::fopen((state_log + "." + korvi::image_kind_name(kinds[i])).c_str(), "w");
    korvi::fuzz::FuzzStats stats = korvi::fuzz::run_event_fuzz(run);
    if (run.state_log) std::fclose(run.state_log);
    report(run, stats);
    // No early exit: the ARM image still runs after a host failure.
    if (!stats.ok) status = 1;
  }
  // Digests are compared only when both runs held; otherwise the failure is already printed.
  if (status == 0 && kinds.size() == 2) {
    const auto& a = digests[0];
    const auto& b = digests[1];
    size_t n = std::min(a.size(), b.size());
    // n means no difference found. With 5 and 3 digests that agree on the first 3, `first` stays
    // 3, the sizes differ, and event 3 is reported: the first that only one run has.
    size_t first = n;
    for (size_t i = 0; i < n && first == n; ++i)
      if (a[i] != b[i]) first = i;
    if (first == n && a.size() == b.size()) {
      std::printf("korvi-fuzz: both images agree after each of %zu events\n", a.size());
    } else {
      std::printf("korvi-fuzz: FAILED: the host and ARM images differ from event %zu on (of all sessions, counted from 0)\n",
                  first);
      status = 1;
    }
  }
  if (status == 0) std::printf("korvi-fuzz: passed\n");
  return status;
}
