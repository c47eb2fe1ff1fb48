// Windows the image makes from a GUI record: fw_create_gui and the calls of
// the record's methods (phone/gui_records.h says when each is called).
#include <string>

#include "phone/gui.h"
#include "phone/phone.h"

namespace korvi {

namespace {

unsigned slot_of(GuiMethod method) { return static_cast<unsigned>(method); }

}  // namespace

// The method in that slot of the window's record, 0 when the slot is empty;
// the record and its table must still be there.
uint32_t Gui::call_method(Window* w, GuiMethod method) { return call_method(w, method, 0, false); }

uint32_t Gui::call_method(Window* w, GuiMethod method, uint32_t arg) { return call_method(w, method, arg, true); }

// The record and its table are read afresh on each call, so a method the image swaps after
// creation takes effect at the next call.
uint32_t Gui::call_method(Window* w, GuiMethod method, uint32_t arg, bool with_arg) {
  const GuiRecord* g = at<GuiRecord>(w->record);
  // The order of the two checks matters: the table's address is read from the record only once the
  // record itself is known to be readable.
  if (!readable(w->record, sizeof(GuiRecord)) || !readable(addr_of(g->methods), kGuiMethodSlots * 4)) {
    phone_.fault("the GUI record or method table of window " + std::to_string(w->id) + " is gone");
    return 0;
  }
  uint32_t fn = at<const uint32_t>(addr_of(g->methods))[slot_of(method)];
  if (!fn) {
    // fw_create_gui refuses a table without these two, but the image can clear a slot later. Any
    // other empty slot quietly gives 0, which gui_record_key takes as "keep the window".
    if (method == GuiMethod::Draw || method == GuiMethod::Destroy)
      phone_.fault("window " + std::to_string(w->id) + " has no method in slot " + std::to_string(slot_of(method)));
    return 0;
  }
  // A method may close its own window; the hold puts off the finishing until the method has
  // returned.
  Hold hold(*this, w);
  return with_arg ? phone_.invoke(fn, w->record, arg) : phone_.invoke(fn, w->record);
}

bool Gui::canvas_holds(uint32_t record, const std::string& where) {
  const uint32_t canvas = addr_of(at<const GuiRecord>(record)->canvas);
  return phone_.guest().record(canvas, sizeof(Rect), alignof(Rect), Access::Read, where, "canvas") &&
         on_screen(*at<const Rect>(canvas), canvas, where, "canvas");
}

void Gui::draw_gui_record(Window* w) {
  call_method(w, GuiMethod::Layout);
  if (w->closed || !readable(w->record, sizeof(GuiRecord)) ||
      !canvas_holds(w->record, "drawing window " + std::to_string(w->id)))
    return;
  call_method(w, GuiMethod::Draw);
}

void Gui::gui_record_key(Window* w, uint32_t key, uint32_t msg) {
  // This outer hold outlasts the one inside call_method, so w can still be read after the key
  // method has closed the window.
  Hold hold(*this, w);
  uint32_t m = phone_.alloc_filled(sizeof(Message), "key message");
  at<Message>(m)->code = msg;
  at<Message>(m)->subcode = key;
  uint32_t r = call_method(w, GuiMethod::Key, m);
  // The message lives only for this one call, so the image must not keep its address.
  phone_.free_firmware(m);
  dirty_ = true;
  // The method may have closed the window itself; closing it a second time would be a fault.
  if (r != 0 && !w->closed) close(w->id);
}

void Gui::set_gui_record_focus(Window* w, bool focused) {
  if (w->kind != WindowKind::GuiRecord || w->focused == focused) return;
  // Set before the call, so a nested request for the same focus state returns early instead of
  // calling the method twice.
  w->focused = focused;
  call_method(w, focused ? GuiMethod::Focus : GuiMethod::Unfocus);
}

void Gui::lock_changed() {
  Window* w = find(front());
  if (w && w->kind == WindowKind::GuiRecord) call_method(w, GuiMethod::Lock);
}

void Gui::close_gui_record(Window* w) {
  set_gui_record_focus(w, false);
  call_method(w, GuiMethod::Close);
  // Read only after Close has run, so a routine that Close stores there is the one handed to
  // Destroy.
  uint32_t free_fn = readable(w->record, sizeof(GuiRecord)) ? addr_of(at<GuiRecord>(w->record)->free_fn) : 0;
  if (!free_fn)
    phone_.fault("the GUI record of window " + std::to_string(w->id) + " has no free routine");
  else
    call_method(w, GuiMethod::Destroy, free_fn);
}

// ---------------------------------------------------------------- services

int Services::fw_create_gui(GuiRecord* gui) {
  Gui& g = phone_.gui();
  uint32_t record = addr_of(gui);
  GuestMemory& guest = phone_.guest();
  // The firmware keeps its own state in the record's other words and takes
  // them as the image leaves them: a word still holding the heap's fill
  // was never set.
  for (uint32_t offset = 0; offset < sizeof(GuiRecord); offset += 4)
    if (at<const uint32_t>(record)[offset / 4] == Arena::kFillWord) {
      phone_.fault("fw_create_gui: the word at byte " + std::to_string(offset) + " of the GUI record at " +
                   hex(record) + " was never set");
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
  if (!guest.record(addr_of(gui->canvas), sizeof(Rect), alignof(Rect), Access::Read, "fw_create_gui", "canvas") ||
      !guest.record(addr_of(gui->methods), kGuiMethodSlots * 4, 4, Access::Read, "fw_create_gui", "method table"))
    return 0;
  const uint32_t* slots = at<const uint32_t>(addr_of(gui->methods));
  if (!slots[slot_of(GuiMethod::Draw)] || !slots[slot_of(GuiMethod::Destroy)]) {
    phone_.fault("fw_create_gui: the method table at " + hex(addr_of(gui->methods)) + " has no " +
                 (slots[slot_of(GuiMethod::Draw)] ? "destroy method (slot 7)" : "draw method (slot 0)"));
    return 0;
  }
  // The firmware's own words are 0 when it takes the record (the state
  // byte at 12 among them), the word at 48 is 2, the free routine is the
  // firmware's, slots 6 and 10 of the method table are null, and the
  // canvas lies on the screen.
  const std::string where = "fw_create_gui";
  for (unsigned offset : {8u, 12u, 16u, 20u, 24u, 28u, 36u, 40u, 44u})
    if (!phone_.field_is(where, "GUI record", record, offset, at<const uint32_t>(record)[offset / 4], 0)) return 0;
  if (!phone_.field_is(where, "GUI record", record, 48, gui->word48, 2) ||
      !phone_.field_is(where, "GUI record", record, 32, addr_of(gui->free_fn), phone_.free_routine_) ||
      !phone_.field_is(where, "method table", addr_of(gui->methods), 24, slots[6], 0) ||
      !phone_.field_is(where, "method table", addr_of(gui->methods), 40, slots[10], 0) || !g.canvas_holds(record, where))
    return 0;
  if (g.fail_create_gui) return 0;
  for (auto& other : g.windows_)
    if (other->record == record && !other->finishing) {
      phone_.fault("fw_create_gui: the GUI record at " + hex(record) + " already makes window " +
                   std::to_string(other->id));
      return 0;
    }
  Window* w = g.new_image_window(WindowKind::GuiRecord);
  if (!w) return 0;
  w->record = record;
  uint32_t id = w->id;
  g.call_method(w, GuiMethod::Create);
  return static_cast<int>(id);
}

}  // namespace korvi
