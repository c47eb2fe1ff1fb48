// The event-sequence fuzzer: random sessions of a simulated phone with Korvi
// installed, one random event at a time, every invariant checked after every
// event. Deterministic per seed: session k of a seed is the same on every run,
// and runs alone with first_session = k, sessions = 1.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "phone/phone.h"

namespace korvi::fuzz {

struct FuzzOptions {
  ImageKind kind = ImageKind::Host;
  std::string image;           // the image file to install
  uint64_t seed = 1;
  uint64_t events = 10000;     // events in all, over as many sessions as it takes
  uint64_t first_session = 0;  // sessions are numbered from here
  uint64_t sessions = 0;       // at most this many sessions (0: no limit)
  double seconds = 0;          // stop starting events after this long (0: no limit)
  unsigned session_min = 40;   // events per session
  unsigned session_max = 400;
  unsigned step_seconds = 30;  // a step that takes longer is a hung handler
  bool verbose = false;        // print every event
  // When set, one digest per event (state after it), for comparing images.
  std::vector<uint64_t>* step_digests = nullptr;
  // When set, the state after every event as text, one line per event.
  std::FILE* state_log = nullptr;
};

struct FuzzStats {
  uint64_t events = 0;
  uint64_t sessions = 0;
  std::map<std::string, uint64_t> kinds;  // events by kind
  uint64_t switcher_opened = 0;           // switcher tasks seen
  uint64_t alloc_failures_armed = 0;
  uint64_t alloc_failures_hit = 0;        // the armed allocation was reached
  uint64_t file_faults = 0;
  uint64_t digest = 0;  // of the state after every event, all sessions
  double seconds = 0;
  bool ok = true;
  std::string failure;  // what broke, where, and the events before it
};

FuzzStats run_event_fuzz(const FuzzOptions& options);

// Deterministic 64-bit mixing (splitmix64), for deriving session seeds.
uint64_t mix64(uint64_t x);

}  // namespace korvi::fuzz
