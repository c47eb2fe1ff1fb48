// Allocation failure at every point: each scenario of tests/scenarios runs
// again and again with its 1st, 2nd, 3rd ... allocation (every allocation the
// image can see fail: heap blocks, wide strings, menu items and their texts,
// the records of new tasks and windows; counted from boot over every phone
// the scenario boots) made to fail, until a run needs fewer allocations than
// the one that fails.
// Every run must end with no phone fault, no leak, the stack intact after
// every command and the image freed; the scenario's own expectations may
// fail, since the phone took memory away from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fixture.h"
#include "scenario/script.h"

namespace korvi::test {
namespace {

std::filesystem::path scenario_dir() { return std::filesystem::path(__FILE__).parent_path() / "scenarios"; }

std::vector<std::string> scenario_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(scenario_dir()))
    if (e.path().extension() == ".scn") out.push_back(e.path().stem().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct SweepRun {
  uint64_t allocations = 0;  // made in the whole run
  bool reached = false;      // the run came as far as allocation n
  bool failed = false;       // allocation n was made to fail
  std::vector<std::string> problems;
};

// Runs the scenario with allocation `n` failing (0: none).
SweepRun run_with_failure(const std::vector<tool::Command>& commands, ImageKind kind, uint64_t n) {
  TempDir root;
  tool::RunOptions options;
  options.root = root.path();
  options.kind = kind;
  options.image = image_path(kind);
  tool::Session session(options);
  SweepRun run;
  uint64_t base = 0;  // allocations of the phones booted before this one
  bool installed = false;
  for (const tool::Command& c : commands) {
    Phone& before = session.phone();
    uint64_t at = base + before.malloc_count();
    // Allocation n of the run, armed apart from the scenario's own `fail
    // malloc N` (the phone keeps both), so that the run is the clean run up
    // to allocation n whatever the scenario itself fails or switches off.
    bool armed = n && at < n;
    before.fail_allocation_at(armed ? n - base : 0);

    std::string message;
    session.run(c, &message);  // expectations may fail here
    if (armed && c.words[0] != "boot" && base + session.phone().malloc_count() >= n) run.failed = true;
    const std::vector<std::string>& w = c.words;
    if (w[0] == "boot") base = at;
    installed = installed || w[0] == "install";
    for (const std::string& f : session.take_faults())
      run.problems.push_back("line " + std::to_string(c.line) + " (" + c.source + "): phone fault: " + f);
    std::string why;
    if (!session.phone().check_stack(&why))
      run.problems.push_back("line " + std::to_string(c.line) + " (" + c.source + "): broken stack: " + why);
  }
  Phone& p = session.phone();
  bool loaded_once = p.image().begin != 0;
  run.allocations = base + p.malloc_count();
  run.reached = n && run.allocations >= n;
  session.finish();
  for (const std::string& f : session.take_faults()) run.problems.push_back("at shutdown: " + f);
  if (installed && loaded_once && !p.image_freed()) run.problems.push_back("at shutdown: the image was not freed");
  return run;
}

class AllocationSweep : public testing::TestWithParam<std::tuple<ImageKind, std::string>> {};

TEST_P(AllocationSweep, EveryFailingAllocationLeavesNoFaultNoLeakNoBrokenStack) {
  auto [kind, name] = GetParam();
  std::ifstream in(scenario_dir() / (name + ".scn"));
  ASSERT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  std::vector<tool::Command> commands;
  tool::ScriptError error;
  ASSERT_TRUE(tool::parse_script(text.str(), &commands, &error)) << name << ":" << error.line << ": " << error.message;

  SweepRun clean = run_with_failure(commands, kind, 0);
  ASSERT_TRUE(clean.problems.empty()) << name << " without a failure: " << clean.problems[0];
  ASSERT_GT(clean.allocations, 0u) << name << " allocates nothing: the sweep would test nothing";

  uint64_t points = 0, unfailed = 0;
  for (uint64_t n = 1;; ++n) {
    SweepRun run = run_with_failure(commands, kind, n);
    for (const std::string& p : run.problems) ADD_FAILURE() << name << " with allocation " << n << " failing: " << p;
    if (!run.reached) break;
    ++(run.failed ? points : unfailed);
    ASSERT_LT(n, 100000u) << name << ": the failures never end";
  }
  // Up to the first failure a run is the clean run, so every allocation of
  // the clean run is reached and failed.
  EXPECT_GE(points + unfailed, clean.allocations);
  EXPECT_GT(points, unfailed);
  RecordProperty("failure_points", static_cast<int>(points));
  std::printf("[ sweep    ] %s on the %s image: %llu allocation points failed in turn, %llu reached but not "
              "failed (%llu allocations in the clean run)\n",
              name.c_str(), image_kind_name(kind), (unsigned long long)points, (unsigned long long)unfailed,
              (unsigned long long)clean.allocations);
}

std::string sweep_name(const testing::TestParamInfo<std::tuple<ImageKind, std::string>>& info) {
  std::string name = std::get<1>(info.param);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + (std::get<0>(info.param) == ImageKind::Host ? "_Host" : "_Arm");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AllocationSweep,
                         testing::Combine(testing::ValuesIn(built_images()), testing::ValuesIn(scenario_names())),
                         sweep_name);

}  // namespace
}  // namespace korvi::test
