// Menus the image makes (phone/menus.h): creation, items and their texts,
// drawing through the item handler, keys through the key handler, soft keys,
// what the screen shows of a menu, and the menu services.
#include <algorithm>
#include <string>

#include "phone/gui.h"
#include "phone/keypad.h"
#include "phone/phone.h"

namespace korvi {

namespace {

constexpr uint32_t kItemSize = 16;
constexpr int kMaxMenuItems = 10000;
// The bound is inclusive: a menu may name entry 16 of its table, while 17 is a fault.
constexpr uint32_t kMaxSoftKeyIndex = 16;

}  // namespace

// A menu by its handle; a menu whose closing waits for its own handler
// still answers.
Window* Gui::find_menu(uint32_t handle, const char* what) {
  for (auto& w : windows_)
    if (w->handle == handle && !(w->closed && w->finishing)) {
      // A handle that belongs to a window of another kind leaves the loop and ends in the same
      // fault as an unknown handle.
      if (w->kind == WindowKind::Menu) return w.get();
      break;
    }
  phone_.fault(std::string(what) + ": " + hex(handle) + " is no handle of an open menu");
  return nullptr;
}

// Checks the address on each call and keeps no pointer, so a descriptor that can no longer be read
// gives null. soft_key passes false for report, so building the screen adds no fault for a lost
// descriptor.
const MenuDescriptor* Gui::menu_of(const Window* w, bool report) const {
  if (readable(w->menu, sizeof(MenuDescriptor))) return at<const MenuDescriptor>(w->menu);
  if (report)
    phone_.fault("the menu descriptor of window " + std::to_string(w->id) + " at " + hex(w->menu) + " is gone");
  return nullptr;
}

// The fixed words of a menu descriptor, by byte, and what the firmware
// takes there.
struct FixedWord {
  unsigned offset;
  uint32_t value;
};
constexpr FixedWord kMenuWords[] = {{0, 8}, {12, 0}, {24, 0x10}, {32, 0}, {36, 0}, {40, 0}};

bool Gui::menu_records_hold(uint32_t menu, uint32_t header, const std::string& where) {
  GuestMemory& guest = phone_.guest();
  if (!guest.record(menu, sizeof(MenuDescriptor), alignof(MenuDescriptor), Access::Read, where, "menu") ||
      !guest.record(header, sizeof(HeaderDescriptor), alignof(HeaderDescriptor), Access::Read, where, "header"))
    return false;
  const MenuDescriptor* m = at<const MenuDescriptor>(menu);
  for (const FixedWord& f : kMenuWords)
    if (!phone_.field_is(where, "menu descriptor", menu, f.offset, at<const uint32_t>(menu)[f.offset / 4], f.value))
      return false;
  struct Handler {
    uint32_t fn;
    const char* name;
  } handlers[] = {{addr_of(m->onkey), "key handler (byte 4)"},
                  {addr_of(m->ghook), "global hook (byte 8)"},
                  {addr_of(m->itemhandler), "item handler (byte 28)"}};
  for (const Handler& h : handlers)
    if (!h.fn) {
      phone_.fault(where + ": the menu descriptor at " + hex(menu) + " has no " + h.name);
      return false;
    }
  // The soft keys: the list of three indices, the table (its second word
  // 0), and each descriptor shown (second code 0, a label or a resource id).
  const uint32_t list = addr_of(m->softkeys), table = addr_of(m->softkey_table);
  if (!guest.record(list, 12, 4, Access::Read, where, "soft-key list") ||
      !guest.record(table, sizeof(SoftKeyTable), alignof(SoftKeyTable), Access::Read, where, "soft-key table") ||
      !phone_.field_is(where, "soft-key table", table, 4, m->softkey_table->count, 0))
    return false;
  for (unsigned p = 0; p < 3; ++p) {
    const uint32_t index = m->softkeys[p];
    if (index > kMaxSoftKeyIndex) {
      phone_.fault(where + ": the soft-key list at " + hex(list) + " names soft key " + std::to_string(index));
      return false;
    }
    const uint32_t d = addr_of(&m->softkey_table->keys[index]);
    if (!guest.record(d, sizeof(SoftKeyDescriptor), alignof(SoftKeyDescriptor), Access::Read, where,
                      "soft-key descriptor") ||
        !phone_.field_is(where, "soft-key descriptor", d, 2, at<const SoftKeyDescriptor>(d)->code2, 0) ||
        !text_field(at<const SoftKeyDescriptor>(d)->text, where, "soft-key label"))
      return false;
  }
  const HeaderDescriptor* h = at<const HeaderDescriptor>(header);
  return phone_.field_is(where, "header descriptor", header, 8, h->none8, 0) &&
         phone_.field_is(where, "header descriptor", header, 16, h->word16, 0x7FFFFFFF) &&
         text_field(addr_of(h->text), where, "header text") && on_screen(h->rect, header, where, "header rectangle");
}

void Gui::menu_event(Window* w, uint32_t event) {
  const MenuDescriptor* m = menu_of(w, true);
  if (!m || !m->ghook) return;
  uint32_t fn = addr_of(m->ghook);
  // The hook may close its own menu, so the hold has to span the call.
  Hold hold(*this, w);
  phone_.invoke(fn, w->handle, event);
}

// ---------------------------------------------------------------- items

void Gui::drop_menu_item(Window* w, uint32_t item) {
  // One item may stand at several indices and is freed only when none shows it. The caller must
  // already have overwritten the index it changes, and the item must still be in w->items, because
  // the erase relies on finding it.
  if (std::find(w->shown_item.begin(), w->shown_item.end(), item) != w->shown_item.end()) return;
  w->items.erase(std::find(w->items.begin(), w->items.end(), item));
  phone_.free_firmware(item);
}

// Works as drop_menu_item does: a text shown at indices 0 and 2 survives a change of index 0 and
// is freed once index 2 changes too.
void Gui::drop_menu_string(Window* w, uint32_t ws) {
  if (std::find(w->shown_text.begin(), w->shown_text.end(), ws) != w->shown_text.end()) return;
  w->strings.erase(std::find(w->strings.begin(), w->strings.end(), ws));
  phone_.free_firmware(ws);
}

// Frees what the menu owns whether or not an index shows it, so items allocated but never set go
// as well. The cleared lists leave nothing for a second call to free.
void Gui::free_menu(Window* w) {
  for (uint32_t item : w->items) phone_.free_firmware(item);
  for (uint32_t ws : w->strings) phone_.free_firmware(ws);
  w->items.clear();
  w->strings.clear();
}

// ---------------------------------------------------------------- drawing and keys

void Gui::draw_menu(Window* w) {
  if (!menu_of(w, true) || !menu_records_hold(w->menu, w->header, "drawing the menu of window " + std::to_string(w->id)))
    return;
  for (int i = 0; i < w->count && !w->closed; ++i) {
    const MenuDescriptor* m = menu_of(w, true);
    if (!m) break;
    uint32_t fn = addr_of(m->itemhandler);
    if (!fn) {
      phone_.fault("the menu of window " + std::to_string(w->id) + " has no item handler");
      break;
    }
    phone_.invoke(fn, w->handle, static_cast<uint32_t>(i));
  }
}

// Gives the key value the image's handler sees. With a descriptor of code 5 on the left soft key,
// that key arrives as 5; where no descriptor is shown, the key code itself is passed.
int16_t Gui::menu_keys_field(const Window* w, uint32_t key) const {
  unsigned position;
  switch (key) {
    case kKeyLeftSoft: position = 0; break;
    case kKeyRightSoft: position = 1; break;
    case kKeyEnter: position = 2; break;
    default: return static_cast<int16_t>(key);
  }
  const SoftKeyDescriptor* d = soft_key(w, position);
  return d ? static_cast<int16_t>(d->code) : static_cast<int16_t>(key);
}

// The soft-key descriptor a menu shows on the left (0), right (1) or middle
// (2) key, or null when the menu shows none there.
const SoftKeyDescriptor* Gui::soft_key(const Window* w, unsigned position) const {
  const MenuDescriptor* m = menu_of(w, false);
  // The list holds three 4-byte indices, hence 12 bytes; both it and the table must be readable
  // before either is followed.
  if (!m || !readable(addr_of(m->softkeys), 12) || !readable(addr_of(m->softkey_table), sizeof(SoftKeyTable)))
    return nullptr;
  uint32_t index = m->softkeys[position];
  if (index > kMaxSoftKeyIndex) {
    phone_.fault("the menu of window " + std::to_string(w->id) + " names soft key " + std::to_string(index));
    return nullptr;
  }
  const SoftKeyDescriptor* d = &m->softkey_table->keys[index];
  // The index comes from the image, so the entry it selects is checked on its own besides the
  // table.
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
  // w is read again after the handler returns, so the hold must last to the end of the function.
  Hold hold(*this, w);
  uint32_t m = phone_.alloc_filled(sizeof(Message), "key message");
  uint32_t k = phone_.alloc_filled(sizeof(MenuKeyMessage), "menu key message");
  at<Message>(m)->code = msg;
  at<Message>(m)->subcode = key;
  at<MenuKeyMessage>(k)->keys = menu_keys_field(w, key);
  at<MenuKeyMessage>(k)->message = at<Message>(m);
  int32_t r = static_cast<int32_t>(phone_.invoke(fn, w->handle, k));
  // Both messages live only for the call; a handler must copy what it wants to keep.
  phone_.free_firmware(k);
  phone_.free_firmware(m);
  dirty_ = true;
  // The handler may have closed the menu itself; its result then no longer matters, not even an
  // invalid one.
  if (w->closed) return;
  if (r == 1) {
    close(w->id);
  } else if (r == 0) {
    // Only the key-down acts, so the other events of the same press do not move the selection
    // again.
    if (msg != kKeyDown) return;
    // Adding count before the modulo keeps the value from going negative: from item 0 of 5, (0 + 5
    // - 1) % 5 gives 4.
    if (key == kKeyNavUp && w->count > 0) w->selected = (w->selected + w->count - 1) % w->count;
    if (key == kKeyNavDown && w->count > 0) w->selected = (w->selected + 1) % w->count;
    if (key == kKeyRightSoft) close(w->id);
  } else if (r != -1) {
    phone_.fault("the menu key handler of window " + std::to_string(w->id) + " returned " + std::to_string(r));
  }
}

void Gui::menu_screen(const Window* w, Screen* s) const {
  if (readable(w->header, sizeof(HeaderDescriptor))) s->header = label(addr_of(at<HeaderDescriptor>(w->header)->text));
  for (int i = 0; i < w->count; ++i) {
    uint32_t ws = w->shown_text[i];
    // An index without a valid text still adds an empty entry, so that positions in s->items agree
    // with s->selected.
    s->items.push_back(ws && phone_.wide().valid(ws) ? wide_to_utf8(phone_.wide().get(ws)) : "");
  }
  s->selected = w->selected;
  std::string* labels[3] = {&s->left, &s->right, &s->middle};
  for (unsigned p = 0; p < 3; ++p)
    if (const SoftKeyDescriptor* d = soft_key(w, p)) *labels[p] = label(d->text);
}

// ---------------------------------------------------------------- services

// The four reserved words are 0 (the binder checked them).
int Services::fw_create_menu(int /*zero0*/, int /*zero1*/, const MenuDescriptor* menu, const HeaderDescriptor* header,
                             int start, int count, void* /*zero6*/, void* /*zero7*/) {
  Gui& g = phone_.gui();
  // The firmware opens a menu on its first or its second item.
  if (count < 0 || count > kMaxMenuItems || start < 0 || start > 1) {
    phone_.fault("fw_create_menu with start item " + std::to_string(start) + " of " + std::to_string(count));
    return 0;
  }
  if (!g.menu_records_hold(addr_of(menu), addr_of(header), "fw_create_menu")) return 0;
  if (g.fail_create_menu) return 0;
  Window* w = g.new_image_window(WindowKind::Menu);
  if (!w) return 0;
  w->menu = addr_of(menu);
  w->header = addr_of(header);
  w->count = count;
  // A start beyond the last item selects the last one.
  w->selected = count == 0 ? 0 : std::min(start, count - 1);
  w->shown_item.assign(count, 0);
  w->shown_text.assign(count, 0);
  uint32_t id = w->id;
  g.menu_event(w, kMenuCreated);
  return static_cast<int>(id);
}

// A bad handle also gives 0, which looks like the first item; only the fault tells them apart.
int Services::fw_get_cur_menu_item(void* window) {
  Window* w = phone_.gui().find_menu(addr_of(window), "fw_get_cur_menu_item");
  return w ? w->selected : 0;
}

void* Services::fw_alloc_menu_item(void* window) {
  Window* w = phone_.gui().find_menu(addr_of(window), "fw_alloc_menu_item");
  if (!w) return nullptr;
  uint32_t item = phone_.allocate(Phone::Allocation::MenuItem, kItemSize);
  // A failed allocation is not recorded, so the list never holds 0 and free_menu has only real
  // records to free.
  if (item) w->items.push_back(item);
  return at<void>(item);
}

WideString* Services::fw_alloc_menu_ws(void* window, int capacity) {
  Window* w = phone_.gui().find_menu(addr_of(window), "fw_alloc_menu_ws");
  if (!w) return nullptr;
  // Capacities from 0 to 0x4000 (16384) characters are accepted, both ends included.
  if (capacity < 0 || capacity > 0x4000) {
    phone_.fault("fw_alloc_menu_ws with capacity " + std::to_string(capacity));
    return nullptr;
  }
  uint32_t ws = phone_.allocate(Phone::Allocation::MenuWideString, static_cast<uint32_t>(capacity));
  if (ws) w->strings.push_back(ws);
  return at<WideString>(ws);
}

// Puts an item and a text at an index after checking that both belong to this menu. The result is
// 0 on success and failure alike, so a refused call shows only as a fault.
int Services::fw_set_menu_item_text(void* window, void* item, WideString* text, int index) {
  Gui& g = phone_.gui();
  Window* w = g.find_menu(addr_of(window), "fw_set_menu_item_text");
  if (!w) return 0;
  uint32_t shown = addr_of(item), ws = addr_of(text);
  if (index < 0 || index >= w->count) {
    phone_.fault("fw_set_menu_item_text for item " + std::to_string(index) + " of a menu of " +
                 std::to_string(w->count));
    return 0;
  }
  // A null item is refused here as well, since 0 is never in the list.
  if (std::find(w->items.begin(), w->items.end(), shown) == w->items.end()) {
    phone_.fault("fw_set_menu_item_text: " + hex(shown) + " is no item of this menu");
    return 0;
  }
  if (std::find(w->strings.begin(), w->strings.end(), ws) == w->strings.end()) {
    phone_.fault("fw_set_menu_item_text: " + hex(ws) + " is no wide string of this menu");
    return 0;
  }
  // The old pair is saved and the new one stored before anything is dropped: the drop methods
  // search the shown lists and would otherwise find the old entries still in use.
  uint32_t old_item = w->shown_item[index], old_ws = w->shown_text[index];
  w->shown_item[index] = shown;
  w->shown_text[index] = ws;
  // What the index showed before is of no more use: free it.
  if (old_item && old_item != shown) g.drop_menu_item(w, old_item);
  if (old_ws && old_ws != ws) g.drop_menu_string(w, old_ws);
  // Setting texts is what an item handler does while its menu is drawn. Marking the screen dirty
  // then would make each redraw ask for another, up to the round limit in Phone::after_top_level.
  if (std::find(g.drawing_.begin(), g.drawing_.end(), w->id) == g.drawing_.end()) g.dirty_ = true;
  return 0;
}

}  // namespace korvi
