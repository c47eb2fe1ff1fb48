// Shared test fixture: a fresh phone per test on a fresh root folder, run
// against the host image and, where it is built, the ARM image.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "phone/phone.h"

namespace korvi::test {

// A fresh folder, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string image_path(ImageKind kind);
// The kinds of image this build can run (host always, ARM when built).
std::vector<ImageKind> built_images();
std::string kind_name(const testing::TestParamInfo<ImageKind>& info);

// A phone without an image installed; tests install when they need to.
class PhoneTest : public testing::TestWithParam<ImageKind> {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Boots a new phone (drives kept) and forgets the old one.
  void reboot(PhoneOptions options);
  PhoneOptions default_options() const;
  bool install();

  // Address of an image symbol.
  uint32_t sym(const std::string& name) { return phone->symbol(name); }
  template <class T>
  T* var(const std::string& name) {
    return at<T>(sym(name));
  }
  // Calls an image function as one top-level firmware action.
  template <class... A>
  uint32_t call(const std::string& name, A... args) {
    uint32_t r = 0;
    uint32_t fn = sym(name);
    phone->top_level([&] { r = phone->invoke(fn, args...); });
    return r;
  }

  // Faults the test provoked on purpose; TearDown checks the rest are none.
  std::vector<std::string> take_faults();
  // Skips the shutdown check (for tests that leave the phone broken on purpose).
  bool check_shutdown = true;

  TempDir root;
  std::unique_ptr<Phone> phone;
};

#define KORVI_BOTH_IMAGES(Suite) \
  INSTANTIATE_TEST_SUITE_P(Images, Suite, testing::ValuesIn(korvi::test::built_images()), korvi::test::kind_name)

}  // namespace korvi::test
