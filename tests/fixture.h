// Shared test fixture: a fresh phone per test on a fresh root folder, run
// against the host image and, where it is built, the ARM image. The helpers
// it shares with the benchmarks and fuzzers are the test kit's (testkit/),
// whose names the tests use unqualified.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "phone/phone.h"
#include "testkit/kit.h"

namespace korvi::test {

using namespace korvi::kit;

std::string image_path(ImageKind kind);
// The kinds of image this build can run (host always, ARM when built).
std::vector<ImageKind> built_images();
// The ARM image alone, when it is built (for tests of the emulator).
std::vector<ImageKind> arm_image_only();
std::string kind_name(const testing::TestParamInfo<ImageKind>& info);

// A phone without an image installed; tests install when they need to.
// sym(), var<T>() and call() reach the image by name (kit::ImageAccess).
class PhoneTest : public testing::TestWithParam<ImageKind>, public ImageAccess {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Boots a new phone (drives kept) and forgets the old one.
  void reboot(PhoneOptions options);
  PhoneOptions default_options() const;
  bool install();

  // Faults the test provoked on purpose; TearDown checks the rest are none.
  std::vector<std::string> take_faults() { return kit::take_faults(*phone); }
  // Skips the shutdown check (for tests that leave the phone broken on purpose).
  bool check_shutdown = true;

  TempDir root;
  std::unique_ptr<Phone> phone;

 private:
  Phone& access_phone() override { return *phone; }
};

#define KORVI_BOTH_IMAGES(Suite) \
  INSTANTIATE_TEST_SUITE_P(Images, Suite, testing::ValuesIn(korvi::test::built_images()), korvi::test::kind_name)

}  // namespace korvi::test
