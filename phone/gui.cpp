// Windows, menus, GUI-record windows, phone-owned windows and the screen.
#include "phone/gui.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "phone/keypad.h"
#include "phone/phone.h"

namespace korvi {

namespace {

// Windows are looked up by the address of this block, so it must stay allocated for as long as the
// window can be found.
constexpr uint32_t kHandleSize = 16;
constexpr uint32_t kItemSize = 16;
// Bounds the two per-item tables of a menu and the number of handler calls one draw makes.
constexpr int kMaxMenuItems = 10000;
// The highest index soft_key() accepts; 16 itself still passes.
constexpr uint32_t kMaxSoftKeyIndex = 16;

}  // namespace

const char* window_kind_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::None: return "none";
    case WindowKind::Idle: return "idle";
    case WindowKind::App: return "app";
    case WindowKind::Menu: return "menu";
    case WindowKind::GuiRecord: return "gui";
    case WindowKind::Firmware: return "firmware";
  }
  return "?";
}

// While a handler of a window runs: the window is busy (its closing waits
// for the handler to return) and windows made meanwhile go to its owner.
class Gui::Hold {
 public:
  // The running task is noted along with the owner, because creating_owner() uses this entry only
  // while that same task is running.
  Hold(Gui& gui, Window* w) : gui_(gui), w_(w) {
    ++w_->busy;
    gui_.contexts_.push_back(Context{w_->owner, gui_.phone_.running_task()});
  }
  ~Hold() {
    gui_.contexts_.pop_back();
    // The last hold to end carries out a close() that came while a handler ran. finish() destroys
    // the window, so a Window pointer must not be used after the last Hold on it has gone.
    if (--w_->busy == 0 && w_->closed && !w_->finishing) gui_.finish(w_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Gui& gui_;
  Window* w_;
};

Gui::Gui(Phone& phone) : phone_(phone) {
  // The idle screen's main window exists from boot.
  auto idle = std::make_unique<Window>();
  idle->id = Phone::kIdleWindowId;
  idle->owner = phone_.idle_id();
  idle->kind = WindowKind::Idle;
  idle->handle = phone_.alloc_firmware(kHandleSize, "window handle");
  windows_.push_back(std::move(idle));
  // The three callbacks keep `this`, so they must not run once the Gui is gone.
  phone_.on_task_closing.push_back([this](uint32_t task) { task_closing(task); });
  phone_.on_app_opened.push_back([this](uint32_t task, const std::string& name) { open_app_window(task, name); });
  phone_.after_action.push_back([this] { return refresh(); });
}

Gui::~Gui() = default;

// At depth 0 the work runs as a top-level action of the phone; inside one it runs directly, as
// part of the action already under way.
void Gui::action(const std::function<void()>& fn) {
  if (phone_.depth() == 0)
    phone_.top_level(fn);
  else
    fn();
}

// ---------------------------------------------------------------- services

int Services::fw_is_gui_on_top(int id) {
  // front() gives 0 when there is no window, so without the first test id 0 would count as being
  // on top.
  return id && phone_.gui().front() == static_cast<uint32_t>(id) ? 1 : 0;
}

int Services::fw_create_gui(GuiRecord* gui) {
  Gui& g = phone_.gui();
  uint32_t record = addr_of(gui);
  if (!gui) {
    phone_.fault("fw_create_gui with a null GUI record");
    return 0;
  }
  if (!gui->canvas) {
    phone_.fault("fw_create_gui: the GUI record at " + hex(record) + " has no canvas");
    return 0;
  }
  if (!gui->methods) {
    phone_.fault("fw_create_gui: the GUI record at " + hex(record) + " has no method table");
    return 0;
  }
  const uint32_t* slots = at<const uint32_t>(addr_of(gui->methods));
  // Just these two slots are demanded up front; call_slot() quietly skips the others when they are
  // empty.
  if (!slots[0] || !slots[7]) {
    phone_.fault("fw_create_gui: the method table at " + hex(addr_of(gui->methods)) + " has no " +
                 (slots[0] ? "destroy method (slot 7)" : "draw method (slot 0)"));
    return 0;
  }
  // The forced failure comes after the argument checks, so a bad record still faults while it is
  // switched on.
  if (g.fail_create_gui) return 0;
  // Two open windows must not share a record, as both would call its destroy method. A window
  // closed but still waiting for its handler counts too; one already being finished does not.
  for (auto& other : g.windows_)
    if (other->record == record && !other->finishing) {
      phone_.fault("fw_create_gui: the GUI record at " + hex(record) + " already makes window " +
                   std::to_string(other->id));
      return 0;
    }
  Window* w = g.find(g.new_window(g.creating_owner(), WindowKind::GuiRecord));
  w->record = record;
  // The id is copied before slot 1 runs: that method may close the window, and w is then destroyed
  // when the call's Hold ends.
  uint32_t id = w->id;
  g.call_slot(w, 1);
  return static_cast<int>(id);
}

int Services::fw_create_menu(int zero0, int zero1, const MenuDescriptor* menu, const HeaderDescriptor* header,
                             int start, int count, void* zero6, void* zero7) {
  Gui& g = phone_.gui();
  if (zero0 || zero1 || zero6 || zero7) {
    phone_.fault("fw_create_menu with nonzero reserved arguments");
    return 0;
  }
  if (!menu || !header) {
    phone_.fault(std::string("fw_create_menu with a null ") + (menu ? "header" : "menu descriptor"));
    return 0;
  }
  if (count < 0 || count > kMaxMenuItems || start < 0) {
    phone_.fault("fw_create_menu with start item " + std::to_string(start) + " of " + std::to_string(count));
    return 0;
  }
  if (g.fail_create_menu) return 0;
  Window* w = g.find(g.new_window(g.creating_owner(), WindowKind::Menu));
  w->menu = addr_of(menu);
  w->header = addr_of(header);
  w->count = count;
  // A start beyond the last item selects the last one.
  w->selected = count == 0 ? 0 : std::min(start, count - 1);
  // Zero marks an index that has no item or text set yet.
  w->shown_item.assign(count, 0);
  w->shown_text.assign(count, 0);
  // Copied before the created hook, which may close the menu and so destroy w.
  uint32_t id = w->id;
  g.menu_event(w, kMenuCreated);
  return static_cast<int>(id);
}

int Services::fw_close_current_gui(int flag) {
  Gui& g = phone_.gui();
  if (flag != 1) {
    phone_.fault("fw_close_current_gui with flag " + std::to_string(flag));
    return 0;
  }
  if (g.drawing_.empty()) {
    phone_.fault("fw_close_current_gui while no window is being drawn");
    return 0;
  }
  // The innermost drawing is the window meant. draw() still holds it, so the close below just
  // marks it and the teardown waits until drawing ends.
  Window* w = g.find(g.drawing_.back());
  if (!w) {
    phone_.fault("fw_close_current_gui: window " + std::to_string(g.drawing_.back()) + " is already closed");
    return 0;
  }
  g.close(w->id);
  return 0;
}

int Services::fw_close_gui(int id, int flag) {
  if (flag != 1) {
    phone_.fault("fw_close_gui with flag " + std::to_string(flag));
    return 0;
  }
  phone_.gui().close(static_cast<uint32_t>(id));
  return 0;
}

int Services::fw_get_cur_menu_item(void* window) {
  Window* w = phone_.gui().find_handle(addr_of(window), "fw_get_cur_menu_item");
  return w ? w->selected : 0;
}

void* Services::fw_alloc_menu_item(void* window) {
  Window* w = phone_.gui().find_handle(addr_of(window), "fw_alloc_menu_item");
  if (!w) return nullptr;
  uint32_t item = phone_.alloc_firmware(kItemSize, "menu item");
  // The window owns the item from here on. It is freed when no index shows it after a replacement,
  // or at the latest by finish().
  w->items.push_back(item);
  return at<void>(item);
}

WideString* Services::fw_alloc_menu_ws(void* window, int capacity) {
  Window* w = phone_.gui().find_handle(addr_of(window), "fw_alloc_menu_ws");
  if (!w) return nullptr;
  if (capacity < 0 || capacity > 0x4000) {
    phone_.fault("fw_alloc_menu_ws with capacity " + std::to_string(capacity));
    return nullptr;
  }
  uint32_t ws = phone_.wide().alloc(static_cast<uint32_t>(capacity), BlockKind::Firmware, "menu wide string");
  if (ws) w->strings.push_back(ws);
  return at<WideString>(ws);
}

int Services::fw_set_menu_item_text(void* window, void* item, WideString* text, int index) {
  Gui& g = phone_.gui();
  Window* w = g.find_handle(addr_of(window), "fw_set_menu_item_text");
  if (!w) return 0;
  uint32_t shown = addr_of(item), ws = addr_of(text);
  // The index, the item and the string are all checked before anything is stored, so a faulting
  // call leaves the menu as it was.
  if (index < 0 || index >= w->count) {
    phone_.fault("fw_set_menu_item_text for item " + std::to_string(index) + " of a menu of " +
                 std::to_string(w->count));
    return 0;
  }
  if (std::find(w->items.begin(), w->items.end(), shown) == w->items.end()) {
    phone_.fault("fw_set_menu_item_text: " + hex(shown) + " is no item of this menu");
    return 0;
  }
  if (std::find(w->strings.begin(), w->strings.end(), ws) == w->strings.end()) {
    phone_.fault("fw_set_menu_item_text: " + hex(ws) + " is no wide string of this menu");
    return 0;
  }
  uint32_t old_item = w->shown_item[index], old_ws = w->shown_text[index];
  // The new values go in before the old are dropped, because the drop functions search these
  // tables for remaining uses. An item shown at 2 and 3 and replaced at 2 is still found at 3 and
  // kept.
  w->shown_item[index] = shown;
  w->shown_text[index] = ws;
  // What the index showed before is of no more use: free it.
  if (old_item && old_item != shown) g.drop_menu_item(w, old_item);
  if (old_ws && old_ws != ws) g.drop_menu_string(w, old_ws);
  // Text set by the window's own item handler belongs to the drawing now running. Marking the
  // screen dirty for it would ask for a new draw after each draw, and refresh() would never
  // settle.
  if (std::find(g.drawing_.begin(), g.drawing_.end(), w->id) == g.drawing_.end()) g.dirty_ = true;
  return 0;
}

int Services::fw_screen_width(void) { return phone_.options().screen_width; }
int Services::fw_screen_height(void) { return phone_.options().screen_height; }
int Services::fw_header_height(void) { return phone_.options().header_height; }

int Services::fw_draw_rounded_frame(int x1, int y1, int x2, int y2, int a, int b, int c, const char* pen,
                                    const char* brush) {
  if (!pen || !brush) {
    phone_.fault("fw_draw_rounded_frame without its colours");
    return 0;
  }
  Overlay o{x1, y1, x2, y2, a, b, c, {}, {}};
  // The four bytes of each colour are copied, so the overlay does not depend on the caller's
  // pointers later.
  std::memcpy(o.pen, pen, 4);
  std::memcpy(o.brush, brush, 4);
  phone_.overlays.push_back(o);
  return 0;
}

int Services::fw_show_msg(int /*flag*/, const char* text) {
  phone_.popups_.push_back(guest_text(text, "fw_show_msg"));
  return 0;
}

void Gui::drop_menu_item(Window* w, uint32_t item) {
  // Keeps an item that another index still shows. An item in shown_item is also in w->items, so
  // the search in the erase below finds it.
  if (std::find(w->shown_item.begin(), w->shown_item.end(), item) != w->shown_item.end()) return;
  w->items.erase(std::find(w->items.begin(), w->items.end(), item));
  phone_.free_firmware(item);
}

void Gui::drop_menu_string(Window* w, uint32_t ws) {
  // The same rule for strings: one string may serve several indexes and goes with the last of
  // them.
  if (std::find(w->shown_text.begin(), w->shown_text.end(), ws) != w->shown_text.end()) return;
  w->strings.erase(std::find(w->strings.begin(), w->strings.end(), ws));
  phone_.free_firmware(ws);
}

// ---------------------------------------------------------------- windows

uint32_t Gui::new_window(uint32_t owner, WindowKind kind) {
  auto w = std::make_unique<Window>();
  w->id = next_id_++;
  w->owner = owner;
  w->kind = kind;
  w->handle = phone_.alloc_firmware(kHandleSize, "window handle");
  uint32_t id = w->id;
  // Appending puts the window above its owner's earlier ones, since top_window() searches from the
  // end. The list holds pointers, so growing it does not move the windows themselves.
  windows_.push_back(std::move(w));
  dirty_ = true;
  return id;
}

// Passes over closed windows, although they stay in the list until their handlers return and
// finish() removes them.
Window* Gui::find(uint32_t id) {
  for (auto& w : windows_)
    if (w->id == id && !w->closed) return w.get();
  return nullptr;
}

const Window* Gui::window(uint32_t id) const { return const_cast<Gui*>(this)->find(id); }

const Window* Gui::by_handle(uint32_t handle) const {
  for (auto& w : windows_)
    if (w->handle == handle && !w->closed) return w.get();
  return nullptr;
}

// A menu by its handle; a menu whose closing waits for its own handler
// still answers.
Window* Gui::find_handle(uint32_t handle, const char* what) {
  // Once finish() has begun the handle no longer answers, not even to the menu's closing hook.
  for (auto& w : windows_)
    if (w->handle == handle && !(w->closed && w->finishing)) {
      if (w->kind == WindowKind::Menu) return w.get();
      // The handle was found but belongs to another kind of window, so this ends in the same fault
      // as an unknown one.
      break;
    }
  phone_.fault(std::string(what) + ": " + hex(handle) + " is no handle of an open menu");
  return nullptr;
}

std::vector<const Window*> Gui::windows() const {
  std::vector<const Window*> out;
  for (auto& w : windows_)
    if (!w->closed) out.push_back(w.get());
  return out;
}

uint32_t Gui::top_window(uint32_t task) const {
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
    if ((*it)->owner == task && !(*it)->closed) return (*it)->id;
  return 0;
}

uint32_t Gui::front() const {
  // Live links, top down; a record that is no live task ends the walk.
  size_t guard = 0;
  // The guard ends the walk after 100000 records if the links form a loop.
  for (const CsmRecord* r = phone_.queue()->top; r && guard++ < 100000; r = r->prev) {
    if (phone_.find_task(r->id) != r) break;
    // A task without an open window is passed over, so the front window may belong to a task
    // further down.
    if (uint32_t w = top_window(r->id)) return w;
  }
  return 0;
}

const Window* Gui::front_window() const { return window(front()); }

uint32_t Gui::creating_owner() const {
  uint32_t running = phone_.running_task();
  // If a handler of task 5's window runs while task 7 is the running one, a new window goes to 5.
  // If another task comes to run inside that handler, the entry no longer matches and the window
  // goes to that task.
  if (!contexts_.empty() && contexts_.back().phone_running == running) return contexts_.back().owner;
  if (running) return running;
  // With no task running, the topmost one gets the window; 0 means the queue is empty.
  const CsmRecord* top = phone_.queue()->top;
  return top ? top->id : 0;
}

bool Gui::is_app(uint32_t task) const { return std::find(apps_.begin(), apps_.end(), task) != apps_.end(); }

void Gui::close(uint32_t id) {
  action([&] {
    Window* w = find(id);
    if (!w) {
      phone_.fault("closing window " + std::to_string(id) + ", which does not exist");
      return;
    }
    if (w->kind == WindowKind::Idle) {
      phone_.fault("closing the idle screen's window");
      return;
    }
    // find() stops seeing the window at once, so closing it a second time is reported as closing
    // one that does not exist.
    w->closed = true;
    dirty_ = true;
    // A busy window is left to the Hold whose end brings busy to 0.
    if (w->busy == 0) finish(w);
  });
}

void Gui::finish(Window* w) {
  w->finishing = true;
  // Kept above zero until the window is erased, so the holds of the calls below cannot start a
  // second finish().
  ++w->busy;
  if (w->kind == WindowKind::GuiRecord) {
    if (w->focused) {
      // Cleared before the call, so the window gets slot 4 once for each time it had the focus.
      w->focused = false;
      call_slot(w, 4);
    }
    call_slot(w, 2);
    // Checked again after slot 2, since that method may have given the record up.
    uint32_t free_fn = readable(w->record, sizeof(GuiRecord)) ? addr_of(at<GuiRecord>(w->record)->free_fn) : 0;
    if (!free_fn)
      phone_.fault("the GUI record of window " + std::to_string(w->id) + " has no free routine");
    else
      call_slot(w, 7, free_fn, true);
  }
  // The hook runs while the menu's items, strings and handle block are still allocated.
  if (w->kind == WindowKind::Menu) menu_event(w, kMenuClosing);
  for (uint32_t item : w->items) phone_.free_firmware(item);
  for (uint32_t ws : w->strings) phone_.free_firmware(ws);
  w->items.clear();
  w->strings.clear();
  if (w->handle) phone_.free_firmware(w->handle);
  if (focused_ == w->id) focused_ = 0;
  // Copied out because the erase below destroys w.
  uint32_t id = w->id, owner = w->owner;
  bool silent = w->silent;
  windows_.erase(std::find_if(windows_.begin(), windows_.end(), [w](auto& p) { return p.get() == w; }));
  dirty_ = true;
  // Set by task_closing(): the owner is itself going away, so it gets neither the message nor a
  // new state.
  if (silent) return;
  phone_.send_message(owner, kMsgGuiClosed, 0, id);
  // An app that has lost its last window is given state -3, the same value the red key sets in
  // handle_key().
  if (is_app(owner) && top_window(owner) == 0) {
    if (CsmRecord* r = phone_.find_task(owner)) r->state = -3;
  }
}

void Gui::task_closing(uint32_t task) {
  // Gathered first because finish() erases from windows_, which would upset a loop running over
  // it.
  std::vector<Window*> mine;
  for (auto& w : windows_)
    if (w->owner == task && !w->finishing) mine.push_back(w.get());
  for (Window* w : mine) {
    w->silent = true;
    w->closed = true;
    // A window whose handler is still running is finished later, by its last Hold.
    if (w->busy == 0) finish(w);
  }
  apps_.erase(std::remove(apps_.begin(), apps_.end(), task), apps_.end());
  dirty_ = true;
}

void Gui::invalidate(uint32_t id) {
  if (!find(id)) {
    phone_.fault("invalidating window " + std::to_string(id) + ", which does not exist");
    return;
  }
  dirty_ = true;
}

uint32_t Gui::open_app_window(uint32_t owner, const std::string& name) {
  uint32_t id = 0;
  action([&] {
    // Being listed here is what makes finish() change the task's state when its last window
    // closes. The test keeps a task with several app windows from being listed twice.
    if (!is_app(owner)) apps_.push_back(owner);
    id = new_window(owner, WindowKind::App);
    FirmwareView& v = find(id)->view;
    v.title = name;
    // The label matches handle_key(), where the right soft key closes an app window.
    v.right = "Close";
  });
  return id;
}

uint32_t Gui::open_firmware_window(uint32_t owner, FirmwareView view) {
  uint32_t id = 0;
  action([&] {
    // For an unknown owner no window is made and the id returned stays 0.
    if (!phone_.find_task(owner)) {
      phone_.fault("a window for task " + std::to_string(owner) + ", which does not exist");
      return;
    }
    id = new_window(owner, WindowKind::Firmware);
    find(id)->view = std::move(view);
  });
  return id;
}

FirmwareView* Gui::firmware_view(uint32_t id) {
  Window* w = find(id);
  // Null also for an app window, although it has a view of its own. The pointer is good only until
  // the window is finished.
  return w && w->kind == WindowKind::Firmware ? &w->view : nullptr;
}

// ---------------------------------------------------------------- methods and drawing

bool Gui::readable(uint32_t addr, uint32_t size) const {
  if (!addr) return false;
  if (phone_.in_image(addr)) return !phone_.image_freed();
  return phone_.arena().contains(addr, size);
}

// Callers fetch the descriptor anew instead of keeping it, since it lies in guest memory that a
// handler can free. With report false a lost descriptor gives null without a fault.
const MenuDescriptor* Gui::menu_of(const Window* w, bool report) const {
  if (readable(w->menu, sizeof(MenuDescriptor))) return at<const MenuDescriptor>(w->menu);
  if (report) phone_.fault("the menu descriptor of window " + std::to_string(w->id) + " at " + hex(w->menu) + " is gone");
  return nullptr;
}

uint32_t Gui::call_slot(Window* w, unsigned slot, uint32_t arg, bool with_arg) {
  // Just an address at this point; the record is read only after the first test below has passed.
  const GuiRecord* g = at<GuiRecord>(w->record);
  if (!readable(w->record, sizeof(GuiRecord)) || !readable(addr_of(g->methods), kGuiMethodSlots * 4)) {
    phone_.fault("the GUI record or method table of window " + std::to_string(w->id) + " is gone");
    return 0;
  }
  uint32_t fn = at<const uint32_t>(addr_of(g->methods))[slot];
  if (!fn) {
    // Drawing and destroying cannot be left out, so a missing method there is a fault. Other empty
    // slots count as a result of 0.
    if (slot == 0 || slot == 7) phone_.fault("window " + std::to_string(w->id) + " has no method in slot " + std::to_string(slot));
    return 0;
  }
  // This hold ends with the call. A caller that uses w afterwards needs a Hold of its own, or w
  // may already be destroyed.
  Hold hold(*this, w);
  return with_arg ? phone_.invoke(fn, w->record, arg) : phone_.invoke(fn, w->record);
}

void Gui::draw(Window* w) {
  ++draws_;
  drawn_ = w->id;
  // Keeps w alive to the end of the function, even if a handler closes the window.
  Hold hold(*this, w);
  // Tells fw_close_current_gui() which window is meant, and fw_set_menu_item_text() that the
  // change is part of a draw.
  drawing_.push_back(w->id);
  if (w->kind == WindowKind::Menu) {
    for (int i = 0; i < w->count && !w->closed; ++i) {
      // Looked up for each item, because the handler of the item before may have freed the
      // descriptor.
      const MenuDescriptor* m = menu_of(w, true);
      if (!m) break;
      uint32_t fn = addr_of(m->itemhandler);
      if (!fn) {
        phone_.fault("the menu of window " + std::to_string(w->id) + " has no item handler");
        break;
      }
      phone_.invoke(fn, w->handle, static_cast<uint32_t>(i));
    }
  } else if (w->kind == WindowKind::GuiRecord) {
    // Slot 8 runs ahead of the draw method and may close the window, in which case nothing is
    // drawn.
    call_slot(w, 8);
    if (!w->closed) call_slot(w, 0);
  }
  // Taken off before the Hold ends, so a teardown that starts there no longer counts as drawing.
  drawing_.pop_back();
}

void Gui::menu_event(Window* w, uint32_t event) {
  const MenuDescriptor* m = menu_of(w, true);
  // The hook is optional, unlike the item and key handlers, whose absence is a fault.
  if (!m || !m->ghook) return;
  uint32_t fn = addr_of(m->ghook);
  Hold hold(*this, w);
  phone_.invoke(fn, w->handle, event);
}

void Gui::update_focus() {
  uint32_t f = front();
  if (f == focused_) return;
  uint32_t old = focused_;
  // Stored before any method runs, so a nested call made from one sees the new focus and does not
  // repeat the change.
  focused_ = f;
  // The old window is told before the new one. One that has closed is not found here; finish()
  // sends its slot 4 itself.
  if (Window* o = find(old)) {
    if (o->kind == WindowKind::GuiRecord && o->focused) {
      o->focused = false;
      call_slot(o, 4);
    }
  }
  // Looked up after the old window's method has run, since that method may have closed this one.
  if (Window* n = find(f)) {
    if (n->kind == WindowKind::GuiRecord && !n->focused) {
      n->focused = true;
      call_slot(n, 3);
    }
  }
}

// Does one round of focus change and drawing and tells whether there was anything to do.
bool Gui::refresh() {
  bool did = false;
  if (front() != focused_) {
    update_focus();
    did = true;
  }
  // Read again because the focus methods may have opened or closed windows.
  uint32_t f = front();
  if (f != drawn_) dirty_ = true;
  if (dirty_) {
    // Cleared before drawing, so a change a handler makes to the screen meanwhile still asks for
    // another round.
    dirty_ = false;
    did = true;
    if (Window* w = find(f))
      draw(w);
    else
      drawn_ = 0;
  }
  return did;
}

// ---------------------------------------------------------------- keys

void Gui::input_event(uint32_t msg) {
  if (msg != kKeyDown) return;
  // screen() shows only what came after these marks, so pressing a key takes away earlier popups
  // and dimming, while releasing it does not.
  popup_mark_ = phone_.popups().size();
  overlay_mark_ = phone_.overlays.size();
}

void Gui::lock_changed() {
  Window* w = find(front());
  if (w && w->kind == WindowKind::GuiRecord) call_slot(w, 9);
}

int16_t Gui::menu_keys_field(const Window* w, uint32_t key) const {
  unsigned position;
  switch (key) {
    case kKeyLeftSoft: position = 0; break;
    case kKeyRightSoft: position = 1; break;
    case kKeyEnter: position = 2; break;
    default: return static_cast<int16_t>(key);
  }
  const SoftKeyDescriptor* d = soft_key(w, position);
  // The code comes from the descriptor the menu shows on that key. Without one, the key's own
  // number is passed on, cut to 16 bits.
  return d ? static_cast<int16_t>(d->code) : static_cast<int16_t>(key);
}

// The soft-key descriptor a menu shows on the left (0), right (1) or middle
// (2) key, or null when the menu shows none there.
const SoftKeyDescriptor* Gui::soft_key(const Window* w, unsigned position) const {
  // Asked without a report because screen() also comes through here, and a lost descriptor then
  // just means no label.
  const MenuDescriptor* m = menu_of(w, false);
  if (!m || !readable(addr_of(m->softkeys), 12) || !readable(addr_of(m->softkey_table), sizeof(SoftKeyTable)))
    return nullptr;
  uint32_t index = m->softkeys[position];
  if (index > kMaxSoftKeyIndex) {
    phone_.fault("the menu of window " + std::to_string(w->id) + " names soft key " + std::to_string(index));
    return nullptr;
  }
  const SoftKeyDescriptor* d = &m->softkey_table->keys[index];
  return readable(addr_of(d), sizeof(SoftKeyDescriptor)) ? d : nullptr;
}

void Gui::menu_key(Window* w, uint32_t key, uint32_t msg) {
  const MenuDescriptor* desc = menu_of(w, true);
  if (!desc) return;
  uint32_t fn = addr_of(desc->onkey);
  if (!fn) {
    phone_.fault("the menu of window " + std::to_string(w->id) + " has no key handler");
    return;
  }
  // Needed because w is used after the handler returns. A close() further down then only marks the
  // window, and the teardown runs when this hold ends.
  Hold hold(*this, w);
  uint32_t m = phone_.alloc_firmware(sizeof(Message), "key message");
  uint32_t k = phone_.alloc_firmware(sizeof(MenuKeyMessage), "menu key message");
  at<Message>(m)->code = msg;
  at<Message>(m)->subcode = key;
  at<MenuKeyMessage>(k)->keys = menu_keys_field(w, key);
  // The menu key message points at the plain one, so both must live through the call. They are
  // freed right after it, and a handler must not keep their addresses.
  at<MenuKeyMessage>(k)->message = at<Message>(m);
  int32_t r = static_cast<int32_t>(phone_.invoke(fn, w->handle, k));
  phone_.free_firmware(k);
  phone_.free_firmware(m);
  dirty_ = true;
  // The handler closed the menu itself, so its result no longer matters.
  if (w->closed) return;
  // 1 closes the menu, 0 asks for the default action of the key, -1 means nothing more is to be
  // done, and other values are a fault.
  if (r == 1) {
    close(w->id);
  } else if (r == 0) {
    if (msg != kKeyDown) return;
    // The selection wraps: with 5 items, up from 0 gives (0 + 5 - 1) % 5 = 4, and down from 4
    // gives 5 % 5 = 0. The count test keeps an empty menu from dividing by zero.
    if (key == kKeyNavUp && w->count > 0) w->selected = (w->selected + w->count - 1) % w->count;
    if (key == kKeyNavDown && w->count > 0) w->selected = (w->selected + 1) % w->count;
    if (key == kKeyRightSoft) close(w->id);
  } else if (r != -1) {
    phone_.fault("the menu key handler of window " + std::to_string(w->id) + " returned " + std::to_string(r));
  }
}

void Gui::handle_key(uint32_t key, uint32_t msg) {
  Window* w = find(front());
  if (!w) return;
  switch (w->kind) {
    case WindowKind::None:
    case WindowKind::Idle: return;
    case WindowKind::Menu: menu_key(w, key, msg); return;
    case WindowKind::GuiRecord: {
      // call_slot()'s own hold ends with the call, and w->closed is read after it.
      Hold hold(*this, w);
      uint32_t m = phone_.alloc_firmware(sizeof(Message), "key message");
      at<Message>(m)->code = msg;
      at<Message>(m)->subcode = key;
      uint32_t r = call_slot(w, 5, m, true);
      phone_.free_firmware(m);
      dirty_ = true;
      // Here any nonzero result closes the window, unlike a menu or firmware window, where it must
      // be 1.
      if (r != 0 && !w->closed) close(w->id);
      return;
    }
    case WindowKind::App:
      if (msg != kKeyDown) return;
      if (key == kKeyRightSoft) {
        close(w->id);
      } else if (key == kKeyRed) {
        // The red key leaves the window open and only sets the state of its task.
        if (CsmRecord* r = phone_.find_task(w->owner)) r->state = -3;
      }
      return;
    case WindowKind::Firmware: {
      // Without a key callback the window ignores keys, so it has to be closed by other means.
      if (!w->view.on_key) return;
      Hold hold(*this, w);
      int r = w->view.on_key(key, msg);
      dirty_ = true;
      if (r == 1 && !w->closed) close(w->id);
      return;
    }
  }
}

// ---------------------------------------------------------------- screen

std::string Gui::resource_name(uint32_t id) {
  switch (id) {
    case 0x7FFFC0FB: return "Select";
  }
  // An id without a known text is shown as its number: 0x7FFF0012 gives "[res 7FFF0012]", 14
  // characters and the NUL.
  char buf[24];
  std::snprintf(buf, sizeof buf, "[res %08X]", id);
  return buf;
}

std::string Gui::label(uint32_t text) const {
  if (!text) return "";
  // A value whose upper half is 0x7FFF is a resource id, not an address, and must be caught before
  // it is used as one.
  if ((text & 0xFFFF0000u) == 0x7FFF0000u) return resource_name(text);
  if (!readable(text, 1)) return "";
  return cp1251_to_utf8(at<const char>(text));
}

Screen Gui::screen() const {
  Screen s;
  const Window* w = front_window();
  // Of several popups since the last key press, the newest is shown. It and the dimming are set
  // before the window test, so they appear even when no window is open.
  if (phone_.popups().size() > popup_mark_) s.popup = cp1251_to_utf8(phone_.popups().back());
  s.dimmed = phone_.overlays.size() > overlay_mark_;
  if (!w) return s;
  s.kind = w->kind;
  s.window = w->id;
  s.owner = w->owner;
  switch (w->kind) {
    case WindowKind::Menu: {
      if (readable(w->header, sizeof(HeaderDescriptor)))
        s.header = label(addr_of(at<HeaderDescriptor>(w->header)->text));
      for (int i = 0; i < w->count; ++i) {
        uint32_t ws = w->shown_text[i];
        // An index without a valid text still adds an empty string, so positions in items match
        // the menu's indexes and `selected`.
        s.items.push_back(ws && phone_.wide().valid(ws) ? wide_to_utf8(phone_.wide().get(ws)) : "");
      }
      s.selected = w->selected;
      // The order follows the positions soft_key() takes: 0 left, 1 right, 2 middle.
      std::string* labels[3] = {&s.left, &s.right, &s.middle};
      for (unsigned p = 0; p < 3; ++p)
        if (const SoftKeyDescriptor* d = soft_key(w, p)) *labels[p] = label(d->text);
      break;
    }
    case WindowKind::App:
    case WindowKind::Firmware:
      s.header = w->view.title;
      // The newline goes in front of every line but the first, so the body does not end with one.
      for (size_t i = 0; i < w->view.lines.size(); ++i) s.body += (i ? "\n" : "") + w->view.lines[i];
      s.left = w->view.left;
      s.right = w->view.right;
      s.middle = w->view.middle;
      break;
    case WindowKind::None:
    case WindowKind::Idle:
    // These have no texts to read out here, so the result carries just the kind, the id and the
    // owner.
    case WindowKind::GuiRecord: break;
  }
  return s;
}

}  // namespace korvi
