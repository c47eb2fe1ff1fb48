// The configuration file on disk: refused unless it is a regular file of the
// block's size; changed through a temporary file renamed over it, under an
// advisory lock; created without ever replacing anything.
#include "bcfgfile/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bcfgfile/block.h"

namespace korvi::bcfg {

namespace {

constexpr std::chrono::seconds kLockWait{5};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

std::string folder_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Why `path` cannot be looked up, for errno `err` of a stat or open of it.
std::string lookup_error(int err, const std::string& path) {
  struct stat st;
  switch (err) {
    case ENOENT:
      if (stat(folder_of(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "the folder " + folder_of(path) + " does not exist";
      if (lstat(path.c_str(), &st) == 0) return "a symbolic link to a file that does not exist";
      return "no such file (korvi-bcfg new " + path + " writes one with the defaults)";
    case ENOTDIR: return "a part of the path is not a folder";
    case EACCES: return "a folder on the way cannot be searched (permission denied)";
    case ELOOP: return "a loop of symbolic links";
    case ENAMETOOLONG: return "the name is too long";
  }
  return std::string("cannot be reached: ") + std::strerror(err);
}

std::string kind_error(mode_t mode) {
  if (S_ISDIR(mode)) return "is a folder, not a configuration file";
  if (S_ISFIFO(mode)) return "is a named pipe (FIFO), not a configuration file";
  if (S_ISCHR(mode)) return "is a character device, not a configuration file";
  if (S_ISBLK(mode)) return "is a block device, not a configuration file";
  if (S_ISSOCK(mode)) return "is a socket, not a configuration file";
  return "is not a regular file";
}

std::string invalid(uint64_t size) { return "not a valid configuration block: " + size_error(size); }

// Opens `path` (flags O_RDONLY or O_RDWR) if it is a regular file of the
// block's size; *st is what the open descriptor refers to. Special files are
// refused before they are opened, so neither a FIFO nor a device is touched.
int open_block_file(const std::string& path, int flags, struct stat* st, std::string* error) {
  if (stat(path.c_str(), st) != 0) {
    *error = lookup_error(errno, path);
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = kind_error(st->st_mode);
    return -1;
  }
  if (static_cast<uint64_t>(st->st_size) != kBlockSize) {
    *error = invalid(static_cast<uint64_t>(st->st_size));
    return -1;
  }
  // O_NONBLOCK: should the name be replaced by a FIFO in between, the open
  // does not wait for a writer, and the check below refuses it.
  int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == EACCES && (flags & O_ACCMODE) == O_RDWR && faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) == 0)
      *error = "cannot be changed: the file is read-only (permission denied)";
    else if (err == EACCES)
      *error = "cannot be read: permission denied";
    else if (err == EROFS)
      *error = "cannot be changed: a read-only file system";
    else
      *error = lookup_error(err, path);
    return -1;
  }
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    *error = S_ISREG(st->st_mode) ? std::string("cannot be read: ") + std::strerror(errno) : kind_error(st->st_mode);
    close(fd);
    return -1;
  }
  return fd;
}

// Reads the block from `fd`: one byte more than a block, to see a file
// that grew since it was looked at.
bool read_block(int fd, std::string* bytes, std::string* error) {
  std::string buf(kBlockSize + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd, &buf[got], buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot be read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != kBlockSize) {
    *error = got > kBlockSize ? "cannot be read: it grew while it was read" : invalid(got);
    return false;
  }
  buf.resize(got);
  *bytes = std::move(buf);
  return true;
}

bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes a temporary file in `folder` (mode 0600, O_EXCL); -1 with *error.
int make_temporary(const std::string& folder, std::string* name, std::string* error) {
  *name = folder + "/.korvi-bcfg-XXXXXX";
  int fd = mkostemp(&(*name)[0], O_CLOEXEC);
  if (fd >= 0) return fd;
  int err = errno;
  if (err == EACCES)
    *error = "cannot be written: no new file can be made in the folder " + folder + " (permission denied)";
  else if (err == EROFS)
    *error = "cannot be written: a read-only file system";
  else if (err == ENOENT)
    *error = "the folder " + folder + " does not exist";
  else
    *error = std::string("cannot be written: ") + std::strerror(err);
  return -1;
}

// Fills the temporary file `fd` with `bytes`, gives it `mode` and flushes it
// to the disk; errno is kept on failure.
bool fill(int fd, const std::string& bytes, mode_t mode) {
  return write_all(fd, bytes) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
}

// Flushes a folder's entries (the rename or link just made). Some file
// systems cannot, and the file is in place all the same: not an error.
void sync_folder(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Under the lock on `fd` (the file as it is now, *st): reads, changes,
// writes the temporary file and renames it over `path`.
bool change_locked(const std::string& path, int fd, const struct stat& st,
                   const std::function<bool(std::string*, std::string*)>& change, std::string* error) {
  std::string bytes;
  if (!read_block(fd, &bytes, error) || !change(&bytes, error)) return false;
  std::string folder = folder_of(path), temporary;
  int out = make_temporary(folder, &temporary, error);
  if (out < 0) return false;
  // The owner first, since changing it may clear mode bits; a user who may
  // not give the file away keeps at least its group if he may. Neither: the
  // new file is his, as an editor that writes a new file leaves it.
  if (st.st_uid != geteuid() || st.st_gid != getegid())
    if (fchown(out, st.st_uid, st.st_gid) != 0) (void)!fchown(out, static_cast<uid_t>(-1), st.st_gid);
  bool ok = fill(out, bytes, st.st_mode & 07777);
  int err = errno;
  if (close(out) != 0 && ok) ok = false, err = errno;
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    unlink(temporary.c_str());
    *error = std::string("cannot be written: ") + std::strerror(err) + "; the file is unchanged";
    return false;
  }
  sync_folder(folder);
  return true;
}

// Takes the advisory lock on `fd`, waiting for it as long as a run of
// korvi-bcfg takes many times over; a lock that another program keeps
// longer is reported rather than waited on for ever.
bool lock(int fd, std::string* error) {
  auto deadline = std::chrono::steady_clock::now() + kLockWait;
  auto pause = std::chrono::milliseconds(1);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *error = std::string("cannot be locked: ") + std::strerror(errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = "is kept locked by another program (waited " + std::to_string(kLockWait.count()) +
               " s); the file is unchanged";
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

bool read_config_file(const std::string& path, std::string* bytes, std::string* error) {
  struct stat st;
  Fd fd(open_block_file(path, O_RDONLY, &st, error));
  return fd.fd >= 0 && read_block(fd.fd, bytes, error);
}

bool update_config_file(const std::string& path, const std::function<bool(std::string*, std::string*)>& change,
                        std::string* error) {
  struct stat st;
  {
    // The checks and their messages on the name as given, before it is resolved.
    Fd probe(open_block_file(path, O_RDWR, &st, error));
    if (probe.fd < 0) return false;
  }
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    *error = lookup_error(errno, path);
    return false;
  }
  std::string real = resolved;
  std::free(resolved);
  // Another run may rename its new file over the name while this one waits
  // for the lock; the lock then belongs to the replaced file, so open the
  // name again. Each turn means another run finished its change.
  for (int turn = 0; turn < 1000; ++turn) {
    Fd fd(open_block_file(real, O_RDWR, &st, error));
    if (fd.fd < 0) return false;
    if (!lock(fd.fd, error)) return false;
    struct stat now;
    if (stat(real.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      return change_locked(real, fd.fd, st, change, error);
  }
  *error = "is replaced by other programs again and again; nothing changed";
  return false;
}

bool create_config_file(const std::string& path, const std::string& bytes, std::string* error) {
  static const std::string kExists = "exists already; korvi-bcfg new writes only a new file";
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    *error = kExists;
    return false;
  }
  if (errno != ENOENT) {
    *error = lookup_error(errno, path);
    return false;
  }
  std::string folder = folder_of(path), temporary;
  int out = make_temporary(folder, &temporary, error);
  if (out < 0) return false;
  mode_t mask = umask(0);
  umask(mask);
  bool ok = fill(out, bytes, 0666 & ~mask);
  int err = errno;
  if (close(out) != 0 && ok) ok = false, err = errno;
  if (ok && renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
      // A file system without an exclusive rename: a hard link is exclusive too.
      ok = link(temporary.c_str(), path.c_str()) == 0;
      err = errno;
    } else {
      ok = false;
    }
    unlink(temporary.c_str());
  }
  if (!ok) {
    unlink(temporary.c_str());
    *error = err == EEXIST ? kExists : std::string("cannot be written: ") + std::strerror(err);
    return false;
  }
  sync_folder(folder);
  return true;
}

}  // namespace korvi::bcfg
