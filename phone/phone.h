// The simulated phone: the firmware that the image relies on, strict and
// deterministic. One phone exists at a time (its arena has a fixed address).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "firmware/records.h"
#include "phone/arena.h"
#include "phone/cpu.h"
#include "phone/files.h"
#include "phone/guest_memory.h"
#include "phone/services.h"
#include "phone/wstring.h"

namespace korvi {

// Host: the x86 shared object; Arm: the ARM image on the emulator; Web: the
// image linked into the WebAssembly module with the phone (the web build).
enum class ImageKind { Host, Arm, Web };
const char* image_kind_name(ImageKind kind);

struct PhoneOptions {
  std::string root;  // drive N: is root/N
  ImageKind kind = ImageKind::Host;
  int screen_width = 132;
  int screen_height = 176;
  int header_height = 18;
};

struct TraceEntry {
  uint32_t number = 0;
  std::vector<uint32_t> args;
  uint32_t result = 0;
};

// A parameter of a service as its row in firmware/services.h names it.
struct ServiceParam {
  std::string_view name;
  bool text = false;  // an 8-bit text (char*): the trace shows what it points to
};
struct ServiceInfo {
  uint32_t number;
  const char* name;
  unsigned count;
  const ServiceParam* params;  // count of them
};
// The row of a service number (bit 0x8000 included), or null.
const ServiceInfo* service_info(uint32_t number);
// A number as the fault lines give it: decimal when small, else hex.
std::string number_text(uint32_t word);

// A rounded frame drawn with fw_draw_rounded_frame (the dim overlay).
struct Overlay {
  int x1, y1, x2, y2;
  int a, b, c;
  uint8_t pen[4];
  uint8_t brush[4];
};

// A task of the phone's own (daemon, idle screen, application, editor).
struct FirmwareTask {
  std::string name;
  uint32_t descriptor = 0;
  bool daemon = false;  // one of the two the phone boots with, at the bottom of the stack
};

class Gui;
class Keypad;
class Launcher;  // phone/editor.h

class Phone {
 public:
  explicit Phone(PhoneOptions options);
  ~Phone();
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  static Phone* current();
  const PhoneOptions& options() const { return options_; }
  // The screen's size from now on: what fw_screen_width and fw_screen_height give.
  void set_screen(int width, int height) { options_.screen_width = width, options_.screen_height = height; }
  Cpu& cpu() { return *cpu_; }
  Arena& arena() { return arena_; }
  Files& files() { return files_; }
  WideStrings& wide() { return wide_; }
  // What the image may hand a service (phone/guest_memory.h).
  GuestMemory& guest() { return guest_; }
  Gui& gui() { return *gui_; }        // windows, menus, screen (phone/gui.h)
  Keypad& keypad() { return *keypad_; }  // keys, key hooks, lock (phone/keypad.h)
  Launcher& launcher() { return *launcher_; }  // fw_execute_file, the configuration editor (phone/editor.h)

  // ---- faults: every misuse the firmware could punish
  void fault(const std::string& what);
  // A word of a record the image hands the firmware that the firmware
  // takes with one value only: another is a fault, "WHERE: the field at
  // byte N of the RECORD at X is V, where the firmware takes only W".
  bool field_is(const std::string& where, const std::string& record, uint32_t addr, unsigned offset, uint32_t value,
                uint32_t want);
  // The faults since the last clear_faults(): the first kKeptFaults of
  // them, then one line that counts the rest (an image in a loop can make
  // millions, and the phone's memory stays bounded).
  static constexpr size_t kKeptFaults = 1000;
  const std::vector<std::string>& faults() const { return faults_; }
  void clear_faults() {
    faults_.clear();
    faults_not_kept_ = 0;
  }

  // ---- services (phone/services.h): every row of firmware/services.h
  // Entry from the image: the service `number` with `count` argument words.
  uint32_t call_service(uint32_t number, const uint32_t* args, unsigned count);
  // What a service with bit 0x8000 gives, without a call of the image
  // (KORVI_SVC(fw_mfree_address): the free routine).
  uint32_t kept(uint32_t number);
  std::vector<TraceEntry>& trace() { return trace_; }
  bool tracing = true;
  // Called for every service call once it has returned (for --trace).
  std::function<void(const TraceEntry&)> on_trace;

  // ---- routines: firmware functions whose address the image receives
  using RoutineFn = std::function<uint32_t(const uint32_t* args)>;
  uint32_t add_routine(std::string name, RoutineFn fn);  // returns its address
  // A routine the image reaches only through kill_data / seqkill.
  uint32_t add_jump_routine(std::string name, RoutineFn fn);
  uint32_t run_routine(unsigned index, const uint32_t* args);
  const std::string& routine_name(unsigned index) const { return routines_[index].name; }

  // ---- calling addresses the image gave (handlers, hooks, methods)
  template <class... A>
  uint32_t invoke(uint32_t addr, A... args) {
    const uint32_t words[sizeof...(A) + 1] = {word(args)..., 0u};
    return invoke_words(addr, words, sizeof...(A));
  }
  uint32_t invoke_words(uint32_t addr, const uint32_t* args, unsigned count);
  // Calls that entered the image's code (one run of the emulator each on
  // the ARM image), nested ones included, since the phone was made.
  uint64_t image_calls() const { return image_calls_; }
  // Runs fn as one top-level firmware action; afterwards the phone checks the
  // lock, closes tasks whose state is -3 and checks the stack.
  void top_level(const std::function<void()>& fn);
  int depth() const { return depth_; }
  // The task whose handler runs now (for windows made inside handlers), or 0.
  uint32_t running_task() const { return running_task_; }

  // ---- the image
  // Loads the image and calls main; then delivers what main queued unless
  // `settle` is false.
  bool install(const std::string& image_path, bool settle = true);
  bool image_loaded() const { return image_.begin != 0 && !image_freed_; }
  bool image_freed() const { return image_freed_; }
  const LoadedImage& image() const { return image_; }
  uint32_t symbol(const std::string& name) const;  // fault when missing
  bool in_image(uint32_t addr) const {
    return image_.begin && addr - image_.begin < image_.size;
  }
  // Free routine behind fw_mfree: releases a heap block or the image.
  uint32_t free_block(uint32_t addr);

  // ---- the task stack
  CsmRoot* root() const { return at<CsmRoot>(root_); }
  CsmQueue* queue() const { return at<CsmQueue>(queue_); }
  IdleCsmRecord* idle() const;
  // The id of the idle screen's main window (both window words hold it at boot).
  static constexpr uint32_t kIdleWindowId = 1;
  // What callhide_gui_id of the idle task's record names: the main window,
  // a second idle-screen window of the idle task's own (its call window), or
  // nothing (0). keyhook_gui_id always names the main window. A change is
  // made by the idle task's own message handler, at the idle task's next
  // message: the call window opens (or closes) and the word changes inside
  // that handler, so an image that reads the word before calling the saved
  // handler sees the old value.
  enum class CallHide { Idle, Window, None };
  void set_callhide(CallHide what) { callhide_next_ = what, callhide_pending_ = true; }
  // The idle task's call window, 0 while it has none.
  uint32_t idle_call_window() const { return call_window_; }
  uint32_t idle_descriptor() const { return idle_descriptor_; }
  uint32_t idle_closed_record() const { return idle_closed_record_; }
  // What the idle task's own message handler returns.
  uint32_t idle_message_result = 1;
  // Messages the idle task's own handler received (code, data0), in order.
  std::vector<std::pair<uint32_t, uint32_t>> idle_messages;
  uint32_t idle_id() const { return idle_id_; }
  // Whether the record is a live task's (the links the image keeps may point anywhere).
  bool is_live_record(const CsmRecord* record) const { return live_records_.count(addr_of(record)) != 0; }
  CsmRecord* find_task(uint32_t id) const;
  std::vector<CsmRecord*> stack() const;  // bottom to top
  // The phone's own daemons, made at boot below the idle task, are no part
  // of what the user sees: user_stack() is the stack without them.
  bool is_daemon(const CsmRecord* record) const;
  std::vector<CsmRecord*> user_stack() const;  // bottom to top
  // Makes a task of the phone's own on top; runs its create handler; returns
  // its id (0 on failure). The image's tasks come through fw_create_csm.
  uint32_t create_task(uint32_t descriptor, uint32_t initial_data = 0);
  // Closes a task: close handler, unlinked, record freed.
  void close_task(uint32_t id);
  // Checks the stack is a valid doubly linked list holding exactly the live tasks.
  bool check_stack(std::string* why) const;
  bool is_live(uint32_t id) const { return tasks_.count(id) != 0; }
  const FirmwareTask* firmware_task(uint32_t descriptor) const;

  // A demo application on top of the stack; `marker` (cp1251) is carried
  // after its descriptor as a name marker when not empty. A background
  // application (a player, a call in progress) has no window: it is on the
  // stack like any task but never in front.
  enum class AppWindow { Main, Background };
  uint32_t open_app(const std::string& name, const std::string& marker = "", AppWindow window = AppWindow::Main);
  // The name the phone gives a task (daemon, idle, app name, switcher, ...).
  std::string task_name(const CsmRecord* record) const;

  // ---- events, delivered one at a time in order
  void post(std::function<void()> event);
  void post_front(std::function<void()> event);
  bool deliver_one();
  void settle(unsigned limit = 100000);
  size_t pending() const { return events_.size(); }
  // Queues a message to a task (delivered to its onMessage).
  void send_message(uint32_t task_id, uint32_t code, uint32_t subcode = 0, uint32_t data0 = 0);
  // Delivers a message at once (inside the current top-level action).
  uint32_t deliver_message(uint32_t task_id, uint32_t code, uint32_t subcode, uint32_t data0);

  // ---- the scheduler lock
  int lock_depth() const { return lock_depth_; }

  // ---- frames drawn over the screen, in order
  std::vector<Overlay> overlays;

  // ---- pop-ups (8-bit cp1251 texts): the image's (fw_show_msg) and the phone's own
  const std::vector<std::string>& popups() const { return popups_; }
  void show_popup(const std::string& text) { popups_.push_back(text); }

  // ---- allocations the image can see fail (phone/memory.cpp)
  enum class Allocation {
    HeapBlock,       // fw_malloc: `size` bytes
    WideString,      // fw_alloc_ws: `size` characters
    MenuItem,        // fw_alloc_menu_item: a record of `size` bytes the menu owns
    MenuWideString,  // fw_alloc_menu_ws: `size` characters the menu owns
    TaskRecord,      // fw_create_csm: the new task's record, `size` bytes from its descriptor
    WindowRecord,    // fw_create_menu, fw_create_gui: the new window's record of `size` bytes
  };
  // The one allocation point of all of them: counts the allocation, fails it
  // when `fail malloc N` or `fail malloc-size` says so, else makes it (a
  // record zeroed). 0 when it fails or the arena has no room.
  uint32_t allocate(Allocation what, uint32_t size);

  // ---- fault injection
  // The nth allocation from now on (1 = the next) gives null; 0 switches off.
  void fail_malloc_nth(uint64_t n);
  // The allocation that brings malloc_count() to `count` gives null, apart
  // from what fail_malloc_nth arms (for the allocation-failure sweep, which
  // runs scenarios that arm their own); 0 switches off.
  void fail_allocation_at(uint64_t count) { fail_count_ = count; }
  // Every allocation of this many bytes as the image asks for them (a heap
  // block, a task record) gives null; 0 switches off.
  void fail_malloc_size(uint32_t size) { fail_size_ = size; }
  uint64_t malloc_count() const { return malloc_count_; }
  // While set, fw_create_csm makes no task and gives 0.
  bool fail_create_csm = false;
  // The id of the next task made (then one more for each); the firmware's
  // ids are any nonzero numbers, the phone's start at 0x100.
  void set_next_task_id(uint32_t id) { next_id_ = id; }

  // ---- shutdown (power off): the tasks above the idle task close, topmost
  // first, then the idle task; then the phone checks for leaks. A phone that
  // is off runs nothing more: install and every top-level action are faults.
  void shutdown();
  bool is_shut_down() const { return shut_down_; }
  // Heap blocks and wide strings the image has not freed.
  std::vector<std::string> leaks() const;

  // Plain helpers for phone code and tests.
  uint32_t alloc_firmware(uint32_t size, const std::string& what);  // zeroed
  // A record the phone hands the image (a message, a key message): filled
  // with Arena::kFillByte, so that only the words the phone sets hold
  // anything; aborts when the arena is full, as alloc_firmware.
  uint32_t alloc_filled(uint32_t size, const std::string& what);
  void free_firmware(uint32_t addr);
  uint32_t firmware_text(const std::string& text);  // a NUL-terminated copy in the arena

  // Feature hooks: later layers (windows, keypad, editor) register them.
  std::vector<std::function<void(uint32_t task_id)>> on_task_closing;
  // Called with (task id, name) once open_app has made an application.
  std::vector<std::function<void(uint32_t task_id, const std::string& name)>> on_app_opened;
  // Run after every top-level action (dead tasks closed), again and again
  // while one reports work done (for example a redraw), a bounded number of times.
  std::vector<std::function<bool()>> after_action;

 private:
  friend class Services;  // the bodies of the services reach the phone's state
  friend class GuestMemory;
  template <class T>
  static uint32_t word(T v) {
    return (uint32_t)(uintptr_t)v;
  }
  void boot();
  void install_free_routine();
  void install_sequence_killer();
  void install_launcher();
  void after_top_level();
  bool above_idle(const CsmRecord* record) const;
  // Records and descriptors are linked by the image, which may have broken
  // them: the phone reads them only where they can be read (a fault for a
  // descriptor it needs).
  bool record_readable(const CsmRecord* record) const;
  // Whether a message handler of the phone's own tasks was called as the
  // firmware calls it: a[0] a live task's record (`record` when not 0),
  // a[1] a readable message; a fault naming `handler` when not.
  bool handler_arguments_hold(const char* handler, const uint32_t* a, uint32_t record);
  bool descriptor_readable(uint32_t task_id, const CsmRecord* record);
  void close_dead_tasks();
  // Whether a descriptor's record size is one a task can have (else a fault).
  bool task_size_ok(const CsmDescriptor* desc);
  // What fw_create_csm reads of a descriptor (phone/tasks.cpp); a fault when
  // a field is not what the firmware takes.
  bool descriptor_holds(const CsmDescriptor* desc);
  static constexpr uint32_t kMaxStates = 64;
  // A task in that record, on top; runs its create handler; returns its id.
  uint32_t start_task(uint32_t descriptor, uint32_t record);

  PhoneOptions options_;
  Arena arena_;
  std::unique_ptr<Cpu> cpu_;
  Files files_;
  WideStrings wide_;
  GuestMemory guest_{*this};

  std::vector<std::string> faults_;
  uint64_t faults_not_kept_ = 0;
  Services services_{*this};
  std::vector<TraceEntry> trace_;

  struct Routine {
    std::string name;
    RoutineFn fn;
  };
  std::vector<Routine> routines_;

  int depth_ = 0;
  uint64_t image_calls_ = 0;
  uint32_t running_task_ = 0;
  int lock_depth_ = 0;

  LoadedImage image_;
  bool image_freed_ = false;

  uint32_t root_ = 0, queue_ = 0;
  uint32_t idle_descriptor_ = 0;
  uint32_t idle_closed_record_ = 0;  // the record the idle task's own close handler ran on
  CallHide callhide_next_ = CallHide::Idle;
  bool callhide_pending_ = false;
  uint32_t call_window_ = 0;
  // Inside the idle task's own message handler: a pending change of callhide_gui_id.
  void apply_callhide(IdleCsmRecord* record);
  uint32_t app_message_ = 0, app_nothing_ = 0;
  uint32_t idle_id_ = 0;
  uint32_t next_id_ = 0x100;
  std::map<uint32_t, uint32_t> tasks_;  // id -> record
  // The records of tasks_, each with the number of the last walk of
  // check_stack that met it.
  mutable std::unordered_map<uint32_t, uint64_t> live_records_;
  mutable uint64_t stack_walks_ = 0;
  std::map<uint32_t, FirmwareTask> firmware_tasks_;  // descriptor -> task
  std::deque<std::function<void()>> events_;
  std::vector<std::string> popups_;

  uint64_t malloc_count_ = 0;
  uint64_t fail_at_ = 0;
  uint64_t fail_count_ = 0;
  uint32_t fail_size_ = 0;
  bool shut_down_ = false;
  uint32_t free_routine_ = 0, seqkiller_routine_ = 0;
  std::unique_ptr<Gui> gui_;
  std::unique_ptr<Keypad> keypad_;
  std::shared_ptr<Launcher> launcher_;
};

}  // namespace korvi
