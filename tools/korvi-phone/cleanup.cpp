// The signal handler removes what was registered with only calls that are
// safe in a handler: openat, getdents64, unlinkat, close. The paths live in
// fixed static buffers, written only while the signals are held.
#include "tools/korvi-phone/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <ncurses.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace korvi::tool {

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kSlots = 4, kPathMax = 4096;
char g_paths[kSlots][kPathMax];

// Removes `name` under the folder `parent`: a file at once, a folder after
// everything in it. Entries removed while the folder is read may hide others,
// so the folder is read again until a pass finds nothing left.
void remove_tree_at(int parent, const char* name, int depth) {
  if (unlinkat(parent, name, 0) == 0 || depth > 40) return;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  for (int pass = 0; pass < 100; ++pass) {
    bool found = false;
    lseek(fd, 0, SEEK_SET);
    alignas(8) char buf[1024];
    for (ssize_t n; (n = getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buf + off);
        off += d->d_reclen;
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        found = true;
        remove_tree_at(fd, d->d_name, depth + 1);
      }
    }
    if (!found) break;
  }
  close(fd);
  unlinkat(parent, name, AT_REMOVEDIR);
}

void on_exit_signal(int sig) {
  for (char* path : g_paths)
    if (path[0]) remove_tree_at(AT_FDCWD, path, 0);
  // The interactive mode may have the terminal in curses mode; endwin does
  // nothing when it has not.
  endwin();
  // The handler was reset to the default: the signal ends the program once
  // this returns, and the parent sees it.
  raise(sig);
}

sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void catch_exit_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sa.sa_mask = exit_signals();
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kSignals) {
    // A signal that was ignored when the program started (nohup) stays ignored.
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
}

HeldSignals::HeldSignals() {
  sigset_t set = exit_signals();
  sigprocmask(SIG_BLOCK, &set, &before_);
}

HeldSignals::~HeldSignals() { sigprocmask(SIG_SETMASK, &before_, nullptr); }

bool remove_at_signal(const std::string& path) {
  if (path.empty() || path.size() >= kPathMax) return false;
  HeldSignals hold;
  for (char* slot : g_paths)
    if (!slot[0]) {
      std::memcpy(slot, path.c_str(), path.size() + 1);
      return true;
    }
  return false;
}

void forget_at_signal(const std::string& path) {
  HeldSignals hold;
  for (char* slot : g_paths)
    if (path == slot) slot[0] = '\0';
}

}  // namespace korvi::tool
