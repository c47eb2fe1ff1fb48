// A wall-clock budget for code that may never return: every call of a
// host-image handler (the host image runs natively, so the phone cannot
// count its instructions as it does on the emulated CPU) and whatever a tool
// bounds of its own (a step of the fuzzer). Budgets nest as scopes, each
// naming what runs in it.
//
// When a budget runs out, the process ends: one line on standard error names
// every scope open, from the outermost, and the exit status
// is the program's (1 unless set). A native handler can only be stopped by a
// signal, which may come at any instruction: in the middle of the image's own
// updates, of a phone service, or of the C library's allocator with its lock
// held. Nothing after that point could be trusted, and unwinding from a
// signal skips destructors, so the run is not continued in any form.
#pragma once

namespace korvi::watchdog {

// The budget of one call of a host-image handler, in seconds (5 unless set;
// 0: none, for the libFuzzer targets, whose own -timeout keeps the input).
unsigned handler_seconds();
void set_handler_seconds(unsigned seconds);

// What the line begins with ("korvi-fuzz: FAILED: ") and the exit status.
void set_report(const char* head, int status);

class Scope {
 public:
  // `text` is read when the budget runs out, so it must live as long as the
  // scope (it may change meanwhile). `seconds` 0: no budget of its own, the
  // scope only names what runs (a command of a scenario).
  Scope(unsigned seconds, const char* text);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace korvi::watchdog
