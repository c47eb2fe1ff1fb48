// The window stack: windows and their owners, the front window and focus,
// closing, redraws and the key dispatch, the phone's own windows, the screen
// state, and the window and screen services.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "phone/gui.h"
#include "phone/keypad.h"
#include "phone/phone.h"

namespace korvi {

const char* window_kind_name(WindowKind kind) {
  switch (kind) {
    case WindowKind::None: return "none";
    case WindowKind::Idle: return "idle";
    case WindowKind::App: return "app";
    case WindowKind::Menu: return "menu";
    case WindowKind::GuiRecord: return "gui";
    case WindowKind::PhoneOwned: return "phone";
  }
  return "?";
}

// Marks the window as in use while code that may close it runs, and records for whom that code
// runs. creating_owner reads the context to give a window made meanwhile to the same owner as w.
Gui::Hold::Hold(Gui& gui, Window* w) : gui_(gui), w_(w) {
  ++w_->busy;
  gui_.contexts_.push_back(Context{w_->owner, gui_.phone_.running_task()});
}

// The last Hold to leave does the closing that close had to put off. The finishing test keeps
// finish from starting a second time on a window it is already taking down.
Gui::Hold::~Hold() {
  gui_.contexts_.pop_back();
  if (--w_->busy == 0 && w_->closed && !w_->finishing) gui_.finish(w_);
}

// The main idle window goes in directly, with its fixed id instead of one from next_id_, because
// close tells it from later idle windows by that id. The callbacks tie the window stack to the
// life of tasks and have refresh run after the phone's actions.
Gui::Gui(Phone& phone) : phone_(phone) {
  // The idle screen's main window exists from boot.
  auto idle = std::make_unique<Window>();
  idle->id = Phone::kIdleWindowId;
  idle->owner = phone_.idle_id();
  idle->kind = WindowKind::Idle;
  idle->handle = phone_.alloc_firmware(kWindowRecordSize, "window handle");
  windows_.push_back(std::move(idle));
  phone_.on_task_closing.push_back([this](uint32_t task) { task_closing(task); });
  phone_.on_app_opened.push_back([this](uint32_t task, const std::string& name) { open_app_window(task, name); });
  phone_.after_action.push_back([this] { return refresh(); });
}

Gui::~Gui() = default;

// At depth 0 the work is started as an action of its own through top_level. Inside a running
// action it is simply called, so it becomes part of that one.
void Gui::action(const std::function<void()>& fn) {
  if (phone_.depth() == 0)
    phone_.top_level(fn);
  else
    fn();
}

// ---------------------------------------------------------------- the stack

Window* Gui::add_window(uint32_t owner, WindowKind kind, uint32_t handle) {
  // Each window has its own allocation, so a Window pointer stays good while the vector grows or
  // shrinks around it. It ends when finish erases that window.
  auto w = std::make_unique<Window>();
  w->id = next_id_++;
  w->owner = owner;
  w->kind = kind;
  w->handle = handle;
  windows_.push_back(std::move(w));
  dirty_ = true;
  return windows_.back().get();
}

uint32_t Gui::new_window(uint32_t owner, WindowKind kind) {
  return add_window(owner, kind, phone_.alloc_firmware(kWindowRecordSize, "window handle"))->id;
}

// The record comes from the phone's allocate, which can give 0. Then no window is added and the
// caller gets null.
Window* Gui::new_image_window(WindowKind kind) {
  uint32_t handle = phone_.allocate(Phone::Allocation::WindowRecord, kWindowRecordSize);
  return handle ? add_window(creating_owner(), kind, handle) : nullptr;
}

// A closed window may stay in windows_ while a Hold is on it, but lookups skip it. To callers it
// is gone from the moment close marks it.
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

std::vector<const Window*> Gui::windows() const {
  std::vector<const Window*> out;
  for (auto& w : windows_)
    if (!w->closed) out.push_back(w.get());
  return out;
}

// Later windows lie above earlier ones, so the search runs from the back. 0 means the task has no
// open window.
uint32_t Gui::top_window(uint32_t task) const {
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
    if ((*it)->owner == task && !(*it)->closed) return (*it)->id;
  return 0;
}

// The front window belongs to the highest task in the queue that has one: if the top task has no
// window and the next has windows 5 and 8, the answer is 8.
uint32_t Gui::front() const {
  // Live links, top down; a record that is no live task ends the walk.
  size_t guard = 0;
  // The links are guest memory that the image can overwrite. The count ends a walk round a loop,
  // and each record is checked as readable before its id is used to look it up.
  for (const CsmRecord* r = phone_.queue()->top; r && guard++ < 100000; r = r->prev) {
    if (!phone_.guest().readable(addr_of(r), sizeof(CsmRecord), alignof(CsmRecord)) || phone_.find_task(r->id) != r) break;
    if (uint32_t w = top_window(r->id)) return w;
  }
  return 0;
}

const Window* Gui::front_window() const { return window(front()); }

uint32_t Gui::creating_owner() const {
  uint32_t running = phone_.running_task();
  // The context counts only while the task that was running when the Hold was made still runs. If
  // the phone has switched tasks since, the new window belongs to the running task, or with none
  // running to the live task on top of the queue.
  if (!contexts_.empty() && contexts_.back().phone_running == running) return contexts_.back().owner;
  if (running) return running;
  const CsmRecord* top = phone_.queue()->top;
  return top && phone_.is_live_record(top) ? top->id : 0;
}

bool Gui::is_app(uint32_t task) const { return std::find(apps_.begin(), apps_.end(), task) != apps_.end(); }

// Address 0 and misaligned addresses fail first. An address in the image is judged by the guest's
// memory map, and any other must lie in the arena for its whole size.
bool Gui::readable(uint32_t addr, uint32_t size, uint32_t align) const {
  if (!addr || addr % align != 0) return false;
  if (phone_.in_image(addr)) return phone_.guest().readable(addr, size);
  return phone_.arena().contains(addr, size);
}

bool Gui::on_screen(const Rect& r, uint32_t addr, const std::string& where, const char* what) {
  const int w = phone_.options().screen_width, h = phone_.options().screen_height;
  // Both corners are inclusive, so on a screen 240 wide x2 may be 239 but not 240. A rectangle of
  // a single pixel (x1 equal to x2) passes.
  if (r.x1 >= 0 && r.x1 <= r.x2 && r.x2 < w && r.y1 >= 0 && r.y1 <= r.y2 && r.y2 < h) return true;
  phone_.fault(where + ": the " + what + " (" + std::to_string(r.x1) + ", " + std::to_string(r.y1) + ", " +
               std::to_string(r.x2) + ", " + std::to_string(r.y2) + ") at " + hex(addr) + " does not lie on the screen of " +
               std::to_string(w) + " x " + std::to_string(h));
  return false;
}

// A value whose upper half is 0x7FFF, such as 0x7FFFC0FB, is a resource id and not an address, so
// it passes without a read. Anything else must be text the guest can read.
bool Gui::text_field(uint32_t text, const std::string& where, const char* what) {
  return (text & 0xFFFF0000u) == 0x7FFF0000u || phone_.guest().text(text, UINT32_MAX, where, what);
}

// ---------------------------------------------------------------- closing

void Gui::close(uint32_t id, bool by_phone) {
  action([&] {
    Window* w = find(id);
    if (!w) {
      phone_.fault("closing window " + std::to_string(id) + ", which does not exist");
      return;
    }
    // The main idle window can't be closed at all. Further idle windows close only when the phone
    // asks through close_idle_window, not through the image's service.
    if (w->kind == WindowKind::Idle && !(by_phone && id != Phone::kIdleWindowId)) {
      phone_.fault("closing the idle screen's window");
      return;
    }
    // Marking comes before finishing: if a Hold is on the window, its record must outlive the code
    // now using it, and ~Hold calls finish later.
    w->closed = true;
    dirty_ = true;
    if (w->busy == 0) finish(w);
  });
}

// Takes down a closed window that nobody holds. The order matters: the closing handlers run first,
// while the record and menu still exist, then the memory goes, and the owner is told last, when
// the window has left the stack.
void Gui::finish(Window* w) {
  w->finishing = true;
  // Raising busy keeps a Hold made by the closing handlers from bringing the count back to 0.
  ++w->busy;
  if (w->kind == WindowKind::GuiRecord) close_gui_record(w);
  if (w->kind == WindowKind::Menu) {
    menu_event(w, kMenuClosing);
    free_menu(w);
  }
  if (w->handle) phone_.free_firmware(w->handle);
  if (focused_ == w->id) focused_ = 0;
  // The erase below destroys the Window, so what the message needs is copied out first.
  uint32_t id = w->id, owner = w->owner;
  bool silent = w->silent;
  windows_.erase(std::find_if(windows_.begin(), windows_.end(), [w](auto& p) { return p.get() == w; }));
  dirty_ = true;
  if (silent) return;
  phone_.send_message(owner, kMsgGuiClosed, 0, id);
  // An app whose last window has just gone gets state -3, the same mark the red key sets in
  // handle_key. With another window still open it goes on.
  if (is_app(owner) && top_window(owner) == 0) {
    if (CsmRecord* r = phone_.find_task(owner)) r->state = -3;
  }
}

// Closes the windows of a task that is ending. They are marked silent, so finish sends no close
// message to a task that is going away and leaves its state alone.
void Gui::task_closing(uint32_t task) {
  // Collected first, because finish erases from windows_ and would upset a loop over it.
  std::vector<Window*> mine;
  for (auto& w : windows_)
    if (w->owner == task && !w->finishing) mine.push_back(w.get());
  for (Window* w : mine) {
    w->silent = true;
    w->closed = true;
    if (w->busy == 0) finish(w);
  }
  apps_.erase(std::remove(apps_.begin(), apps_.end(), task), apps_.end());
  dirty_ = true;
}

// ---------------------------------------------------------------- focus and drawing

void Gui::invalidate(uint32_t id) {
  if (!find(id)) {
    phone_.fault("invalidating window " + std::to_string(id) + ", which does not exist");
    return;
  }
  dirty_ = true;
}

void Gui::draw(Window* w) {
  ++draws_;
  // Set before any drawing code runs, so that if this window closes during its own drawing,
  // refresh sees a different front window and draws again.
  drawn_ = w->id;
  Hold hold(*this, w);
  // The stack names the window being drawn, which fw_close_current_gui closes. It is popped before
  // the Hold ends, since that may destroy w.
  drawing_.push_back(w->id);
  if (w->kind == WindowKind::Menu)
    draw_menu(w);
  else if (w->kind == WindowKind::GuiRecord)
    draw_gui_record(w);
  drawing_.pop_back();
}

void Gui::update_focus() {
  uint32_t f = front();
  if (f == focused_) return;
  uint32_t old = focused_;
  // Stored before the handlers are called, so a nested refresh finds the focus already settled.
  // The old window may be closed by now, in which case find gives null and it is not told.
  focused_ = f;
  if (Window* o = find(old)) set_gui_record_focus(o, false);
  if (Window* n = find(f)) set_gui_record_focus(n, true);
}

// Settles focus first and draws second, since focus handlers may change what is in front. The
// result says whether anything was done.
bool Gui::refresh() {
  bool did = false;
  if (front() != focused_) {
    update_focus();
    did = true;
  }
  uint32_t f = front();
  if (f != drawn_) dirty_ = true;
  if (dirty_) {
    // Cleared before drawing, so an invalidate made by the drawing code itself is kept for the
    // next refresh.
    dirty_ = false;
    did = true;
    if (Window* w = find(f))
      draw(w);
    else
      drawn_ = 0;
  }
  return did;
}

// ---------------------------------------------------------------- the phone's own windows

uint32_t Gui::open_app_window(uint32_t owner, const std::string& name) {
  uint32_t id = 0;
  action([&] {
    // Listed once per task however many windows it opens; finish consults the list when a window
    // goes.
    if (!is_app(owner)) apps_.push_back(owner);
    id = new_window(owner, WindowKind::App);
    PhoneView& v = find(id)->view;
    v.title = name;
    v.right = "Close";
  });
  return id;
}

uint32_t Gui::open_idle_window(uint32_t owner) {
  uint32_t id = 0;
  action([&] {
    id = new_window(owner, WindowKind::Idle);
    find(id)->view.lines = {"Idle screen", "(call window)"};
  });
  return id;
}

void Gui::close_idle_window(uint32_t id) { close(id, true); }

uint32_t Gui::open_phone_window(uint32_t owner, PhoneView view) {
  uint32_t id = 0;
  action([&] {
    // Checked before anything is made; on a fault the id stays 0 and the view is dropped.
    if (!phone_.find_task(owner)) {
      phone_.fault("a window for task " + std::to_string(owner) + ", which does not exist");
      return;
    }
    id = new_window(owner, WindowKind::PhoneOwned);
    find(id)->view = std::move(view);
  });
  return id;
}

PhoneView* Gui::phone_view(uint32_t id) {
  Window* w = find(id);
  return w && w->kind == WindowKind::PhoneOwned ? &w->view : nullptr;
}

// ---------------------------------------------------------------- keys

void Gui::input_event(uint32_t msg) {
  // Remembers how many popups and overlays exist at a key press. screen shows only newer ones:
  // with 3 popups at the press, a fourth is shown until the next key goes down.
  if (msg != kKeyDown) return;
  popup_mark_ = phone_.popups().size();
  overlay_mark_ = phone_.overlays.size();
}

void Gui::handle_key(uint32_t key, uint32_t msg) {
  Window* w = find(front());
  if (!w) return;
  switch (w->kind) {
    case WindowKind::None:
    case WindowKind::Idle: return;
    case WindowKind::Menu: menu_key(w, key, msg); return;
    case WindowKind::GuiRecord: gui_record_key(w, key, msg); return;
    case WindowKind::App:
      if (msg != kKeyDown) return;
      if (key == kKeyRightSoft) {
        close(w->id);
      } else if (key == kKeyRed) {
        if (CsmRecord* r = phone_.find_task(w->owner)) r->state = -3;
      }
      return;
    case WindowKind::PhoneOwned: {
      if (!w->view.on_key) return;
      // The handler may close its own window, and the Hold keeps w and its on_key alive until it
      // has returned. A result of 1 asks for closing, which is skipped if the handler has already
      // done it, as a second close would fault.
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
  char buf[24];
  std::snprintf(buf, sizeof buf, "[res %08X]", id);
  return buf;
}

std::string Gui::label(uint32_t text) const {
  if (!text) return "";
  if ((text & 0xFFFF0000u) == 0x7FFF0000u) return resource_name(text);
  if (!readable(text, 1, 1)) return "";
  // Up to the NUL, never past the end of the image or the arena it lies in.
  const uint32_t room = phone_.in_image(text) ? phone_.image().begin + phone_.image().size - text
                                              : kArenaBase + kArenaSize - text;
  return cp1251_to_utf8(std::string(at<const char>(text), strnlen(at<const char>(text), room)));
}

Screen Gui::screen() const {
  Screen s;
  const Window* w = front_window();
  // Popups and dimming are filled in before the window is looked at, so they are reported even
  // with no window in front.
  if (phone_.popups().size() > popup_mark_) s.popup = cp1251_to_utf8(phone_.popups().back());
  s.dimmed = phone_.overlays.size() > overlay_mark_;
  if (!w) return s;
  s.kind = w->kind;
  s.window = w->id;
  s.owner = w->owner;
  switch (w->kind) {
    case WindowKind::Menu: menu_screen(w, &s); break;
    case WindowKind::App:
    case WindowKind::PhoneOwned:
      s.header = w->view.title;
      for (size_t i = 0; i < w->view.lines.size(); ++i) s.body += (i ? "\n" : "") + w->view.lines[i];
      s.left = w->view.left;
      s.right = w->view.right;
      s.middle = w->view.middle;
      break;
    case WindowKind::Idle:
      for (size_t i = 0; i < w->view.lines.size(); ++i) s.body += (i ? "\n" : "") + w->view.lines[i];
      break;
    case WindowKind::None:
    case WindowKind::GuiRecord: break;
  }
  return s;
}

// ---------------------------------------------------------------- services

int Services::fw_is_gui_on_top(int id) {
  // front gives 0 when there is no window, so without the test of id a query for 0 would answer
  // yes.
  return id && phone_.gui().front() == static_cast<uint32_t>(id) ? 1 : 0;
}

// The binder has checked every constant word (flags, the overlay's fixed
// coordinates) against its one value.
int Services::fw_close_current_gui(int /*flag*/) {
  Gui& g = phone_.gui();
  if (g.drawing_.empty()) {
    phone_.fault("fw_close_current_gui while no window is being drawn");
    return 0;
  }
  Window* w = g.find(g.drawing_.back());
  if (!w) {
    phone_.fault("fw_close_current_gui: window " + std::to_string(g.drawing_.back()) + " is already closed");
    return 0;
  }
  // draw holds this window, so it is only marked here and finished once drawing ends. A second
  // call in the same drawing finds it closed and faults.
  g.close(w->id);
  return 0;
}

int Services::fw_close_gui(int id, int /*flag*/) {
  phone_.gui().close(static_cast<uint32_t>(id));
  return 0;
}

int Services::fw_screen_width(void) { return phone_.options().screen_width; }
int Services::fw_screen_height(void) { return phone_.options().screen_height; }
int Services::fw_header_height(void) { return phone_.options().header_height; }

// The frame's far corner is the screen's last pixel: the overlay covers the
// screen below the header's top edge.
int Services::fw_draw_rounded_frame(int x1, int y1, int x2, int y2, int a, int b, int c, const char* pen,
                                    const char* brush) {
  const PhoneOptions& screen = phone_.options();
  // On a 240 x 320 screen the frame must end at (239, 319).
  if (x2 != screen.screen_width - 1 || y2 != screen.screen_height - 1) {
    phone_.fault("fw_draw_rounded_frame: the frame ends at (" + std::to_string(x2) + ", " + std::to_string(y2) +
                 "), not at the screen's last pixel (" + std::to_string(screen.screen_width - 1) + ", " +
                 std::to_string(screen.screen_height - 1) + ")");
    return 0;
  }
  Overlay o{x1, y1, x2, y2, a, b, c, {}, {}};
  // Pen and brush are four bytes each, copied into the overlay so that it doesn't depend on the
  // caller's memory afterwards.
  std::memcpy(o.pen, pen, 4);
  std::memcpy(o.brush, brush, 4);
  phone_.overlays.push_back(o);
  return 0;
}

int Services::fw_show_msg(int /*flag*/, const char* text) {
  phone_.popups_.push_back(text);
  return 0;
}

}  // namespace korvi
