// One process-wide POSIX timer serves every scope; it signals with a
// real-time signal, so SIGALRM and ITIMER_REAL stay free for others (such as
// libFuzzer's -timeout). A scope
// records its deadline in a fixed table that the signal handler reads; the
// timer is set only when a scope's deadline comes before the one it is set
// for, so the nested scopes of handlers called from handlers cost no system
// call. A signal that comes for a scope already ended sets the timer for the
// nearest deadline still open. Everything the handler touches is a word
// (sig_atomic_t) or a text, and it calls only async-signal-safe functions.
//
// The web build (KORVI_WEB) runs in a page, where no signal can stop running
// code: there the scopes are kept but no timer is set, and a handler that
// never returns is the browser's to stop.
#include "phone/watchdog.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvi::watchdog {

namespace {

constexpr int kMaxScopes = 64;  // deeper scopes are counted but not watched

struct Entry {
  volatile sig_atomic_t deadline;  // milliseconds since the first scope
  volatile sig_atomic_t seconds;   // 0: no budget
  const char* volatile text;
};

Entry g_scopes[kMaxScopes];
volatile sig_atomic_t g_depth = 0;
volatile sig_atomic_t g_armed = 0;  // deadline the timer is set for, 0: not set
const char* g_head = "";
int g_status = 1;
unsigned g_handler_seconds = 5;
timespec g_epoch{};

int now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int>((t.tv_sec - g_epoch.tv_sec) * 1000 + (t.tv_nsec - g_epoch.tv_nsec) / 1000000) + 1;
}

#ifndef KORVI_WEB

timer_t g_timer{};

void set_timer(int at, int now) {
  const int ms = at - now > 0 ? at - now : 1;
  itimerspec t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  g_armed = at;
  timer_settime(g_timer, 0, &t, nullptr);
}

void clear_timer() {
  itimerspec t{};
  timer_settime(g_timer, 0, &t, nullptr);
  g_armed = 0;
}

void put(const char* text) {
  for (size_t left = std::strlen(text); left > 0;) {
    ssize_t n = write(2, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

// Every scope open, outermost first (what ran out and what runs inside it).
[[noreturn]] void report(int expired, int depth) {
  put(g_head);
  for (int i = 0; i < depth; ++i) {
    if (i) put(": ");
    put(g_scopes[i].text);
  }
  char number[16];
  int n = sizeof number;
  number[--n] = '\0';
  unsigned s = static_cast<unsigned>(g_scopes[expired].seconds);
  do number[--n] = static_cast<char>('0' + s % 10); while ((s /= 10) && n > 0);
  put(" ran longer than ");
  put(number + n);
  put(" s: the run is ended\n");
  _exit(g_status);
}

void on_timer(int) {
  const int saved = errno;
  const int now = now_ms();
  const int depth = g_depth < kMaxScopes ? g_depth : kMaxScopes;
  int next = 0;
  for (int i = 0; i < depth; ++i) {
    if (!g_scopes[i].seconds) continue;
    if (g_scopes[i].deadline - now <= 0) report(i, depth);
    if (!next || g_scopes[i].deadline < next) next = g_scopes[i].deadline;
  }
  g_armed = 0;
  if (next) set_timer(next, now);
  errno = saved;
}

bool g_installed = false;  // the handler and the timer of this process exist

void install_once() {
  if (g_installed) return;
  g_installed = true;
  // A child of fork() has no timer of its own (death tests run there): it
  // makes one at its next scope. The clock's zero stays, so that scopes
  // open across the fork keep their deadlines.
  static bool first = true;
  if (first) {
    first = false;
    clock_gettime(CLOCK_MONOTONIC, &g_epoch);
    pthread_atfork(nullptr, nullptr, [] {
      g_installed = false;
      g_armed = 0;
    });
  }
  const int signal = SIGRTMIN;
  struct sigaction sa {};
  sa.sa_handler = on_timer;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(signal, &sa, nullptr);
  sigevent ev{};
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = signal;
  if (timer_create(CLOCK_MONOTONIC, &ev, &g_timer) != 0) {
    std::perror("phone: cannot make the watchdog's timer");
    std::abort();
  }
}

#else

void set_timer(int, int) {}
void clear_timer() {}
void install_once() {}

#endif

}  // namespace

unsigned handler_seconds() { return g_handler_seconds; }
void set_handler_seconds(unsigned seconds) { g_handler_seconds = seconds; }

void set_report(const char* head, int status) {
  g_head = head;
  g_status = status;
}

Scope::Scope(unsigned seconds, const char* text) {
  install_once();
  const int depth = g_depth;
  int now = 0, deadline = 0;
  if (depth < kMaxScopes) {
    if (seconds) {
      now = now_ms();
      deadline = now + static_cast<int>(seconds) * 1000;
    }
    g_scopes[depth].deadline = deadline;
    g_scopes[depth].seconds = static_cast<sig_atomic_t>(seconds);
    g_scopes[depth].text = text;
  }
  // The entry is complete before the handler can see it.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_depth = depth + 1;
  if (deadline && (!g_armed || deadline - g_armed < 0)) set_timer(deadline, now);
}

Scope::~Scope() {
  const int depth = g_depth - 1;
  g_depth = depth;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (depth == 0 && g_armed) clear_timer();
}

}  // namespace korvi::watchdog
