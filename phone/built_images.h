// The images this build made, by kind. KORVI_HOST_IMAGE or KORVI_ARM_IMAGE
// in the environment, when set and not empty, names another file of that
// kind to use instead (the mutation tool runs the suite on images it built
// in trees of its own). A build without the emulator has no ARM image,
// whatever the environment says.
#pragma once

#include <cstdlib>
#include <string>

#include "phone/phone.h"

namespace korvi {

inline std::string built_image_path(ImageKind kind) {
  const bool arm = kind == ImageKind::Arm;
  const std::string built = arm ? KORVI_ARM_IMAGE : KORVI_HOST_IMAGE;
  if (built.empty()) return built;
  const char* other = std::getenv(arm ? "KORVI_ARM_IMAGE" : "KORVI_HOST_IMAGE");
  return other && *other ? std::string(other) : built;
}

}  // namespace korvi
