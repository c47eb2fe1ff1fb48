// The phone's drives: N:\a\b is the file ROOT/N/a/b. Handles, the two open
// modes the firmware offers Korvi, and fault injection per path.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace korvi {

// A new empty folder under $TMPDIR (or /tmp) whose name starts with
// `prefix`, for a phone's root; "" when none can be made.
std::string make_temp_dir(const std::string& prefix);

class Files {
 public:
  explicit Files(std::string root);
  ~Files();
  const std::string& root() const { return root_; }

  // The host file for a firmware path, or "" when the path is not one
  // (no drive, a component "." or "..", an empty component).
  std::string host_path(const std::string& path) const;

  // The two ways fw_open knows: read an existing file; write one, created
  // when missing, emptied when present.
  static constexpr uint32_t kReadFlags = 0x8000, kReadMode = 0x80;
  static constexpr uint32_t kWriteFlags = 0x302, kWriteMode = 0x180;

  // Firmware operations; results as the services give them.
  int open(const std::string& path, uint32_t flags, uint32_t mode);
  int read(int handle, void* buffer, int count);
  int write(int handle, const void* data, int count);
  int close(int handle);
  size_t open_handles() const { return handles_.size(); }

  // Faults injected per firmware path.
  struct PathFaults {
    bool open_fails = false;
    int read_limit = -1;   // a read gives at most this many bytes
    bool read_error = false;
    int write_limit = -1;  // a write stores at most this many bytes
  };
  PathFaults& faults_for(const std::string& path) { return faults_[path]; }
  void clear_faults() { faults_.clear(); }

  // A read-only file, as on a write-protected card: opening it for writing
  // fails (-1), also while it does not exist; reading it is unchanged. The
  // path stays read-only for the phone's life (injected faults are cleared
  // on their own).
  void make_read_only(const std::string& path);
  bool read_only(const std::string& path) const;

  // Host-side conveniences for tests and tools (firmware paths).
  bool exists(const std::string& path) const;
  bool read_all(const std::string& path, std::string* data) const;
  bool write_all(const std::string& path, const std::string& data);
  bool remove(const std::string& path);
  void make_dirs(const std::string& path);  // a folder, as a firmware path

  // Why the last failing operation failed (for the trace and tests).
  const std::string& last_error() const { return last_error_; }

 private:
  struct Handle {
    int fd;
    std::string path;
    bool writable;
  };
  std::string root_;
  std::map<int, Handle> handles_;
  std::map<std::string, PathFaults> faults_;
  std::set<std::string> read_only_;  // host paths
  int next_handle_ = 3;
  std::string last_error_;
};

}  // namespace korvi
