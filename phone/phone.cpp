/*
 * Runs an image against a simulated phone: builds the phone, loads the image, delivers queued
 * events to it and powers the phone off. Work enters as a top-level action through install,
 * deliver_one or shutdown; top_level runs it, and once the outermost one returns, after_top_level
 * releases a held lock, closes dead tasks, redraws and checks the stack. Calls to addresses go
 * through invoke_words, which tells the phone's own routines from image code. Misuse is recorded
 * by fault and the call goes on with 0 or false, while a second phone, a missing CPU or a full
 * arena aborts the process.
 */
#include "phone/phone.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "phone/gui.h"
#include "phone/keypad.h"

namespace korvi {

namespace {
// Set by the constructor and cleared by the destructor, so a new phone can be made only after the
// previous one is destroyed.
Phone* g_current = nullptr;
}  // namespace

const char* image_kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Host: return "host";
    case ImageKind::Arm: return "arm";
    case ImageKind::Web: return "web";
  }
  return "?";
}

Phone* Phone::current() { return g_current; }

Phone::Phone(PhoneOptions options)
    : options_(std::move(options)), files_(options_.root), wide_(arena_) {
  if (g_current) {
    std::fprintf(stderr, "phone: only one phone can exist at a time\n");
    std::abort();
  }
  // Set before the steps below, so that code they run already finds this phone through current().
  g_current = this;
  switch (options_.kind) {
    case ImageKind::Host: cpu_ = make_host_cpu(*this); break;
    case ImageKind::Arm: cpu_ = make_arm_cpu(*this); break;
    case ImageKind::Web: cpu_ = make_web_cpu(*this); break;
  }
  // Must come before the install steps: add_routine asks cpu_ for an address, so no routine can be
  // registered without a CPU.
  if (!cpu_) {
    std::fprintf(stderr, "phone: this build cannot run the %s image\n", image_kind_name(options_.kind));
    std::abort();
  }
  install_free_routine();
  install_sequence_killer();
  install_launcher();
  boot();
  // Until these two lines gui() and keypad() dereference null pointers, so nothing that runs
  // during boot may use them.
  gui_ = std::make_unique<Gui>(*this);
  keypad_ = std::make_unique<Keypad>(*this);
}

Phone::~Phone() {
  events_.clear();
  // begin stays set after the image frees itself, so unload runs for a freed image too. It needs
  // cpu_, hence its place before the reset.
  if (image_.begin) cpu_->unload();
  cpu_.reset();
  g_current = nullptr;
}

// The first 1000 faults are kept word for word. Number 1001 appends a counting line ("1 more
// fault(s)..."), and number 1002 overwrites that line with "2 more", so the list never grows past
// 1001 entries.
void Phone::fault(const std::string& what) {
  if (faults_.size() < kKeptFaults) {
    faults_.push_back(what);
    return;
  }
  ++faults_not_kept_;
  std::string more = std::to_string(faults_not_kept_) + " more fault(s) after these, not kept";
  if (faults_not_kept_ == 1)
    faults_.push_back(std::move(more));
  else
    faults_.back() = std::move(more);
}

// The word is read as signed: 0xFFFFFFFF gives "-1" and 65535 stays decimal, while 65536 and
// -65536 are already written in hex.
std::string number_text(uint32_t word) {
  const int32_t v = static_cast<int32_t>(word);
  return v > -65536 && v < 65536 ? std::to_string(v) : hex(word);
}

bool Phone::field_is(const std::string& where, const std::string& record, uint32_t addr, unsigned offset,
                     uint32_t value, uint32_t want) {
  if (value == want) return true;
  fault(where + ": the field at byte " + std::to_string(offset) + " of the " + record + " at " + hex(addr) + " is " +
        number_text(value) + ", where the firmware takes only " + number_text(want));
  return false;
}

// ---------------------------------------------------------------- routines

uint32_t Phone::add_routine(std::string name, RoutineFn fn) {
  // The position in routines_ is the routine's identity: the CPU turns it into an address, and
  // run_routine uses it as the index, so entries must not be reordered or removed.
  routines_.push_back(Routine{std::move(name), std::move(fn)});
  return cpu_->routine_address(static_cast<unsigned>(routines_.size() - 1));
}

uint32_t Phone::add_jump_routine(std::string name, RoutineFn fn) {
  routines_.push_back(Routine{std::move(name), std::move(fn)});
  return cpu_->jump_routine_address(static_cast<unsigned>(routines_.size() - 1));
}

uint32_t Phone::run_routine(unsigned index, const uint32_t* args) {
  if (index >= routines_.size()) {
    fault("call of an unknown firmware routine");
    return 0;
  }
  return routines_[index].fn(args);
}

uint32_t Phone::invoke_words(uint32_t addr, const uint32_t* args, unsigned count) {
  if (addr == 0) {
    fault("the firmware was given a null handler to call");
    return 0;
  }
  // Tested before the routine lookup, so no address inside the freed image's range is ever called.
  if (image_freed_ && in_image(addr)) {
    fault("call into the freed image at " + hex(addr));
    return 0;
  }
  int routine = cpu_->routine_index(addr);
  if (routine >= 0) {
    // A routine gets eight words however many the caller gave: with two arguments the other six
    // read as 0, and words past the eighth are dropped.
    uint32_t padded[8] = {};
    std::memcpy(padded, args, std::min(count, 8u) * 4);
    return run_routine(static_cast<unsigned>(routine), padded);
  }
  ++depth_;
  ++image_calls_;
  uint32_t r = cpu_->call(addr, args, count);
  --depth_;
  return r;
}

void Phone::top_level(const std::function<void()>& fn) {
  // A powered-off phone has no idle task and no user-interface task to run
  // anything on: an action then is a misuse, and nothing of it runs.
  if (shut_down_) {
    fault("the phone is off: nothing runs after shutdown");
    return;
  }
  ++depth_;
  fn();
  --depth_;
  // A nested action only returns to its caller. The checks and redraws wait for the outermost one,
  // when no handler is still in the middle of its work.
  if (depth_ == 0) after_top_level();
}

void Phone::after_top_level() {
  if (lock_depth_ != 0) {
    fault("the scheduler lock is held (" + std::to_string(lock_depth_) +
          ") after the handler returned");
    // Reset after the report, so one forgotten unlock gives one fault and not another after every
    // later action.
    lock_depth_ = 0;
  }
  // Held above zero while tasks close and steps run, so a top_level call made by them does not
  // start after_top_level again.
  ++depth_;
  close_dead_tasks();
  for (int round = 0; !after_action.empty(); ++round) {
    if (round == 16) {
      fault("the screen keeps changing: 16 redraw rounds after one action");
      break;
    }
    bool did = false;
    // step() stands on the left of || so that it runs even when an earlier step has already
    // reported work; swapped, the later steps would be skipped.
    for (auto& step : after_action) did = step() || did;
    if (!did) break;
    close_dead_tasks();
  }
  --depth_;
  std::string why;
  if (!check_stack(&why)) fault("broken task stack: " + why);
}

// Closing a task changes tasks_ and can invalidate the iterator, so the scan starts over after
// each close. It ends after a full pass that finds no record in state -3.
void Phone::close_dead_tasks() {
  for (bool again = true; again;) {
    again = false;
    for (auto& [id, rec] : tasks_) {
      if (at<CsmRecord>(rec)->state == -3) {
        close_task(id);
        again = true;
        break;
      }
    }
  }
}

// ---------------------------------------------------------------- the image

bool Phone::install(const std::string& image_path, bool settle_queue) {
  if (shut_down_) {
    fault("the phone is off: no image can be installed after shutdown");
    return false;
  }
  if (image_.begin && !image_freed_) {
    fault("an image is already loaded");
    return false;
  }
  // Reached with begin set only when the previous image has freed itself; its CPU side is still
  // loaded and must go before the next load.
  if (image_.begin) cpu_->unload();
  image_ = LoadedImage{};
  image_freed_ = false;
  std::string error;
  if (!cpu_->load(image_path, &image_, &error)) {
    fault("cannot load the image: " + error);
    image_ = LoadedImage{};
    return false;
  }
  uint32_t entry = cpu_->symbol("main");
  if (!entry) {
    fault("the image has no entry main");
    return false;
  }
  top_level([&] { invoke(entry); });
  if (settle_queue) settle();
  return true;
}

uint32_t Phone::symbol(const std::string& name) const {
  uint32_t a = image_.begin ? cpu_->symbol(name) : 0;
  // The lookup is const, but a missing name must still be recorded as a fault, hence the cast. The
  // caller gets 0.
  if (!a) const_cast<Phone*>(this)->fault("the image has no symbol " + name);
  return a;
}

// ---------------------------------------------------------------- helpers

uint32_t Phone::alloc_firmware(uint32_t size, const std::string& what) {
  uint32_t a = arena_.alloc(size, BlockKind::Firmware, what);
  if (!a) {
    std::fprintf(stderr, "phone: the arena is full\n");
    std::abort();
  }
  std::memset(at<void>(a), 0, size);
  return a;
}

uint32_t Phone::alloc_filled(uint32_t size, const std::string& what) {
  uint32_t a = arena_.alloc(size, BlockKind::Firmware, what);
  if (!a) {
    std::fprintf(stderr, "phone: the arena is full\n");
    std::abort();
  }
  return a;
}

void Phone::free_firmware(uint32_t addr) {
  if (arena_.free(addr, BlockKind::Firmware) != Arena::FreeResult::Ok)
    fault("firmware record at " + hex(addr) + " was damaged or freed twice");
}

uint32_t Phone::firmware_text(const std::string& text) {
  uint32_t a = alloc_firmware(static_cast<uint32_t>(text.size() + 1), "text");
  std::memcpy(at<char>(a), text.c_str(), text.size() + 1);
  return a;
}

// ---------------------------------------------------------------- events

void Phone::post(std::function<void()> event) { events_.push_back(std::move(event)); }
void Phone::post_front(std::function<void()> event) { events_.push_front(std::move(event)); }

bool Phone::deliver_one() {
  if (events_.empty()) return false;
  // Taken out of the queue before it runs, because the event may itself post to either end or
  // clear the queue.
  auto event = std::move(events_.front());
  events_.pop_front();
  top_level(event);
  return true;
}

void Phone::settle(unsigned limit) {
  for (unsigned n = 0; n < limit; ++n)
    if (!deliver_one()) return;
  fault("events keep coming: " + std::to_string(limit) + " delivered and the queue is not empty");
  // Events can post further events without end, so delivery is bounded by limit and whatever is
  // left is dropped.
  events_.clear();
}

void Phone::send_message(uint32_t task_id, uint32_t code, uint32_t subcode, uint32_t data0) {
  // The task is named by id and looked up at delivery, not now: if it closes in the meantime,
  // deliver_message finds no record and the message vanishes without a fault.
  post([=, this] { deliver_message(task_id, code, subcode, data0); });
}

uint32_t Phone::deliver_message(uint32_t task_id, uint32_t code, uint32_t subcode, uint32_t data0) {
  CsmRecord* rec = find_task(task_id);
  if (!rec) return 0;
  uint32_t m = alloc_filled(sizeof(Message), "message");
  Message* msg = at<Message>(m);
  msg->code = code;
  msg->subcode = subcode;
  msg->data0 = data0;
  // Handlers can deliver messages to other tasks in turn, so the previous task is restored
  // afterwards, not set to 0.
  uint32_t saved = running_task_;
  running_task_ = task_id;
  uint32_t r = descriptor_readable(task_id, rec) ? invoke(addr_of(rec->desc->onMessage), rec, msg) : 0;
  running_task_ = saved;
  // The message lives only for the duration of the handler; a pointer to it kept by the image is
  // stale from here on.
  free_firmware(m);
  return r;
}

// ---------------------------------------------------------------- shutdown

bool Phone::record_readable(const CsmRecord* record) const {
  return guest_.readable(addr_of(record), sizeof(CsmRecord), alignof(CsmRecord));
}

bool Phone::handler_arguments_hold(const char* handler, const uint32_t* a, uint32_t record) {
  if (record ? a[0] != record : !is_live_record(at<const CsmRecord>(a[0]))) {
    fault(std::string(handler) + " was called with " + hex(a[0]) + ", which is not " +
          (record ? "its task's record" : "a live task's record"));
    return false;
  }
  if (!guest_.readable(a[1], sizeof(Message), alignof(Message))) {
    fault(std::string(handler) + " was called with " + hex(a[1]) + " as its message, which cannot be read");
    return false;
  }
  return true;
}

bool Phone::descriptor_readable(uint32_t task_id, const CsmRecord* record) {
  if (guest_.readable(addr_of(record->desc), sizeof(CsmDescriptor), alignof(CsmDescriptor))) return true;
  fault("the descriptor of task " + std::to_string(task_id) + " at " + hex(addr_of(record->desc)) +
        " cannot be read");
  return false;
}

// Follows prev links down from the record, which itself counts. The image can bend these links
// into a loop, so the walk stops after one record more than there are tasks: with 3 tasks it looks
// at 4 at most.
bool Phone::above_idle(const CsmRecord* record) const {
  size_t guard = 0;
  for (const CsmRecord* r = record; r && record_readable(r) && guard++ <= tasks_.size(); r = r->prev)
    if (r->id == idle_id_) return true;
  return false;
}

std::vector<std::string> Phone::leaks() const {
  std::vector<std::string> out;
  // The image's own block is skipped because it gets its own line below. Once the image is freed,
  // its address may belong to an ordinary block, which must then be reported, so the exception
  // ends there.
  for (auto& [a, b] : arena_.blocks())
    if ((b.kind == BlockKind::Heap || b.kind == BlockKind::WideString) &&
        !(a == image_.begin && !image_freed_))  // the image: below
      out.push_back(std::string(block_kind_name(b.kind)) + " of " + std::to_string(b.size) +
                    " bytes at " + hex(a) + " was never freed");
  if (image_.begin && !image_freed_) out.push_back("the image was never freed");
  if (files_.open_handles())
    out.push_back(std::to_string(files_.open_handles()) + " file handle(s) left open");
  return out;
}

void Phone::shutdown() {
  if (shut_down_) return;
  settle();
  // Power off: every task above the idle task closes, topmost first, then the
  // idle task itself. Each round closes one task; tasks opened while others
  // close get rounds of their own up to a bound, so power-off always ends.
  const size_t rounds = 2 * tasks_.size() + 16;
  for (size_t round = 0; is_live(idle_id_) && round < rounds; ++round) {
    CsmRecord* top = queue()->top;
    // The top task is closed only if its links lead down to the idle task. With an unreadable top
    // record or a broken chain, the idle task is closed at once, which ends the loop when it is
    // gone.
    uint32_t id = top && record_readable(top) && top->id != idle_id_ && above_idle(top) ? top->id : idle_id_;
    top_level([&] { close_task(id); });
    settle();
  }
  if (is_live(idle_id_)) fault("power-off did not end: tasks kept opening while the phone closed them");
  // Set only after the loop, since top_level refuses to run anything once it is true and the close
  // handlers would not be called.
  shut_down_ = true;
  for (const std::string& l : leaks()) fault("leak: " + l);
}

}  // namespace korvi
