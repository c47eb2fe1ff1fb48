// The phone's windows: the window stack and the front window, focus and
// redraws, the phone's own windows, and the screen state shown to tests and
// to the terminal front end. Windows come in two families:
//   - the phone's own: the idle screen's window (Idle), the demo
//     applications' windows (App) and phone-owned windows such as the
//     configuration editor's (PhoneOwned), made by the phone itself;
//   - the image's: menus (Menu, phone/menus.h) and windows made from a GUI
//     record (GuiRecord, phone/gui_records.h), made by the image through
//     fw_create_menu and fw_create_gui, whose records the phone reads live.
//
// Front window: walk the CSM stack from the topmost record down (through the
// records' live links, since the image reorders them); the first task that
// owns a window shows its newest window, and that window is in front.
//
// Ownership: a window made by a service belongs to the task whose handler is
// running (a task's create or message handler, or the owner of the window
// whose handler is running), else to the topmost task. Every closed window
// sends its owner the window-closed message 0x640E (data0 = its id), queued
// like a firmware message. When a task closes, its windows go without
// messages. An application (Phone::open_app) whose last window closes ends.
//
// Redraw: after every top-level action the phone gives its focus to the
// front window and draws it when the front changed or was invalidated. A
// window that closes itself while drawn leads to one draw of the next front
// window; the rounds per action are bounded, so drawing never loops.
//
// Phone-owned windows (open_phone_window) show a title, lines of text and
// soft-key labels, and hand every key event that reaches them in front
// (keypad unlocked) to their key callback; a result of 1 closes the window.
//
// Application windows: on key-down the right soft key closes the window and
// the red key closes the application. The idle task's windows (its main
// window and its call window) take no keys.
//
// Records of a freed image are never read: drawing or calling a window whose
// records lay there is a fault, and the screen shows their texts as empty.
// The screen's pop-up and dim overlay last from when they are drawn until
// the next key-down (its key-up and long press belong to the same press).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "firmware/records.h"
#include "phone/gui_records.h"
#include "phone/menus.h"

namespace korvi {

class Phone;

// Idle, App and PhoneOwned are the phone's own windows; Menu and GuiRecord
// are the image's.
enum class WindowKind { None, Idle, App, Menu, GuiRecord, PhoneOwned };
const char* window_kind_name(WindowKind kind);

// What a phone-owned window shows and who takes its keys.
struct PhoneView {
  std::string title;               // UTF-8
  std::vector<std::string> lines;  // UTF-8 body lines
  std::string left, right, middle;  // soft-key labels (UTF-8)
  // Called with (key code, key message) for every key event that reaches the
  // window in front; 1 closes the window, 0 keeps it.
  std::function<int(uint32_t key, uint32_t msg)> on_key;
};

struct Window {
  uint32_t id = 0;
  uint32_t owner = 0;  // task id
  WindowKind kind = WindowKind::None;
  uint32_t handle = 0;  // the opaque window handle (a firmware record)

  // Menu (the image's)
  uint32_t menu = 0;    // menu descriptor (read live)
  uint32_t header = 0;  // header descriptor (read live)
  int count = 0;
  int selected = 0;
  std::vector<uint32_t> shown_item;  // per index: the item record shown, or 0
  std::vector<uint32_t> shown_text;  // per index: the wide string shown, or 0
  std::vector<uint32_t> items;       // every item record the menu owns
  std::vector<uint32_t> strings;     // every wide string the menu owns

  // GUI record (the image's)
  uint32_t record = 0;
  bool focused = false;

  // App (title = the application's name) and phone-owned windows
  PhoneView view;

  // Bookkeeping: a window closed while one of its handlers runs is finished
  // once the last handler has returned.
  int busy = 0;
  bool closed = false;
  bool finishing = false;
  bool silent = false;  // removed with its task: no window-closed message
};

// What the screen shows, all texts in UTF-8.
struct Screen {
  WindowKind kind = WindowKind::None;
  uint32_t window = 0;  // id of the front window, 0 when none
  uint32_t owner = 0;   // its task
  std::string header;
  std::vector<std::string> items;  // menu item texts by index ("" if not set)
  int selected = -1;               // menu selection, -1 for other windows
  std::string left, right, middle;  // soft-key labels
  std::string body;                 // text of windows that are not menus
  std::string popup;    // the last pop-up shown since the last key-down, or ""
  bool dimmed = false;  // the dim overlay was drawn since the last key-down
};

class Gui {
 public:
  explicit Gui(Phone& phone);
  ~Gui();
  Gui(const Gui&) = delete;
  Gui& operator=(const Gui&) = delete;

  // ---- windows
  const Window* window(uint32_t id) const;     // an open window, or null
  const Window* by_handle(uint32_t handle) const;
  std::vector<const Window*> windows() const;  // open windows, oldest first
  uint32_t front() const;                      // id of the front window, 0 when none
  uint32_t top_window(uint32_t task) const;    // the task's newest open window, 0 when none
  const Window* front_window() const;
  // Closes an open window (a fault when there is none with that id).
  void close(uint32_t id) { close(id, false); }
  // Asks for a redraw of that window at the end of the current action.
  void invalidate(uint32_t id);
  // Draws, when needed, at once (the end-of-action step; also for tools).
  // Returns true when it drew or moved the focus.
  bool refresh();
  int draws() const { return draws_; }  // windows drawn so far

  // ---- fault injection: while set, the service checks its arguments, then
  // makes no window and gives 0 (no method of the GUI record is called)
  bool fail_create_menu = false;
  bool fail_create_gui = false;

  // ---- windows of the phone's own
  uint32_t open_app_window(uint32_t owner, const std::string& name);
  // The idle task's second window (its call window, Phone::CallHide), and
  // its closing: the phone's own, never the image's to close.
  uint32_t open_idle_window(uint32_t owner);
  void close_idle_window(uint32_t id);
  uint32_t open_phone_window(uint32_t owner, PhoneView view);
  // The view of an open phone-owned window, to change it (then invalidate).
  PhoneView* phone_view(uint32_t id);

  // ---- keys: the phone's own handling of one key event (keypad unlocked)
  void handle_key(uint32_t key, uint32_t msg);
  // Start of a key event: a key-down starts a new pop-up / overlay period.
  void input_event(uint32_t msg);
  // The keypad lock changed (GuiMethod::Lock of a front GUI-record window).
  void lock_changed();

  // ---- screen state
  Screen screen() const;
  // Name shown for a firmware resource id 0x7FFFxxxx.
  static std::string resource_name(uint32_t id);

 private:
  friend class Services;  // the window and menu services
  struct Context {
    uint32_t owner;
    uint32_t phone_running;
  };
  // While a handler of a window runs: the window is busy (its closing waits
  // for the handler to return) and windows made meanwhile go to its owner.
  class Hold {
   public:
    Hold(Gui& gui, Window* w);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    Gui& gui_;
    Window* w_;
  };

  // ---- the window stack (phone/windows.cpp)
  // Runs fn as a top-level action unless one is running already.
  void action(const std::function<void()>& fn);
  // Every window has a record of the phone's, its handle.
  static constexpr uint32_t kWindowRecordSize = 16;
  // A new window of the phone's own, the newest of its owner's.
  uint32_t new_window(uint32_t owner, WindowKind kind);
  // A new window the image asked for, the newest of the creating task's; its
  // record comes from the allocation point, so it may fail (null).
  Window* new_image_window(WindowKind kind);
  Window* add_window(uint32_t owner, WindowKind kind, uint32_t handle);
  Window* find(uint32_t id);
  // by_phone: the phone closes a window of the idle screen's own.
  void close(uint32_t id, bool by_phone);
  uint32_t creating_owner() const;
  void finish(Window* w);
  void task_closing(uint32_t task);
  void draw(Window* w);
  void update_focus();
  // Whether the phone can read the bytes: the arena, or the image while
  // loaded; records (the default) also on a word boundary, texts (align 1)
  // anywhere.
  bool readable(uint32_t addr, uint32_t size, uint32_t align = 4) const;
  // Whether a rectangle of the image's (at addr) lies on the screen; a fault
  // naming `where` and `what` when not.
  bool on_screen(const Rect& r, uint32_t addr, const std::string& where, const char* what);
  // Whether a text field holds a resource id or a text that can be read.
  bool text_field(uint32_t text, const std::string& where, const char* what);
  std::string label(uint32_t text) const;
  bool is_app(uint32_t task) const;

  // ---- windows made from a GUI record (phone/gui_records.cpp)
  uint32_t call_method(Window* w, GuiMethod method);
  uint32_t call_method(Window* w, GuiMethod method, uint32_t arg);
  uint32_t call_method(Window* w, GuiMethod method, uint32_t arg, bool with_arg);
  void draw_gui_record(Window* w);
  void gui_record_key(Window* w, uint32_t key, uint32_t msg);
  void set_gui_record_focus(Window* w, bool focused);
  void close_gui_record(Window* w);

  // Whether a GUI record's canvas can be read and lies on the screen.
  bool canvas_holds(uint32_t record, const std::string& where);

  // ---- menus (phone/menus.cpp)
  // Whether a menu's records hold what the firmware takes, field by field
  // (read at its creation and at every draw); a fault when not.
  bool menu_records_hold(uint32_t menu, uint32_t header, const std::string& where);
  Window* find_menu(uint32_t handle, const char* what);
  const MenuDescriptor* menu_of(const Window* w, bool report) const;
  void menu_event(Window* w, uint32_t event);
  void draw_menu(Window* w);
  void menu_key(Window* w, uint32_t key, uint32_t msg);
  int16_t menu_keys_field(const Window* w, uint32_t key) const;
  const SoftKeyDescriptor* soft_key(const Window* w, unsigned position) const;
  void menu_screen(const Window* w, Screen* s) const;
  void drop_menu_string(Window* w, uint32_t ws);
  void drop_menu_item(Window* w, uint32_t item);
  void free_menu(Window* w);

  Phone& phone_;
  std::vector<std::unique_ptr<Window>> windows_;  // oldest first
  uint32_t next_id_ = 2;
  std::vector<uint32_t> drawing_;  // windows whose draw runs now
  std::vector<Context> contexts_;  // owners of the window handlers running now
  std::vector<uint32_t> apps_;     // tasks opened as demo applications
  bool dirty_ = true;
  uint32_t drawn_ = 0;    // the front window drawn last
  uint32_t focused_ = 0;  // the front window that has the focus
  int draws_ = 0;
  size_t popup_mark_ = 0, overlay_mark_ = 0;
};

}  // namespace korvi
