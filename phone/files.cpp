/*
 * Maps firmware paths onto folders under one host root and gives handle-based access to the files
 * there. Functions that take a firmware path first pass it through host_path, whose empty result
 * means failure. open stores a Handle that read, write and close look up by number; injected
 * faults are looked up again on each call by the path kept in it, so a fault set after opening
 * still applies. The Services functions at the end narrow this to what the firmware offers and
 * report faults, while Files itself only returns -1 or false.
 */
#include "phone/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "phone/phone.h"

namespace korvi {

namespace {
// Flag bits of fw_open: the low two bits choose read (0), write (1) or both
// (2); 0x100 creates a missing file, 0x200 empties it, 0x8000 is binary mode.
constexpr uint32_t kAccessMask = 0x3;
constexpr uint32_t kCreate = 0x100;
constexpr uint32_t kTruncate = 0x200;
constexpr uint32_t kBinary = 0x8000;
// Together 0x8303; open refuses a call with a bit outside this set instead of ignoring the bit.
constexpr uint32_t kKnownFlags = kAccessMask | kCreate | kTruncate | kBinary;
// Mode bits: 0x80 may write, 0x100 may read (as given to a created file).
constexpr uint32_t kKnownModes = 0x180;

// Creates each prefix in turn: "/r/0/a" makes "/r/", "/r/0/" and "/r/0/a/". The result of mkdir is
// ignored because the upper folders usually exist already, so a real failure shows only when the
// folder is used.
void make_dirs_host(const std::string& dir) {
  std::string cur;
  std::stringstream ss(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') cur = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += part + "/";
    mkdir(cur.c_str(), 0755);
  }
}
}  // namespace

// mkdtemp writes the chosen name over the X characters, hence the writable, NUL-terminated copy.
// An empty TMPDIR counts as unset.
std::string make_temp_dir(const std::string& prefix) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

Files::Files(std::string root) : root_(std::move(root)) {}

Files::~Files() {
  for (auto& [h, handle] : handles_) ::close(handle.fd);
}

// With root R, "0:\a\b" gives "R/0/a/b" and "0:\" gives "R/0". A "/" inside a component is refused
// since the host would split there, and a NUL since it would cut the path short in c_str().
std::string Files::host_path(const std::string& path) const {
  if (path.size() < 3 || path[0] < '0' || path[0] > '9' || path[1] != ':' || path[2] != '\\')
    return "";
  std::string out = root_ + "/" + path[0];
  size_t pos = 3;
  if (pos == path.size()) return out;
  // The <= lets a trailing backslash produce one more, empty component: for "0:\a\" pos reaches
  // the size 5, part is empty and the path is refused.
  while (pos <= path.size()) {
    size_t end = path.find('\\', pos);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(pos, end - pos);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos ||
        part.find('\0') != std::string::npos)
      return "";
    out += "/" + part;
    pos = end + 1;
  }
  return out;
}

int Files::open(const std::string& path, uint32_t flags, uint32_t mode) {
  std::string host = host_path(path);
  if (host.empty()) {
    last_error_ = "not a path: " + path;
    return -1;
  }
  if ((flags & ~kKnownFlags) || (mode & ~kKnownModes) || (flags & kAccessMask) == 3) {
    last_error_ = "unknown open flags or mode";
    return -1;
  }
  // Compared by host path and before the host open, so a marked file that does not exist is not
  // created either.
  if ((flags & kAccessMask) != 0 && read_only_.count(host)) {
    last_error_ = "the file is read-only";
    return -1;
  }
  auto f = faults_.find(path);
  if (f != faults_.end() && f->second.open_fails) {
    last_error_ = "open fails (injected): " + path;
    return -1;
  }
  int access = flags & kAccessMask;
  int oflags = access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
  if (flags & kCreate) oflags |= O_CREAT;
  if (flags & kTruncate) oflags |= O_TRUNC;
  struct stat st;
  // A missing file passes this test; whether it is created or is an error is then left to the host
  // open and O_CREAT.
  if (stat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    last_error_ = "not a file: " + path;
    return -1;
  }
  int fd = ::open(host.c_str(), oflags | O_CLOEXEC, 0644);
  if (fd < 0) {
    last_error_ = std::string(strerror(errno)) + ": " + path;
    return -1;
  }
  // Handle numbers are the phone's own, not host descriptors, and count upwards, so a closed
  // handle does not come to mean a file opened later.
  int h = next_handle_++;
  handles_[h] = Handle{fd, path, access != 0};
  return h;
}

int Files::read(int handle, void* buffer, int count) {
  auto it = handles_.find(handle);
  if (it == handles_.end() || count < 0) return -1;
  auto f = faults_.find(it->second.path);
  if (f != faults_.end()) {
    if (f->second.read_error) return -1;
    // The limit caps each call, not the file: with a limit of 10, a read of 100 gives 10 bytes and
    // the next read continues after them.
    if (f->second.read_limit >= 0 && count > f->second.read_limit) count = f->second.read_limit;
  }
  int total = 0;
  while (total < count) {
    ssize_t n = ::read(it->second.fd, static_cast<char*>(buffer) + total, count - total);
    // An error gives -1 even when earlier rounds of the loop stored bytes; write returns the
    // partial count in that case.
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

int Files::write(int handle, const void* data, int count) {
  auto it = handles_.find(handle);
  if (it == handles_.end() || !it->second.writable || count < 0) return -1;
  auto f = faults_.find(it->second.path);
  if (f != faults_.end() && f->second.write_limit >= 0 && count > f->second.write_limit)
    count = f->second.write_limit;
  int total = 0;
  while (total < count) {
    ssize_t n = ::write(it->second.fd, static_cast<const char*>(data) + total, count - total);
    if (n <= 0) return total ? total : -1;
    total += static_cast<int>(n);
  }
  return total;
}

int Files::close(int handle) {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return -1;
  ::close(it->second.fd);
  handles_.erase(it);
  return 0;
}

void Files::make_read_only(const std::string& path) {
  std::string host = host_path(path);
  if (!host.empty()) read_only_.insert(host);
}

bool Files::read_only(const std::string& path) const {
  std::string host = host_path(path);
  return !host.empty() && read_only_.count(host);
}

bool Files::exists(const std::string& path) const {
  std::string host = host_path(path);
  struct stat st;
  return !host.empty() && stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Goes past handles and injected faults. An empty file succeeds with "", and on failure *data is
// left as it was.
bool Files::read_all(const std::string& path, std::string* data) const {
  std::string host = host_path(path);
  if (host.empty()) return false;
  std::ifstream in(host, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *data = ss.str();
  return true;
}

// Creates the parent folders first, since a stream does not, and consults neither the read-only
// marks nor the injected faults.
bool Files::write_all(const std::string& path, const std::string& data) {
  std::string host = host_path(path);
  if (host.empty()) return false;
  make_dirs_host(host.substr(0, host.rfind('/')));
  std::ofstream out(host, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

bool Files::remove(const std::string& path) {
  std::string host = host_path(path);
  return !host.empty() && ::unlink(host.c_str()) == 0;
}

void Files::make_dirs(const std::string& path) {
  std::string host = host_path(path);
  if (!host.empty()) make_dirs_host(host);
}

// ---------------------------------------------------------------- services

// The firmware opens files in two ways only: an existing file to read, or
// a file to write, created when missing and emptied when present.
int Services::fw_open(const char* path, unsigned flags, unsigned mode, unsigned* /*err*/) {
  // Flags and mode must match as a pair; Files::open alone would accept more combinations, such as
  // creating without emptying.
  if (!((flags == Files::kReadFlags && mode == Files::kReadMode) ||
        (flags == Files::kWriteFlags && mode == Files::kWriteMode))) {
    phone_.fault("fw_open: this phone does not know flags " + hex(flags) + " with mode " + hex(mode) + " (it opens " +
                 hex(Files::kReadFlags) + " with " + hex(Files::kReadMode) + " to read, " + hex(Files::kWriteFlags) +
                 " with " + hex(Files::kWriteMode) + " to write)");
    return -1;
  }
  return phone_.files().open(path, flags, mode);
}

int Services::fw_read(int handle, void* buffer, int count, unsigned* /*err*/) {
  return phone_.files().read(handle, buffer, count);
}

int Services::fw_write(int handle, const void* data, int count, unsigned* /*err*/) {
  return phone_.files().write(handle, data, count);
}

int Services::fw_close(int handle, unsigned* /*err*/) {
  int r = phone_.files().close(handle);
  // Closing an unknown handle is a fault, whereas reading or writing one just returns -1.
  if (r < 0) phone_.fault("fw_close of handle " + std::to_string(handle) + ", which is not open");
  return r;
}

}  // namespace korvi
