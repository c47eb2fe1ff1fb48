/*
 * Boots a phone before each test and, unless the test opts out, shuts it down afterwards and turns
 * every fault still recorded into a test failure.
 */
#include "tests/fixture.h"

#include <unistd.h>

#include "phone/built_images.h"

namespace korvi::test {

std::string image_path(ImageKind kind) { return built_image_path(kind); }

std::vector<ImageKind> built_images() {
  std::vector<ImageKind> kinds{ImageKind::Host};
  if (std::string(KORVI_ARM_IMAGE).size()) kinds.push_back(ImageKind::Arm);
  return kinds;
}

std::vector<ImageKind> arm_image_only() {
  std::vector<ImageKind> kinds;
  for (ImageKind k : built_images())
    if (k == ImageKind::Arm) kinds.push_back(k);
  return kinds;
}

std::string kind_name(const testing::TestParamInfo<ImageKind>& info) {
  return info.param == ImageKind::Host ? "Host" : "Arm";
}

PhoneOptions PhoneTest::default_options() const {
  PhoneOptions o;
  o.root = root.path();
  o.kind = GetParam();
  return o;
}

void PhoneTest::SetUp() { phone = std::make_unique<Phone>(default_options()); }

void PhoneTest::reboot(PhoneOptions options) {
  // The old phone is destroyed first; assignment alone would construct the new one while the old
  // still existed.
  phone.reset();
  phone = std::make_unique<Phone>(options);
}

bool PhoneTest::install() { return phone->install(image_path(GetParam())); }

void PhoneTest::TearDown() {
  if (!phone) return;
  if (check_shutdown) {
    // Shutdown comes before the faults are read because it can add some itself, such as a leak for
    // an image never freed.
    phone->shutdown();
    for (const std::string& f : phone->faults()) ADD_FAILURE() << "phone fault: " << f;
  }
  phone.reset();
}

}  // namespace korvi::test
