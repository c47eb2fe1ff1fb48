// A fresh folder for a phone's drives (drive N: is FOLDER/N), removed with
// everything in it when the object goes.
#pragma once

#include <string>

namespace korvi::kit {

class TempDir {
 public:
  // Made under $TMPDIR (else /tmp) as PREFIX-XXXXXX. When no folder can be
  // made, one line says why and the process ends with status 2: nothing can
  // run without drives.
  explicit TempDir(const std::string& prefix = "korvi-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Removes everything inside and keeps the folder (a phone per input on one folder).
  void clear();
  // Removes the folder now, before the object goes (ahead of std::exit).
  void remove();

 private:
  std::string path_;
};

}  // namespace korvi::kit
