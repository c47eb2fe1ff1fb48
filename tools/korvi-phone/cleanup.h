// What korvi-phone leaves behind when a signal ends it: nothing. The files
// and folders it makes for one run (the temporary drives, the page being
// written) are registered here; SIGINT, SIGTERM and SIGHUP remove them, put
// the terminal back and end the program by the same signal.
#pragma once

#include <csignal>
#include <string>

namespace korvi::tool {

// Installs the handlers (once, before anything is made).
void catch_exit_signals();

// Holds the exit signals back while it lives, so that a path is made and
// registered with no signal in between.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t before_;  // the mask to go back to
};

// A path that a signal removes (a folder with everything in it), until it is
// forgotten. False when no room is left for it (a few paths at most).
bool remove_at_signal(const std::string& path);
void forget_at_signal(const std::string& path);

}  // namespace korvi::tool
