// The event-sequence fuzzer. A session boots a phone on a fresh root folder,
// installs the image and delivers random events, each settled before the
// next: key events, applications opened and closed, messages to the idle
// task, configuration and CSM list files rewritten, the keypad lock, the idle
// screen's window ids, allocation failures, file faults and refused windows
// and tasks. After every event the invariants are checked; at the end of a
// session the phone is shut down and must report no leak, the image freed.
#include "tools/korvi-fuzz/event_fuzzer.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "phone/watchdog.h"
#include "testkit/checks.h"
#include "testkit/config.h"
#include "testkit/folder.h"
#include "testkit/image.h"
#include "testkit/stack.h"

namespace korvi::fuzz {

// Scrambles one 64-bit value into another. Every step can be undone (an addition, an xor with the
// value's own right shift, a multiplication by an odd number), so distinct inputs give distinct
// results, and neighbouring inputs such as session indices 7 and 8 come out far apart. Without the
// addition, 0 would map to 0.
uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

namespace {

// ---------------------------------------------------------------- constants

// The configuration's places and paths are the test kit's (testkit/config.h).
using kit::kCfgBookmarkFile, kit::kCfgBookmarkName, kit::kCfgBookmarkStride, kit::kCfgHello, kit::kCfgListFile,
    kit::kCfgLock, kit::kCfgRedButton, kit::kPrograms;
constexpr uint32_t kConfigSize = kit::kBlockSize;
const char* const kConfig4 = kit::kFirstConfig;
const char* const kConfig0 = kit::kSecondConfig;
const char* const kList4 = kit::kListFile;
const char* const kList0 = "0:\\ZBin\\etc\\tasks.txt";  // a list file named only by a changed block

const uint32_t kKeys[] = {kKeyLeftSoft, kKeyRightSoft, kKeyRed,      kKeyGreen,   kKeyEnter,
                          kKeyNavUp,    kKeyNavDown,   kKeyNavLeft,  kKeyNavRight, kKeyStar,
                          kKeyHash,     0x30,          0x31,         0x32,        0x33,
                          0x34,         0x35,          0x36,         0x37,        0x38,
                          0x39};

// Read as signed 32-bit numbers, the last three are the largest, the smallest and -1, so a signed
// range test on this field meets both ends.
const uint32_t kRedModes[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};

// The result is ten characters for any value, leading zeros included; ev_keys() counts on that
// when it cuts the string.
std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// ---------------------------------------------------------------- watchdog

// The step being run, for the watchdog's line and for a crash. Every step
// has a time budget of its own (a loop in the phone would hang the run); a
// handler of the host image has the phone's shorter one inside it.
char g_step_text[512];

// A crash (the host image runs natively) names the event it happened in,
// then goes on to the handler that was there before (the sanitizer's).
struct sigaction g_previous[32];

// Runs inside a signal handler, so it writes with write() and reads only static buffers: stdio or
// the heap could be in the middle of an operation when the crash came. The step text must
// therefore be complete before the step starts, which note() sees to.
void on_crash(int sig, siginfo_t* info, void* context) {
  static const char kHead[] = "korvi-fuzz: FAILED: the process crashed: ";
  ssize_t r = write(2, kHead, sizeof kHead - 1);
  r = write(2, g_step_text, std::strlen(g_step_text));
  r = write(2, "\n", 1);
  (void)r;
  const struct sigaction& old = g_previous[sig];
  // The flag tells which of the two handler forms the saved action holds; calling the other one
  // would pass the wrong arguments.
  if (old.sa_flags & SA_SIGINFO) {
    old.sa_sigaction(sig, info, context);
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN) {
    old.sa_handler(sig);
  } else {
    // An ignored signal takes this branch as well, so the process still ends. The signal is
    // blocked while its handler runs: the raised one stays pending and takes the default action
    // once this function returns.
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

void catch_crashes() {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_sigaction = on_crash;
    // SA_SIGINFO selects the three-argument handler. SA_RESETHAND puts the default action back on
    // entry, so a second crash of the same kind within the handler ends the process instead of
    // looping.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigaction(sig, &sa, &g_previous[sig]);
  }
}

// ---------------------------------------------------------------- the fuzzer

class Session {
 public:
  // The generator's seed depends on the run's seed and the session index alone, so a session draws
  // the same numbers whether it runs first, through first_session, or after others. Both
  // references are kept, not copied: options and stats must outlive the session.
  Session(const FuzzOptions& options, FuzzStats& stats, uint64_t index, uint64_t budget)
      : options_(options), stats_(stats), index_(index), budget_(budget), rng_(mix64(options.seed ^ mix64(index))) {}

  // Runs the session; false when an invariant broke (stats_.failure says which).
  bool run(std::chrono::steady_clock::time_point deadline, bool has_deadline);
  uint64_t events() const { return events_; }

 private:
  // ---- random helpers
  uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(rng_() % n) : 0; }
  // below(100) gives 0 to 99, so chance(2) holds for 0 and 1, and chance(0) never holds. Each call
  // uses up one random number: adding, removing or reordering calls changes everything a given
  // seed does afterwards.
  bool chance(unsigned percent) { return below(100) < percent; }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }
  std::string text(size_t max_len, bool control_bytes);
  std::string path_value();

  // ---- the phone
  bool boot();
  void settle() { phone_->settle(); }
  uint32_t sym(const char* name) const { return kit::symbol_if_loaded(*phone_, name); }
  std::vector<CsmRecord*> closable() const;
  bool switcher_exists() const;

  // ---- events
  void note(std::string what);
  void step();
  void ev_key();
  void ev_keys();
  void ev_open_app();
  void ev_close_app();
  void ev_idle_message();
  void ev_config();
  void ev_list();
  void ev_lock();
  void ev_idle_ids();
  void ev_alloc_failure();
  void ev_file_fault();
  void ev_refusals();
  void expire_faults();

  // ---- checks
  std::string check() const;
  // Records the failure in stats_ and returns false in every case, so that callers can write
  // "return fail(...)" or "ok = fail(...)".
  bool fail(const std::string& what);
  void digest();

  const FuzzOptions& options_;
  FuzzStats& stats_;
  uint64_t index_;
  uint64_t budget_;  // events this session may make
  std::mt19937_64 rng_;
  // Declared before phone_, so it is destroyed after it; run() keeps to the same order when it
  // resets the two by hand.
  std::optional<kit::TempDir> root_;
  std::unique_ptr<Phone> phone_;
  // Addresses in the phone, looked up by boot() after the install. Code that uses them first tests
  // for 0 or asks whether the image is loaded.
  uint32_t mode_ = 0, config_block_ = 0, config_name_ = 0;
  uint64_t events_ = 0;
  std::deque<std::string> recent_;
  std::string current_;
  // Ids of the switcher tasks counted so far, so that one that stays open over many events counts
  // once.
  std::set<uint32_t> switchers_seen_;
  uint64_t alloc_target_ = 0;  // malloc count at which the armed failure falls, 0 when none
  // Steps left until the fault of each sort is lifted, 0 when none is armed. expire_faults()
  // counts them down.
  int size_failure_steps_ = 0, file_fault_steps_ = 0, refusal_steps_ = 0;
  unsigned app_serial_ = 0;
};

// Gives 0 to max_len bytes, both included. Six in ten are lower-case letters, two in ten Cyrillic,
// and one in ten any byte from 0x20 up; the last tenth is a control byte from 0x01 to 0x1F, or
// again any byte from 0x20 up when control_bytes is false. No byte is ever NUL, so the text keeps
// its full length when read as a C string.
std::string Session::text(size_t max_len, bool control_bytes) {
  size_t n = below(static_cast<uint32_t>(max_len) + 1);
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    uint32_t k = below(10);
    char c;
    if (k < 6)
      c = static_cast<char>('a' + below(26));
    else if (k < 8)
      c = static_cast<char>(0xC0 + below(64));  // Cyrillic letters in cp1251
    else if (k < 9 || !control_bytes)
      c = static_cast<char>(0x20 + below(0xE0));
    else
      c = static_cast<char>(1 + below(0x1F));
    s += c;
  }
  return s;
}

// A value for a path field of the configuration: usable paths and bad ones.
std::string Session::path_value() {
  switch (below(10)) {
    case 0: return "";
    case 1:
    case 2:
    case 3: return pick(kPrograms);
    case 4: return chance(70) ? kConfig4 : kConfig0;
    case 5: return "4:\\Nowhere\\missing.elf";
    case 6: return "4:\\" + std::string(124, 'p');                   // 127 bytes, the longest path
    case 7: return std::string(128, 'q');                            // fills the field, no NUL
    case 8: return chance(50) ? "4:\\..\\escape.elf" : "no drive";  // not a firmware path
    default: return text(127, true);
  }
}

// Builds the session's phone in a fixed order: the root folder, the phone on it, the programs,
// perhaps some applications and a list file, and only then the image. The install thus meets a
// phone already in use. A false return means that fail() has recorded the reason.
bool Session::boot() {
  root_.emplace("korvi-fuzz");
  PhoneOptions o;
  o.root = root_->path();
  o.kind = options_.kind;
  phone_ = std::make_unique<Phone>(o);
  phone_->tracing = false;

  Files& f = phone_->files();
  kit::put_programs(f);
  // Zero to two applications. The event function is called directly, not through step(), so these
  // count neither as events nor in stats_.kinds.
  for (unsigned i = below(3); i > 0; --i) ev_open_app();
  if (chance(30)) ev_list();
  // The refusal covers the install alone and is lifted right after it. An image that is not loaded
  // afterwards is no failure here: the session goes on without it.
  phone_->keypad().refuse_hooks = chance(2);
  if (!phone_->install(options_.image)) return fail("the image could not be installed");
  phone_->keypad().refuse_hooks = false;
  mode_ = sym("mode");
  config_block_ = sym("config_block");
  config_name_ = sym("successed_config_filename");
  // Checked only for a loaded image, as the addresses may rightly be 0 otherwise. Going on with a
  // loaded image and a zero address would make check() read mode from address 0.
  if (phone_->image_loaded() && (!mode_ || !sym("maincsm") || !config_block_ || !config_name_))
    return fail("the image lacks one of mode, maincsm, config_block, successed_config_filename");
  note("install");
  std::string why = check();
  return why.empty() || fail(why);
}

std::vector<CsmRecord*> Session::closable() const { return kit::phone_tasks(*phone_); }

bool Session::switcher_exists() const { return kit::switcher_task(*phone_) != nullptr; }

// Names the event about to run. Call it before the action takes effect: the crash handler prints
// g_step_text, and a late call would blame the event before. The text is cut to fit the buffer,
// while recent_ keeps it whole for fail().
void Session::note(std::string what) {
  if (options_.verbose) std::printf("  [%llu.%llu] %s\n", (unsigned long long)index_, (unsigned long long)events_, what.c_str());
  current_ = what;
  std::snprintf(g_step_text, sizeof g_step_text, "seed %llu, session %llu, event %llu: %s",
                (unsigned long long)options_.seed, (unsigned long long)index_, (unsigned long long)events_,
                what.c_str());
  // The string is moved away here, so every other use of it has to stand above this line.
  recent_.push_back(std::move(what));
  if (recent_.size() > 24) recent_.pop_front();
}

// ---------------------------------------------------------------- events

void Session::ev_key() {
  // Favours the two keys the special draw names. Enter and Red each get 22.5% from it and about
  // 2.6% more as one of the 21 keys in kKeys, so roughly one event in four is for each.
  uint32_t key = chance(45) ? (chance(50) ? kKeyEnter : kKeyRed) : pick(kKeys);
  uint32_t r = below(10);
  // Three in ten are whole presses. Of these, r == 0 is a hold for any key and r == 1 for Enter
  // too, so Enter is held in two of three and other keys in one of three.
  if (r < 3) {
    // A whole press (down, up) or hold (down, long, up), each event settled.
    bool hold = r == 0 || (key == kKeyEnter && r == 1);
    note((hold ? "hold " : "press ") + key_name(key));
    if (hold)
      phone_->keypad().hold(key);
    else
      phone_->keypad().press(key);
    return;
  }
  // One message by itself, any of the three numbered from kKeyDown, so the phone also sees
  // sequences that are incomplete or out of order.
  uint32_t msg = kKeyDown + below(3);
  if (chance(2)) msg = 0x196;  // a key message the hook knows nothing of
  note("key " + key_name(key) + " " + hex(msg));
  phone_->keypad().post_key(key, msg);
  settle();
}

// A few key events queued together, so they interleave with the key-downs
// the hook sends.
void Session::ev_keys() {
  std::string what = "keys";
  for (unsigned n = 2 + below(3); n > 0; --n) {
    uint32_t key = chance(60) ? (chance(50) ? kKeyEnter : kKeyRed) : pick(kKeys);
    uint32_t msg = kKeyDown + below(3);
    // Keeps the last three digits: of "0x00000196" the part from position 7 is "196".
    what += " " + key_name(key) + "/" + hex(msg).substr(7);
    phone_->keypad().post_key(key, msg);
  }
  note(what);
  // Settled once, after the loop. Settling inside it would deliver each event alone, and nothing
  // would interleave.
  settle();
}

void Session::ev_open_app() {
  std::string name = "App" + std::to_string(++app_serial_);
  std::string marker;
  if (chance(30)) {
    switch (below(4)) {
      case 0: marker = text(20, false); break;
      case 1: marker = std::string(63 + below(4), 'm'); break;  // around the capacity of 64
      case 2: marker = text(200, true); break;
      default: marker = std::string(200, 'M'); break;
    }
    // An empty marker stands for none, so a marker that came out empty gets one character to keep
    // the choice made above.
    if (marker.empty()) marker = "x";
  }
  note("open " + name + (marker.empty() ? "" : " marker of " + std::to_string(marker.size())));
  phone_->open_app(name, marker);
  settle();
}

void Session::ev_close_app() {
  std::vector<CsmRecord*> tasks = closable();
  // With nothing to close, the event opens an application instead; step() still counts it as
  // "close app".
  if (tasks.empty()) return ev_open_app();
  CsmRecord* r = tasks[below(static_cast<uint32_t>(tasks.size()))];
  // The id and the name are taken while the task is alive, as r points at the record of the very
  // task that is being closed.
  uint32_t id = r->id;
  note("close " + phone_->task_name(r) + (switcher_exists() ? " (switcher open)" : ""));
  phone_->top_level([&] { phone_->close_task(id); });
  settle();
}

void Session::ev_idle_message() {
  uint32_t code = 0, data0 = 0, text_addr = 0;
  std::string what;
  switch (below(6)) {
    case 0:
    case 1:
      code = kMsgCallHide;
      what = "message 0x6000";
      break;
    case 2:
    case 3:
    case 4: {
      code = kMsgReconfigure;
      // Starts from the path held in the image's memory, or from an empty one when there is no
      // image; the cases below then bend it.
      std::string path = config_name_ ? at<const char>(config_name_) : "";
      switch (below(6)) {
        case 0: break;  // the path Korvi loaded last
        // Swaps the case of ASCII letters: "4:\ZBin" becomes "4:\zbIN". Other bytes stay as they
        // are.
        case 1:
          for (char& c : path)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
            else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
          break;
        case 2: path = path.substr(0, path.size() / 2); break;
        case 3: path += "x"; break;
        case 4: path = text(40, true); break;
        default: path = chance(50) ? kConfig0 : kConfig4; break;
      }
      if (chance(5)) {
        what = "message 0xDEAF without a path";
      } else {
        text_addr = phone_->firmware_text(path);
        data0 = text_addr;
        what = "message 0xDEAF \"" + path + "\"";
      }
      break;
    }
    default:
      code = rng_() & 0xFFFF;
      what = "message " + hex(code);
      break;
  }
  note(what);
  phone_->send_message(phone_->idle_id(), code, 0, data0);
  settle();
  // Freed only after settling, because the message carries the address of this text and not the
  // text itself.
  if (text_addr) phone_->free_firmware(text_addr);
}

// Takes a block, changes one to four places in it and writes it to one of the two configuration
// files. Nothing here tells the image about it; a reconfigure message from ev_idle_message() is an
// event of its own.
void Session::ev_config() {
  std::string block;
  if (config_block_)
    block.assign(at<const char>(config_block_), kConfigSize);
  else if (!phone_->files().read_all(kConfig4, &block) || block.size() < kConfigSize)
    block.assign(kConfigSize, '\0');
  // A file longer than a block is cut here, so the offsets below work on exactly kConfigSize bytes
  // in every case.
  block.resize(kConfigSize);
  auto put32 = [&](uint32_t off, uint32_t v) { std::memcpy(&block[off], &v, 4); };
  // Clears the whole field first, so nothing of a longer old text remains behind a shorter new
  // one. A text as long as the field leaves no NUL at its end: that is how the 128-byte paths and
  // 32-byte names come to be unterminated.
  auto put_text = [&](uint32_t off, uint32_t size, const std::string& s) {
    std::memset(&block[off], 0, size);
    std::memcpy(&block[off], s.data(), std::min<size_t>(s.size(), size));
  };
  std::string what = "config";
  // The same place may be drawn twice; the later value then stands, though the note lists both.
  for (unsigned n = 1 + below(4); n > 0; --n) {
    switch (below(8)) {
      case 0:
      case 1: {
        uint32_t v = chance(80) ? pick(kRedModes) : static_cast<uint32_t>(rng_());
        put32(kCfgRedButton, v);
        what += " red=" + hex(v);
        break;
      }
      case 2: {
        uint32_t v = chance(80) ? below(3) : static_cast<uint32_t>(rng_());
        put32(kCfgLock, v);
        what += " lock=" + hex(v);
        break;
      }
      case 3: {
        uint32_t v = chance(80) ? below(2) : static_cast<uint32_t>(rng_());
        put32(kCfgHello, v);
        what += " hello=" + hex(v);
        break;
      }
      case 4:
      case 5: {
        uint32_t k = below(9);
        std::string path = path_value();
        put_text(kCfgBookmarkFile + kCfgBookmarkStride * k, 128, path);
        what += " file" + std::to_string(k + 1) + "=" + std::to_string(path.size()) + "b";
        if (chance(50)) {
          std::string name = chance(10) ? std::string(32, 'N') : text(31, true);
          put_text(kCfgBookmarkName + kCfgBookmarkStride * k, 32, name);
          what += " name" + std::to_string(k + 1) + "=" + std::to_string(name.size()) + "b";
        }
        break;
      }
      case 6: {
        std::string list;
        switch (below(5)) {
          case 0: list = kList0; break;
          case 1: list = std::string(128, 'L'); break;
          case 2: list = ""; break;
          default: list = kList4; break;
        }
        put_text(kCfgListFile, 128, list);
        what += " list=" + std::to_string(list.size()) + "b";
        break;
      }
      default: {
        // Any byte of the block, headers and labels included.
        uint32_t off = below(kConfigSize);
        block[off] = static_cast<char>(rng_());
        what += " byte@" + std::to_string(off);
        break;
      }
    }
  }
  if (chance(8)) {
    // The new size is at most kConfigSize - 1, so a cut block is always too short, and may be
    // empty.
    block.resize(below(kConfigSize));
    what += " cut to " + std::to_string(block.size());
  } else if (chance(5)) {
    block += text(100, true);
    what += " grown to " + std::to_string(block.size());
  }
  const char* where = chance(80) ? kConfig4 : kConfig0;
  // Drawn after the block was built, which is then dropped. The random numbers it took stay used,
  // as in ev_list().
  if (chance(5)) {
    note(std::string("config removed at ") + where);
    phone_->files().remove(where);
    return;
  }
  note(what + " at " + where);
  phone_->files().write_all(where, block);
}

// Writes a list file of up to seven entries, each a task's descriptor address as eight hexadecimal
// digits, a space and a name. The tasks are drawn with repetition, so one key may occur with
// several names.
void Session::ev_list() {
  std::string data;
  std::vector<CsmRecord*> stack = phone_->stack();
  for (unsigned n = below(8); n > 0; --n) {
    const CsmRecord* r = stack[below(static_cast<uint32_t>(stack.size()))];
    char key[16];
    // Now and then a key that never matches: in lower case, or, for an
    // address without hexadecimal letters (the images place descriptors
    // differently), one of an odd address, which no descriptor has.
    uint32_t desc = addr_of(r->desc);
    std::snprintf(key, sizeof key, "%08X ", desc);
    if (chance(10)) {
      // For example 60001234 becomes 60001235. The loop below then changes nothing, as there are
      // no letters to lower.
      if (!std::strpbrk(key, "ABCDEF")) std::snprintf(key, sizeof key, "%08X ", desc ^ 1);
      for (char* c = key; *c; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    std::string name;
    switch (below(8)) {
      case 0: name = "!SKIP!" + text(8, false); break;
      case 1: name = "!skip!" + text(8, false); break;
      case 2: name = std::string(63 + below(3), 'n'); break;
      case 3: name = std::string(200, 'w'); break;
      case 4: name = text(30, true); break;
      case 5: name = ""; break;
      default: name = text(16, false); break;
    }
    // One entry in five ends in a TAB, so the next key follows on the same line.
    data += key + name + (chance(80) ? "\r\n" : "\t");
  }
  if (chance(10)) data += text(60, true);
  // Adds 32767 to 102766 bytes behind the entries, which stay at the front of the file.
  if (chance(5)) data.resize(data.size() + 32767 + below(70000), 'z');
  const char* where = chance(75) ? kList4 : kList0;
  if (chance(8)) {
    note(std::string("list removed at ") + where);
    phone_->files().remove(where);
    return;
  }
  note("list of " + std::to_string(data.size()) + " bytes at " + where);
  phone_->files().write_all(where, data);
}

void Session::ev_lock() {
  Keypad& k = phone_->keypad();
  note(k.locked() ? "unlock" : "lock");
  if (k.locked())
    k.unlock();
  else
    k.lock();
  settle();
}

void Session::ev_idle_ids() {
  IdleCsmRecord* idle = phone_->idle();
  if (!idle) return;
  // The two ids are drawn independently, so both are 0 in about 9% of these events and just one of
  // them in 42%.
  uint32_t keyhook = chance(70) ? Phone::kIdleWindowId : 0;
  uint32_t callhide = chance(70) ? Phone::kIdleWindowId : 0;
  note("idle window ids keyhook=" + std::to_string(keyhook) + " callhide=" + std::to_string(callhide));
  idle->keyhook_gui_id = keyhook;
  idle->callhide_gui_id = callhide;
}

void Session::ev_alloc_failure() {
  if (chance(70)) {
    // Mostly one of the next four allocations, so that the failure tends to fall within the next
    // few events.
    uint32_t n = 1 + below(chance(70) ? 4 : 16);
    note("fail allocation " + std::to_string(n) + " from now");
    phone_->fail_malloc_nth(n);
    // With 100 allocations made and n = 3 the target is 103; expire_faults() counts a hit once the
    // phone's count gets there. Arming again before that replaces the target, and the earlier one
    // is never counted as hit.
    alloc_target_ = phone_->malloc_count() + n;
    ++stats_.alloc_failures_armed;
  } else {
    static const uint32_t kSizes[] = {12, 52, kConfigSize};
    uint32_t size = pick(kSizes);
    note("fail allocations of " + std::to_string(size) + " bytes");
    phone_->fail_malloc_size(size);
    size_failure_steps_ = 1 + static_cast<int>(below(6));
  }
}

void Session::ev_file_fault() {
  // Repeated entries are weights: the two files on drive 4 are drawn twice as often as those on
  // drive 0.
  static const char* const kPaths[] = {kConfig4, kConfig4, kConfig0, kList4, kList4, kList0};
  const char* path = pick(kPaths);
  Files::PathFaults& f = phone_->files().faults_for(path);
  std::string what = std::string("file fault ") + path;
  switch (below(4)) {
    case 0: f.open_fails = true; what += " open fails"; break;
    case 1: f.read_limit = static_cast<int>(below(kConfigSize + 10)); what += " read limit " + std::to_string(f.read_limit); break;
    case 2: f.read_error = true; what += " read error"; break;
    default: f.write_limit = static_cast<int>(below(kConfigSize + 10)); what += " write limit " + std::to_string(f.write_limit); break;
  }
  note(what);
  // One countdown serves all paths. Faults armed while it runs add up, each new one sets it
  // afresh, and its end clears them all.
  file_fault_steps_ = 1 + static_cast<int>(below(8));
  ++stats_.file_faults;
}

void Session::ev_refusals() {
  Gui& g = phone_->gui();
  switch (below(3)) {
    case 0: g.fail_create_menu = true; note("menus refused"); break;
    case 1: g.fail_create_gui = true; note("GUI windows refused"); break;
    default: phone_->fail_create_csm = true; note("tasks refused"); break;
  }
  // As with file faults, refusals of different sorts can overlap and end together, at the latest
  // count set.
  refusal_steps_ = 1 + static_cast<int>(below(4));
}

// Injected faults last a few events, then the phone is sound again.
void Session::expire_faults() {
  // The first test keeps a counter at 0 from going negative, and the fault is lifted once, on
  // reaching 0. The step that arms a fault already takes one off, since step() calls this right
  // after the event: a count of 3 covers the two events that follow.
  if (size_failure_steps_ && --size_failure_steps_ == 0) phone_->fail_malloc_size(0);
  if (file_fault_steps_ && --file_fault_steps_ == 0) phone_->files().clear_faults();
  if (refusal_steps_ && --refusal_steps_ == 0) {
    phone_->gui().fail_create_menu = false;
    phone_->gui().fail_create_gui = false;
    phone_->fail_create_csm = false;
  }
  if (alloc_target_ && phone_->malloc_count() >= alloc_target_) {
    ++stats_.alloc_failures_hit;
    alloc_target_ = 0;
  }
}

void Session::step() {
  struct Kind {
    const char* name;
    unsigned weight;
    void (Session::*fn)();
  };
  // Rows may get other weights freely, as the total is summed below, but the row at index 3 has to
  // remain the closing of an application: the redirect further down picks it by index. Any change
  // of order or weight alters what a seed produces.
  static const Kind kKinds[] = {
      {"key", 40, &Session::ev_key},
      {"keys", 8, &Session::ev_keys},
      {"open app", 7, &Session::ev_open_app},
      {"close app", 6, &Session::ev_close_app},
      {"idle message", 7, &Session::ev_idle_message},
      {"config file", 5, &Session::ev_config},
      {"list file", 5, &Session::ev_list},
      {"keypad lock", 3, &Session::ev_lock},
      {"idle window ids", 2, &Session::ev_idle_ids},
      {"allocation failure", 4, &Session::ev_alloc_failure},
      {"file fault", 3, &Session::ev_file_fault},
      {"refusal", 2, &Session::ev_refusals},
  };
  unsigned total = 0;
  for (const Kind& k : kKinds) total += k.weight;
  // The weights sum to 92, so r is 0 to 91, and the walk takes off each weight it passes. For r =
  // 50: less 40 is 10, less 8 is 2, which is below 7, so "open app" is chosen. As r starts below
  // the total, the walk cannot leave the table.
  unsigned r = below(total);
  const Kind* kind = kKinds;
  while (r >= kind->weight) r -= kind++->weight;
  // Many open tasks: close rather than open.
  if (kind->fn == &Session::ev_open_app && closable().size() > 12) kind = &kKinds[3];
  // Counted after the redirect, so an opening turned into a closing counts as a closing.
  ++stats_.kinds[kind->name];
  (this->*kind->fn)();
  expire_faults();
}

// ---------------------------------------------------------------- checks

std::string Session::check() const {
  // What every fuzzer checks (faults, the stack, the switcher task behind
  // mode), then what is due after a settled event.
  const std::string why = kit::broken_invariant(*phone_, "    ");
  if (!why.empty()) return why;
  // The remaining tests hold only between events: during one, the depth, the lock and the queue
  // may well be in use. So check() belongs after settling.
  if (phone_->depth() != 0) return "the phone is still inside an action (depth " + std::to_string(phone_->depth()) + ")";
  if (phone_->lock_depth() != 0) return "the scheduler lock is held";
  if (phone_->pending() != 0) return "events are still queued after settling";
  if (phone_->image_loaded()) {
    // Read only with the image loaded, as the address means nothing otherwise. Between events 0
    // and -1 are the only values accepted.
    int32_t mode = *at<const int32_t>(mode_);
    if (mode != 0 && mode != -1) return "mode is " + std::to_string(mode);
  }
  return "";
}

bool Session::fail(const std::string& what) {
  stats_.ok = false;
  char head[160];
  std::snprintf(head, sizeof head, "seed %llu, session %llu, after event %llu (%s image):\n  ",
                (unsigned long long)options_.seed, (unsigned long long)index_, (unsigned long long)events_,
                image_kind_name(options_.kind));
  std::string s = head + what + "\n  last events:";
  for (const std::string& e : recent_) s += "\n    " + e;
  stats_.failure = s;
  return false;
}

// Folds what can be observed after an event into one running hash. It starts from the digest so
// far, so a single difference between two runs carries on into all later digests, across sessions
// too; step_digests then shows the first event where they part.
void Session::digest() {
  uint64_t h = stats_.digest ^ 0xCBF29CE484222325ull;
  std::string state;
  auto add = [&h, &state, this](const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    // Ends each string with a byte of its own, so "ab" followed by "c" hashes differently from "a"
    // followed by "bc".
    h = (h ^ 0xFF) * 0x100000001B3ull;
    if (options_.state_log) state += s + "|";
  };
  for (CsmRecord* r : phone_->stack()) add(phone_->task_name(r));
  Screen s = phone_->gui().screen();
  add(window_kind_name(s.kind));
  add(s.header);
  // A fallback name carries its descriptor's address, which differs between
  // the images: the task's own name stands in for it.
  for (std::string item : s.items) {
    size_t at_hex = item.find("Unknown ");
    // 17 is the 8 characters of "Unknown ", the 8 digits and the closing "!". A shorter item is no
    // whole fallback name and is hashed as it is, as is one whose address belongs to no known
    // task.
    if (at_hex != std::string::npos && item.size() >= at_hex + 17) {
      uint32_t desc = static_cast<uint32_t>(std::strtoul(item.substr(at_hex + 8, 8).c_str(), nullptr, 16));
      if (const FirmwareTask* t = phone_->firmware_task(desc)) item.replace(at_hex + 8, 8, t->name);
    }
    add(item);
  }
  add(std::to_string(s.selected));
  // The allocation count is part of the state: two runs agree only if they also allocated equally
  // often.
  add(std::to_string(phone_->malloc_count()));
  add(std::to_string(phone_->popups().size()));
  add(std::to_string(phone_->launcher().launches().size()));
  if (phone_->image_loaded()) add(std::to_string(*at<const int32_t>(mode_)));
  if (options_.state_log)
    std::fprintf(options_.state_log, "%llu.%llu %s => %s\n", (unsigned long long)index_, (unsigned long long)events_,
                 current_.c_str(), state.c_str());
  stats_.digest = h;
  if (options_.step_digests) options_.step_digests->push_back(h);
}

bool Session::run(std::chrono::steady_clock::time_point deadline, bool has_deadline) {
  std::snprintf(g_step_text, sizeof g_step_text, "seed %llu, session %llu: boot and install",
                (unsigned long long)options_.seed, (unsigned long long)index_);
  bool ok;
  {
    // The inner block ends this watch with the boot, so the first event starts with a time budget
    // of its own.
    watchdog::Scope watch(options_.step_seconds, g_step_text);
    ok = boot();
  }
  // Both ends are included: 20 and 50 give below(31), hence 20 to 50 events. session_max must not
  // be less than session_min, or the subtraction goes wrong.
  uint32_t length = options_.session_min + below(options_.session_max - options_.session_min + 1);
  while (ok && events_ < length && events_ < budget_) {
    if (has_deadline && std::chrono::steady_clock::now() >= deadline) break;
    watchdog::Scope watch(options_.step_seconds, g_step_text);
    step();
    // Raised before the check, so the event that note() numbered 0 is reported by fail() as "after
    // event 1".
    ++events_;
    std::string why = check();
    if (!why.empty()) {
      ok = fail(why);
      break;
    }
    if (const CsmRecord* r = kit::switcher_task(*phone_); r && switchers_seen_.insert(r->id).second) ++stats_.switcher_opened;
    digest();
  }
  if (ok && phone_) {
    note("shutdown");
    watchdog::Scope watch(options_.step_seconds, g_step_text);
    // Asked before the shutdown; without an installed image there is nothing that would have to be
    // freed.
    bool installed = phone_->image().begin != 0;
    phone_->shutdown();
    std::string why = check();
    if (!why.empty())
      ok = fail(why);
    else if (installed && !phone_->image_freed())
      ok = fail("the image was not freed at shutdown");
  }
  // The phone goes before the folder its files live in, after a failure as well.
  phone_.reset();
  root_.reset();
  return ok;
}

}  // namespace

// Runs sessions with rising indices until the events, the sessions or the time are used up, or one
// fails. A limit of 0 for sessions or seconds means none. The failing session still counts in the
// totals, and its report stays in stats.failure.
FuzzStats run_event_fuzz(const FuzzOptions& options) {
  FuzzStats stats;
  watchdog::set_report("korvi-fuzz: FAILED: ", 3);
  catch_crashes();
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(options.seconds));
  for (uint64_t s = options.first_session; stats.events < options.events; ++s) {
    if (options.sessions && stats.sessions >= options.sessions) break;
    if (options.seconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
    // Handing over only the events that remain keeps the total from exceeding options.events,
    // however long a session would like to be.
    Session session(options, stats, s, options.events - stats.events);
    bool ok = session.run(deadline, options.seconds > 0);
    stats.events += session.events();
    ++stats.sessions;
    if (!ok) break;
  }
  stats.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return stats;
}

}  // namespace korvi::fuzz
