/*
 * Makes a folder on construction and deletes its tree through remove(), which the destructor also
 * runs; an empty path_ marks it as gone.
 */
#include "testkit/folder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "phone/files.h"

namespace korvi::kit {

TempDir::TempDir(const std::string& prefix) : path_(make_temp_dir(prefix)) {
  if (path_.empty()) {
    std::fprintf(stderr, "korvi: cannot make a temporary folder %s-XXXXXX: %s\n", prefix.c_str(), std::strerror(errno));
    std::exit(2);
  }
}

TempDir::~TempDir() { remove(); }

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

void TempDir::clear() {
  std::error_code ec;
  std::vector<std::filesystem::path> inside;
  // Paths are gathered first, since it is unspecified whether an iterator notices entries deleted
  // during its walk.
  for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) inside.push_back(entry.path());
  for (const auto& p : inside) std::filesystem::remove_all(p, ec);
}

}  // namespace korvi::kit
