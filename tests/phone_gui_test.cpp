// The phone's windows: the front-window rule, window-closed messages,
// firmware menus, GUI-record windows and their method slots, redraw, phone-
// owned windows and the screen state. Handlers are phone routines, so no
// image is needed.
#include <cstring>
#include <memory>

#include "phone/gui.h"
#include "phone/keypad.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

// Drives the phone's window layer the way an image would, through numbered services and key
// events, and checks what came of it: front window, screen contents, messages, method calls and
// faults. The fixture registers C++ lambdas as phone routines and puts their addresses into
// descriptors and method tables in phone memory, so the phone calls back into the test. Each
// callback first logs its arguments in a kit or in the fixture, then runs an optional hook the
// test has set. Work begun from outside goes through a top-level action, which ends with the
// redraw, while code already inside a handler calls services directly. Window-closed messages are
// queued, so tests settle the phone before they look at them. Expected faults are taken off the
// list before the next check.
struct TaskMessage {
  uint32_t task, code, data0;
  bool operator==(const TaskMessage&) const = default;
};

// A firmware menu made of phone routines.
struct MenuKit {
  // Phone addresses, not host pointers. The descriptor refers to the soft-key list and table,
  // while the header is handed to fw_create_menu as an argument of its own.
  uint32_t desc = 0, header = 0, sk = 0, softkeys = 0, table = 0;
  // Read at every item call rather than copied into the menu, so a test can replace the texts and
  // see the new ones after a redraw.
  std::vector<std::string> texts;  // item texts (UTF-8) by index
  struct ItemCall {
    uint32_t handle;
    int index;
  };
  std::vector<ItemCall> item_calls;
  struct KeyCall {
    uint32_t handle;
    // The key as the menu reports it: the descriptor's code for a soft key or Enter, otherwise the
    // key itself. The untranslated event stays in code (down, up, long) and subcode (the key).
    int16_t keys;
    uint32_t code, subcode;
  };
  std::vector<KeyCall> key_calls;
  std::vector<std::pair<uint32_t, uint32_t>> ghook_calls;  // (handle, event)
  // 1 closes the menu, -1 keeps it and stops the phone's own handling, 0 leaves the key to the
  // phone, and a value such as 7 is a fault.
  int result = 0;  // what the key handler returns
  // Runs after the call is logged and before result is read, so it can look at key_calls.back()
  // and can still change the result.
  std::function<void(uint32_t handle)> on_key;  // runs inside the key handler
};

// A method table of phone routines that logs every call.
struct GuiKit {
  uint32_t methods = 0, canvas = 0;
  struct Call {
    GuiMethod method;
    // a0 is the GUI record. What a1 holds depends on the method: for Key the address of the
    // message, for Destroy the address of the routine that frees the record.
    uint32_t a0, a1;
  };
  std::vector<Call> calls;
  // Returned by the Key method alone; 1 makes the phone close the window.
  uint32_t key_result = 0;
  // Called after logging but before Destroy frees the record, so the record can still be read
  // here.
  std::function<void(GuiMethod method, uint32_t record)> act;  // runs inside a method
  // Drops the arguments, so that a whole sequence of calls can be compared with a list of methods
  // in one expectation.
  std::vector<GuiMethod> called() const {
    std::vector<GuiMethod> out;
    for (const Call& c : calls) out.push_back(c.method);
    return out;
  }
};

using enum GuiMethod;
using Methods = std::vector<GuiMethod>;

// Owns the kits and the probe's log. The registered routines hold raw pointers to both, so they
// must live as long as the phone may call those routines.
class PhoneGui : public PhoneTest {
 protected:
  Gui& gui() { return phone->gui(); }

  // A service from inside a handler (no top-level action of its own).
  uint32_t fw(uint32_t number, std::vector<uint32_t> args = {}) {
    // Fills the arguments up with zeros to the count the service declares, so a test may leave out
    // trailing zeros. A list that is too long would be cut just as quietly.
    args.resize(service_info(number)->count);
    return phone->call_service(number, args.data(), static_cast<unsigned>(args.size()));
  }
  // A service as one top-level action (redraw included).
  uint32_t svc(uint32_t number, std::vector<uint32_t> args = {}) {
    uint32_t r = 0;
    // The result is carried out by reference, because the redraw at the end of the action runs
    // after the service has returned.
    phone->top_level([&] { r = fw(number, args); });
    return r;
  }
  // Searches all faults gathered so far for a substring and removes none. A test that expects a
  // fault has to call take_faults() before its next check, or the old text would match again.
  bool has_fault(const std::string& part) {
    for (const std::string& f : phone->faults())
      if (f.find(part) != std::string::npos) return true;
    return false;
  }
  // Leaks are found by comparing two counts, so whatever a kit or descriptor allocates must exist
  // before the first count is taken.
  size_t firmware_blocks() {
    size_t n = 0;
    for (auto& [a, b] : phone->arena().blocks()) n += b.kind == BlockKind::Firmware;
    return n;
  }
  // Source literals are UTF-8 while the phone's strings are CP1251, so Cyrillic text has to be
  // converted before it goes into phone memory.
  uint32_t text(const std::string& utf8) { return phone->firmware_text(utf8_to_cp1251(utf8)); }

  // ---- a task of the test's own, logging its messages
  std::vector<TaskMessage> messages;
  // Runs inside the create handler, so a window made here belongs to the new task. Reset it to
  // nullptr after use: it captures locals by reference and would run again for the next probe.
  std::function<void(uint32_t task)> on_create;
  // Runs after the message is logged, with the receiving task as the running one. It serves every
  // probe, so a hook has to test the task id itself.
  std::function<void(uint32_t task, uint32_t code)> on_message;
  // One descriptor serves all probe tasks; zero means it has not been built yet.
  uint32_t probe_desc = 0;
  // Creates the task as one action, so a window opened by on_create has already been drawn when
  // the id is returned.
  uint32_t open_probe() {
    make_probe_descriptor();
    uint32_t id = 0;
    phone->top_level([&] { id = phone->create_task(probe_desc); });
    return id;
  }
  // Builds the descriptor once and does nothing on later calls. It is separate from open_probe()
  // so that a test can have the descriptor allocated before it counts blocks, or can pass it to
  // fw_create_csm itself.
  void make_probe_descriptor() {
    if (!probe_desc) {
      probe_desc = phone->alloc_firmware(sizeof(CsmDescriptor), "probe descriptor");
      auto* d = at<CsmDescriptor>(probe_desc);
      d->onMessage = at<int(CsmRecord*, Message*)>(phone->add_routine("probe message", [this](const uint32_t* a) {
        uint32_t task = at<CsmRecord>(a[0])->id;
        const Message* m = at<Message>(a[1]);
        // The owner's id is logged with the message because all probes share this one log.
        messages.push_back({task, m->code, m->data0});
        if (on_message) on_message(task, m->code);
        return 1u;
      }));
      d->onCreate = at<void(CsmRecord*)>(phone->add_routine("probe create", [this](const uint32_t* a) {
        // The words a create handler owns.
        at<CsmRecord>(a[0])->state = 0;
        at<CsmRecord>(a[0])->unk20 = 0;
        if (on_create) on_create(at<CsmRecord>(a[0])->id);
        return 0u;
      }));
      d->onClose = at<void(CsmRecord*)>(phone->add_routine("probe close", [](const uint32_t*) { return 0u; }));
      // The task record is exactly a CsmRecord with nothing behind it. The allocation test relies
      // on this when it makes allocations of sizeof(CsmRecord) fail.
      d->datasize = sizeof(CsmRecord);
      d->statesize = 1;  // one state, as the firmware takes it
      d->states = at<const int32_t>(phone->alloc_firmware(4, "state list"));
    }
  }

  // Moves a task's record to the top of the stack, as a rotation would.
  void move_to_top(uint32_t task) {
    phone->top_level([&] {
      CsmRecord* r = phone->find_task(task);
      CsmQueue* q = phone->queue();
      // This early return also guards the code below: a record that is not the top has a next
      // record, so r->next can be used without a check.
      if (q->top == r) return;
      // Unlinks the record; if it was the bottom one, its successor becomes the bottom. With A, B,
      // Q from the bottom up, moving A makes B the bottom and clears B's prev, then Q's next
      // becomes A and A the top.
      if (r->prev) r->prev->next = r->next; else q->bottom = r->next;
      r->next->prev = r->prev;
      r->prev = q->top;
      r->next = nullptr;
      // The old top is linked to the record before q->top is overwritten, since q->top is the only
      // handle on it here.
      q->top->next = r;
      q->top = r;
    });
  }

  // ---- menus
  std::vector<std::unique_ptr<MenuKit>> kits;
  MenuKit& make_menu_kit(std::vector<std::string> texts, const std::string& header = "Header") {
    // Kept behind unique_ptr because the routines capture the kit's address, which must not move
    // when the vector grows with a second menu.
    kits.push_back(std::make_unique<MenuKit>());
    MenuKit* k = kits.back().get();
    k->texts = std::move(texts);
    k->sk = phone->alloc_firmware(3 * sizeof(SoftKeyDescriptor), "soft keys");
    auto* sk = at<SoftKeyDescriptor>(k->sk);
    sk[0] = {kSoftCodeLeft, 0, text("Config")};
    sk[1] = {kSoftCodeRight, 0, text("Close")};
    // The middle key's text is a number instead of an address from text(). The phone resolves it
    // itself, and the screen test reads it back as "Select".
    sk[2] = {kSoftCodeMiddle, 0, 0x7FFFC0FB};
    k->table = phone->alloc_firmware(sizeof(SoftKeyTable), "soft-key table");
    // The table points at the same descriptors that k->sk names, so a later edit through k->sk
    // changes the open menu's soft keys.
    at<SoftKeyTable>(k->table)->keys = sk;
    at<SoftKeyTable>(k->table)->count = 0;
    k->softkeys = phone->alloc_firmware(12, "soft-key list");
    at<uint32_t>(k->softkeys)[0] = 0;
    at<uint32_t>(k->softkeys)[1] = 1;
    at<uint32_t>(k->softkeys)[2] = 2;
    k->header = phone->alloc_firmware(sizeof(HeaderDescriptor), "header");
    auto* h = at<HeaderDescriptor>(k->header);
    h->rect = {0, 24, 131, 42};
    h->text = at<const char>(text(header));
    h->word16 = 0x7FFFFFFF;
    k->desc = phone->alloc_firmware(sizeof(MenuDescriptor), "menu descriptor");
    auto* d = at<MenuDescriptor>(k->desc);
    d->word0 = 8;
    // Made by a function of its own, so that every kit has its own key routine and a test can put
    // one kit's routine into another kit's descriptor.
    d->onkey = at<int(void*, MenuKeyMessage*)>(key_routine(k));
    d->ghook = at<void(void*, int)>(phone->add_routine("ghook", [k](const uint32_t* a) {
      k->ghook_calls.push_back({a[0], a[1]});
      return 0u;
    }));
    d->softkeys = at<const uint32_t>(k->softkeys);
    d->softkey_table = at<const SoftKeyTable>(k->table);
    d->word24 = 0x10;
    d->itemhandler = at<void(void*, int)>(phone->add_routine("item handler", [this, k](const uint32_t* a) {
      int index = static_cast<int>(a[1]);
      // Logged before the item is built, so the number of entries is the number of items the phone
      // asked for, whatever the services below return.
      k->item_calls.push_back({a[0], index});
      // An index past the texts gives "?", so a kit without texts can still serve a menu of any
      // length.
      std::u16string t = cp1251_to_wide(utf8_to_cp1251(
          index < static_cast<int>(k->texts.size()) ? k->texts[index] : "?"));
      // The handler follows the order the services need: allocate an item and a wide string from
      // this menu's handle, fill the string, then attach both to the index. Both must come from
      // the same menu, as the misuse test shows.
      uint32_t item = fw(KORVI_SVC(fw_alloc_menu_item), {a[0]});
      // The capacity is the length of the converted text in characters, not its UTF-8 size:
      // "Первый" needs 6, though it takes 12 bytes in the source.
      uint32_t ws = fw(KORVI_SVC(fw_alloc_menu_ws), {a[0], static_cast<uint32_t>(t.size())});
      phone->wide().set(ws, t);
      fw(KORVI_SVC(fw_set_menu_item_text), {a[0], item, ws, a[1]});
      return 0u;
    }));
    return *k;
  }
  uint32_t key_routine(MenuKit* k) {
    return phone->add_routine("menu key handler", [this, k](const uint32_t* a) {
      const MenuKeyMessage* m = at<MenuKeyMessage>(a[1]);
      k->key_calls.push_back({a[0], m->keys, m->message->code, m->message->subcode});
      if (k->on_key) k->on_key(a[0]);
      // The result is read only now, after on_key. The cast turns -1 into 0xFFFFFFFF, the same
      // bits the phone reads back as a signed int.
      return static_cast<uint32_t>(k->result);
    });
  }
  uint32_t open_menu(MenuKit& k, int start, int count) {
    // The fifth and sixth arguments are the start item and the item count. The last one is
    // reserved and has to be 0; a 1 there is a fault.
    return svc(KORVI_SVC(fw_create_menu),
               {0, 0, k.desc, k.header, static_cast<uint32_t>(start), static_cast<uint32_t>(count), 0, 0});
  }

  // ---- GUI-record windows
  std::vector<std::unique_ptr<GuiKit>> gui_kits;
  GuiKit& make_gui_kit() {
    gui_kits.push_back(std::make_unique<GuiKit>());
    GuiKit* k = gui_kits.back().get();
    k->canvas = phone->alloc_firmware(sizeof(Rect), "canvas");
    k->methods = phone->alloc_firmware(kGuiMethodSlots * 4, "methods");
    uint32_t* slots = at<uint32_t>(k->methods);
    for (unsigned s = 0; s < kGuiMethodSlots; ++s) {
      if (s == 6 || s == 10) continue;  // null, as in the image's table
      const GuiMethod m = static_cast<GuiMethod>(s);
      slots[s] = phone->add_routine("slot " + std::to_string(s), [this, k, m](const uint32_t* a) -> uint32_t {
        k->calls.push_back({m, a[0], a[1]});
        if (k->act) k->act(m, a[0]);
        // The free routine arrives as the second argument and is run on the record, so after this
        // call the record's address is dead. That is why the log keeps the address and never reads
        // through it.
        if (m == Destroy) return phone->invoke(a[1], a[0]);  // frees the record through the routine given
        return m == Key ? k->key_result : 0u;
      });
    }
    return *k;
  }
  // A record as the image makes it: a heap block with the free routine.
  uint32_t gui_record(GuiKit& k) {
    // Uses fw(), so it has to be called inside a handler or a top-level action. The record then
    // belongs to the window made from it and is freed by Destroy.
    uint32_t r = fw(KORVI_SVC(fw_malloc), {sizeof(GuiRecord)});
    // Clears the whole block first, so that fields not set below hold zero instead of whatever the
    // heap returned.
    std::memset(at<void>(r), 0, sizeof(GuiRecord));
    auto* g = at<GuiRecord>(r);
    g->canvas = at<const Rect>(k.canvas);
    g->methods = at<const void* const>(k.methods);
    // The service returns the address of the free routine, not a freed block. The slot test later
    // compares this same address with what Destroy receives.
    g->free_fn = at<void>(fw(KORVI_SVC(fw_mfree_address)));
    g->word48 = 2;
    return r;
  }
};

// Ids are given out in order: the idle window has 1, "Browser" gets 2 and "Плеер" gets 3. Only the
// newest, 3, is on top, and ids that name no window simply answer 0.
TEST_P(PhoneGui, IdleWindowAtBootThenAppWindowsNumberedFromTwo) {
  EXPECT_EQ(gui().front(), Phone::kIdleWindowId);
  EXPECT_EQ(gui().window(1)->owner, phone->idle_id());
  EXPECT_EQ(gui().screen().kind, WindowKind::Idle);

  uint32_t a = phone->open_app("Browser");
  uint32_t b = phone->open_app("Плеер");
  Screen s = gui().screen();
  EXPECT_EQ(s.kind, WindowKind::App);
  EXPECT_EQ(s.window, 3u);
  EXPECT_EQ(s.owner, b);
  EXPECT_EQ(s.header, "Плеер");
  EXPECT_EQ(gui().window(2)->owner, a);
  EXPECT_EQ(svc(KORVI_SVC(fw_is_gui_on_top), {3}), 1u);
  EXPECT_EQ(svc(KORVI_SVC(fw_is_gui_on_top), {2}), 0u);
  EXPECT_EQ(svc(KORVI_SVC(fw_is_gui_on_top), {1}), 0u);
  EXPECT_EQ(svc(KORVI_SVC(fw_is_gui_on_top), {0}), 0u);
  EXPECT_EQ(svc(KORVI_SVC(fw_is_gui_on_top), {77}), 0u);  // asking about a window that is gone is no fault
}

// callhide_gui_id changes inside the idle task's own handler, at its next
// message: the call window opens (the idle task's newest window) or closes.
TEST_P(PhoneGui, TheIdleTasksCallWindowComesAndGoesWithItsNextMessage) {
  // The content of the message does not matter, only that the idle task's handler runs; settling
  // makes sure that it has.
  auto message_idle = [&] {
    phone->send_message(phone->idle_id(), 0x1234);
    phone->settle();
  };
  IdleCsmRecord* idle = phone->idle();
  phone->set_callhide(Phone::CallHide::Window);
  EXPECT_EQ(phone->idle_call_window(), 0u) << "nothing before the idle task's next message";
  EXPECT_EQ(idle->callhide_gui_id, Phone::kIdleWindowId);
  message_idle();
  const uint32_t call = phone->idle_call_window();
  ASSERT_NE(call, 0u);
  EXPECT_EQ(idle->callhide_gui_id, call);
  EXPECT_EQ(idle->keyhook_gui_id, Phone::kIdleWindowId);
  EXPECT_EQ(gui().window(call)->owner, phone->idle_id());
  EXPECT_EQ(gui().front(), call);
  EXPECT_EQ(gui().screen().kind, WindowKind::Idle);
  EXPECT_EQ(gui().screen().body, "Idle screen\n(call window)");
  // Covered like any window, and in front again when its task is.
  uint32_t a = phone->open_app("A");
  EXPECT_EQ(gui().front(), gui().top_window(a));
  // Closing the application's only window also ends the application, which uncovers the call
  // window again.
  svc(KORVI_SVC(fw_close_gui), {gui().top_window(a), 1});
  phone->settle();
  EXPECT_EQ(gui().front(), call);
  // Only the phone closes it.
  svc(KORVI_SVC(fw_close_gui), {call, 1});
  EXPECT_TRUE(has_fault("closing the idle screen's window"));
  take_faults();
  EXPECT_NE(gui().window(call), nullptr);
  // A second `window` keeps the same one.
  phone->set_callhide(Phone::CallHide::Window);
  // Asking for the window again must not open a second one, so the id has to be the one from
  // before.
  message_idle();
  EXPECT_EQ(phone->idle_call_window(), call);

  // Both ways back close the call window and differ in what the field then holds: 0 for None, the
  // idle window's id for Idle. The window is opened afresh at the start of each pass, unless it is
  // open already.
  for (Phone::CallHide back : {Phone::CallHide::None, Phone::CallHide::Idle}) {
    phone->set_callhide(Phone::CallHide::Window);
    message_idle();
    const uint32_t w = phone->idle_call_window();
    // Forgets the message that opened the window, so the comparison below sees just the one that
    // closes it and the window-closed message it causes.
    phone->idle_messages.clear();
    phone->set_callhide(back);
    message_idle();
    EXPECT_EQ(idle->callhide_gui_id, back == Phone::CallHide::None ? 0u : Phone::kIdleWindowId);
    EXPECT_EQ(phone->idle_call_window(), 0u);
    EXPECT_EQ(gui().window(w), nullptr);
    EXPECT_EQ(gui().front(), Phone::kIdleWindowId);
    // The idle task is told of its window's closing, as of any.
    EXPECT_EQ(phone->idle_messages, (std::vector<std::pair<uint32_t, uint32_t>>{{0x1234, 0}, {kMsgGuiClosed, w}}));
  }
  EXPECT_TRUE(take_faults().empty());
}

// From the bottom up the tasks start as A, B, Q, and Q has no window. Moving A gives B, Q, A with
// A in front; moving Q gives B, A, Q, still A; moving B gives A, Q, B with B in front. After the
// menu opens and A moves up again, closing A's window ends A and leaves B's menu in front.
TEST_P(PhoneGui, FrontWindowIsTheNewestWindowOfTheHighestTaskThatHasOne) {
  uint32_t a = phone->open_app("A");
  on_create = [&](uint32_t task) { gui().open_phone_window(task, PhoneView{"B", {}, "", "", "", nullptr}); };
  uint32_t b = open_probe();
  // Without this reset the next probe would open a window too and could not serve as the
  // windowless task on top.
  on_create = nullptr;
  uint32_t a_win = gui().top_window(a), b_win = gui().top_window(b);
  uint32_t q = open_probe();  // a task with no window, topmost
  EXPECT_EQ(phone->queue()->top->id, q);
  EXPECT_EQ(gui().front(), b_win);

  struct Step {
    const char* what;
    std::function<void()> act;
    // A function and not a value, because the menu's id is known only after the step that opens it
    // has run.
    std::function<uint32_t()> front;
  };
  uint32_t menu = 0;
  MenuKit& k = make_menu_kit({"x"});
  const Step steps[] = {
      {"A moved to the top", [&] { move_to_top(a); }, [&] { return a_win; }},
      {"the windowless task moved to the top again", [&] { move_to_top(q); }, [&] { return a_win; }},
      {"B moved above A", [&] { move_to_top(b); }, [&] { return b_win; }},
      {"a menu opened by B's message handler", [&] {
         on_message = [&](uint32_t task, uint32_t) {
           if (task == b) menu = fw(KORVI_SVC(fw_create_menu), {0, 0, k.desc, k.header, 0, 1, 0, 0});
         };
         phone->top_level([&] { phone->deliver_message(b, 0x1234, 0, 0); });
         on_message = nullptr;
       }, [&] { return menu; }},
      {"A moved to the top over B and its menu", [&] { move_to_top(a); }, [&] { return a_win; }},
      {"A's only window closed", [&] { svc(KORVI_SVC(fw_close_gui), {a_win, 1}); }, [&] { return menu; }},
  };
  for (const Step& s : steps) {
    s.act();
    phone->settle();
    EXPECT_EQ(gui().front(), s.front()) << s.what;
    // Asks about every open window after each step, so exactly one may answer 1. Checking front()
    // alone would miss a service that disagrees with it.
    for (const Window* w : gui().windows())
      EXPECT_EQ(svc(KORVI_SVC(fw_is_gui_on_top), {w->id}), w->id == s.front() ? 1u : 0u)
          << s.what << ", window " << w->id;
  }
  EXPECT_EQ(gui().window(menu)->owner, b);  // the running task's, not the topmost task's
  EXPECT_FALSE(phone->is_live(a));          // an application whose last window closed ends
}

TEST_P(PhoneGui, ClosedWindowSendsItsOwnerTheMessageAfterTheAction) {
  MenuKit& k = make_menu_kit({"one"});
  uint32_t menu = 0;
  on_create = [&](uint32_t) { menu = fw(KORVI_SVC(fw_create_menu), {0, 0, k.desc, k.header, 0, 1, 0, 0}); };
  uint32_t p = open_probe();
  on_create = nullptr;
  phone->open_app("Cover");  // the owner need not be in front
  EXPECT_EQ(gui().window(menu)->owner, p);

  // Starts as true, so the check below also fails if the action never gets as far as setting it.
  bool sent_inside = true;
  phone->top_level([&] {
    fw(KORVI_SVC(fw_close_gui), {menu, 1});
    sent_inside = !messages.empty();
  });
  EXPECT_FALSE(sent_inside) << "the message is queued, not delivered inside the action";
  EXPECT_EQ(gui().window(menu), nullptr);
  phone->settle();
  EXPECT_EQ(messages, (std::vector<TaskMessage>{{p, kMsgGuiClosed, menu}}));

  // Closing it again is a fault: the window no longer exists.
  svc(KORVI_SVC(fw_close_gui), {menu, 1});
  EXPECT_TRUE(has_fault("does not exist"));
  take_faults();
}

TEST_P(PhoneGui, ClosingTaskTakesItsWindowsWithoutMessagesAndFreesMenus) {
  MenuKit& k = make_menu_kit({"one", "two"});
  GuiKit& g = make_gui_kit();
  // Built now so that its block is part of the count on the next line; open_probe() would
  // otherwise allocate it later and the final count could not match.
  make_probe_descriptor();
  size_t with_kit = firmware_blocks();
  uint32_t menu = 0, win = 0, record = 0;
  on_create = [&](uint32_t) {
    menu = fw(KORVI_SVC(fw_create_menu), {0, 0, k.desc, k.header, 0, 2, 0, 0});
    record = gui_record(g);
    win = fw(KORVI_SVC(fw_create_gui), {record});
  };
  uint32_t p = open_probe();
  on_create = nullptr;
  ASSERT_NE(gui().window(menu), nullptr);
  ASSERT_NE(gui().window(win), nullptr);
  phone->top_level([&] { phone->close_task(p); });
  // Checked before settling, since settling would deliver a queued message and hide it. The
  // closing task is itself the owner, so there is no one left to tell.
  EXPECT_EQ(phone->pending(), 0u) << "no window-closed message is queued";
  phone->settle();
  EXPECT_EQ(gui().window(menu), nullptr);
  EXPECT_EQ(gui().window(win), nullptr);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(gui().front(), Phone::kIdleWindowId);
  // The GUI window was still destroyed: Destroy freed its record.
  EXPECT_EQ(g.called().back(), Destroy);
  EXPECT_EQ(phone->arena().block(record), nullptr);
  // The items and wide strings the menu allocated are gone as well, although no service closed the
  // menu itself.
  EXPECT_EQ(firmware_blocks(), with_kit);
}

TEST_P(PhoneGui, MenuShowsItemsHeaderSoftKeysAndSelection) {
  MenuKit& k = make_menu_kit({"Первый", "Second", "Third"}, "Закладки...");
  // Start item 1 of 3, so the second entry must be the selected one. The first window after boot
  // gets id 2, as the idle window has 1.
  uint32_t id = open_menu(k, 1, 3);
  EXPECT_EQ(id, 2u);
  const Window* w = gui().window(id);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(k.item_calls.size(), 3u);
  // Opening the menu asks once for each item, in index order, and passes the menu's handle. The
  // handle is a different number from the window id, and the two cannot stand in for each other.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(k.item_calls[i].handle, w->handle);
    EXPECT_EQ(k.item_calls[i].index, i);
  }
  EXPECT_NE(w->handle, 0u);
  EXPECT_NE(w->handle, id);
  Screen s = gui().screen();
  EXPECT_EQ(s.kind, WindowKind::Menu);
  EXPECT_EQ(s.window, id);
  EXPECT_EQ(s.header, "Закладки...");
  EXPECT_EQ(s.items, (std::vector<std::string>{"Первый", "Second", "Third"}));
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(s.left, "Config");
  EXPECT_EQ(s.right, "Close");
  EXPECT_EQ(s.middle, "Select");
  EXPECT_EQ(svc(KORVI_SVC(fw_get_cur_menu_item), {w->handle}), 1u);

  // The global hook hears of the creation and of the closing.
  uint32_t handle = w->handle;
  EXPECT_EQ(k.ghook_calls, (std::vector<std::pair<uint32_t, uint32_t>>{{handle, kMenuCreated}}));
  svc(KORVI_SVC(fw_close_gui), {id, 1});
  EXPECT_EQ(k.ghook_calls,
            (std::vector<std::pair<uint32_t, uint32_t>>{{handle, kMenuCreated}, {handle, kMenuClosing}}));
}

TEST_P(PhoneGui, MenuStartItemIsClampedIntoTheItemCount) {
  struct Case {
    int start, count, selected;
    // The item handler runs for every item, even for nine, not just for those around the
    // selection.
    size_t drawn;
  } cases[] = {{0, 9, 0, 9}, {1, 2, 1, 2}, {1, 1, 0, 1}, {0, 0, 0, 0}, {1, 0, 0, 0}};
  for (const Case& c : cases) {
    MenuKit& k = make_menu_kit({});
    uint32_t id = open_menu(k, c.start, c.count);
    ASSERT_NE(gui().window(id), nullptr);
    EXPECT_EQ(gui().window(id)->selected, c.selected) << c.start << " of " << c.count;
    EXPECT_EQ(k.item_calls.size(), c.drawn) << c.start << " of " << c.count;
    svc(KORVI_SVC(fw_close_gui), {id, 1});
  }
}

TEST_P(PhoneGui, MenuRecordsAreReadWhileTheMenuIsOpen) {
  MenuKit& k = make_menu_kit({"a", "b"});
  uint32_t id = open_menu(k, 0, 2);
  // The image changes its records; the phone shows and calls what they hold now.
  at<HeaderDescriptor>(k.header)->text = at<const char>(text("Korvi2.0: 2 dialogs"));
  at<SoftKeyDescriptor>(k.sk)[0].text = text("Idle");
  at<SoftKeyDescriptor>(k.sk)[1].code = 0x55;
  MenuKit& other = make_menu_kit({});
  // The open menu keeps its window, but its keys now go to the other kit's routine, so that kit's
  // log and result count from here on.
  at<MenuDescriptor>(k.desc)->onkey = at<MenuDescriptor>(other.desc)->onkey;
  k.texts = {"c", "d"};
  // The items are drawn content, so the new texts need a redraw before they show; the key below
  // needs none to find the new routine.
  phone->top_level([&] { gui().invalidate(id); });
  Screen s = gui().screen();
  EXPECT_EQ(s.header, "Korvi2.0: 2 dialogs");
  EXPECT_EQ(s.left, "Idle");
  EXPECT_EQ(s.items, (std::vector<std::string>{"c", "d"}));
  // -1 keeps the menu open, so the changed code 0x55 can be read from a call that was not followed
  // by any handling of the phone's own.
  other.result = -1;
  phone->keypad().key(kKeyRightSoft, kKeyDown);
  EXPECT_TRUE(k.key_calls.empty());
  ASSERT_EQ(other.key_calls.size(), 1u);
  EXPECT_EQ(other.key_calls[0].keys, 0x55);
}

TEST_P(PhoneGui, MenuKeysReachTheKeyHandlerThenThePhonesOwnHandling) {
  struct Case {
    const char* what;
    uint32_t key, msg;
    int result;
    // Soft keys and Enter arrive as the descriptors' codes and other keys as they are: digit 5 is
    // reported as 0x35, the red key as kKeyRed.
    int16_t keys;   // reported to the key handler
    bool open;      // menu still open afterwards
    // Every case starts at item 0 of 3, so down gives 1 and up wraps to 2. Only a key-down that
    // the handler left with 0 moves the selection.
    int selected;   // from 0 of 3 items
    const char* fault;
  } cases[] = {
      {"left soft key, handled", kKeyLeftSoft, kKeyDown, 1, kSoftCodeLeft, false, 0, nullptr},
      {"right soft key, kept", kKeyRightSoft, kKeyDown, -1, kSoftCodeRight, true, 0, nullptr},
      {"Enter, kept", kKeyEnter, kKeyDown, -1, kSoftCodeMiddle, true, 0, nullptr},
      {"Enter long press, left", kKeyEnter, kKeyLong, 0, kSoftCodeMiddle, true, 0, nullptr},
      {"digit, left", kKeyDigit0 + 5, kKeyDown, 0, 0x35, true, 0, nullptr},
      {"red key, left", kKeyRed, kKeyDown, 0, kKeyRed, true, 0, nullptr},
      {"down, left", kKeyNavDown, kKeyDown, 0, kKeyNavDown, true, 1, nullptr},
      {"up from the first wraps", kKeyNavUp, kKeyDown, 0, kKeyNavUp, true, 2, nullptr},
      {"down key-up moves nothing", kKeyNavDown, kKeyUp, 0, kKeyNavDown, true, 0, nullptr},
      {"down handled moves nothing", kKeyNavDown, kKeyDown, -1, kKeyNavDown, true, 0, nullptr},
      {"right soft key, left: closes", kKeyRightSoft, kKeyDown, 0, kSoftCodeRight, false, 0, nullptr},
      {"right soft key-up, left: stays", kKeyRightSoft, kKeyUp, 0, kSoftCodeRight, true, 0, nullptr},
      {"left soft key, left: stays", kKeyLeftSoft, kKeyDown, 0, kSoftCodeLeft, true, 0, nullptr},
      {"result 7", kKeyEnter, kKeyDown, 7, kSoftCodeMiddle, true, 0, "returned 7"},
  };
  for (const Case& c : cases) {
    MenuKit& k = make_menu_kit({"a", "b", "c"});
    uint32_t id = open_menu(k, 0, 3);
    uint32_t handle = gui().window(id)->handle;
    k.result = c.result;
    // Sends a single event. press() would add a key-up, and the handler would be called twice.
    phone->keypad().key(c.key, c.msg);
    ASSERT_EQ(k.key_calls.size(), 1u) << c.what;
    EXPECT_EQ(k.key_calls[0].handle, handle) << c.what;
    EXPECT_EQ(k.key_calls[0].keys, c.keys) << c.what;
    EXPECT_EQ(k.key_calls[0].code, c.msg) << c.what;
    EXPECT_EQ(k.key_calls[0].subcode, c.key) << c.what;
    EXPECT_EQ(gui().window(id) != nullptr, c.open) << c.what;
    // A closed menu has no window record to look into, so the selection is compared only if the
    // menu should still be open.
    if (c.open) {
      EXPECT_EQ(gui().window(id)->selected, c.selected) << c.what;
      EXPECT_EQ(gui().screen().selected, c.selected) << c.what;
    }
    // When no fault is expected, a control character stands in as the text to look for. It is not
    // found, so both sides of the comparison are false.
    EXPECT_EQ(has_fault(c.fault ? c.fault : "\x01"), c.fault != nullptr) << c.what;
    take_faults();
    // Each case needs its menu in front, and one left over from an earlier case would keep piling
    // up beneath it.
    if (c.open) svc(KORVI_SVC(fw_close_gui), {id, 1});
  }
  // Down from the last item wraps to the first.
  MenuKit& k = make_menu_kit({"a", "b"});
  uint32_t id = open_menu(k, 1, 2);
  phone->keypad().key(kKeyNavDown, kKeyDown);
  EXPECT_EQ(gui().window(id)->selected, 0);
}

TEST_P(PhoneGui, MenuClosedByItsOwnKeyHandlerStaysUsableUntilTheHandlerReturns) {
  MenuKit& k = make_menu_kit({"a", "b"});
  uint32_t id = open_menu(k, 1, 2);
  // Starts at a value no item has, so the final check also proves that the key handler ran.
  uint32_t selected = 99;
  k.result = 1;  // closes, and the phone must not close it twice
  k.on_key = [&](uint32_t handle) {
    fw(KORVI_SVC(fw_close_gui), {id, 1});
    // The window stops being on top as soon as it is closed, but its handle still answers below:
    // the menu's data has to outlast the handler that is running on it.
    EXPECT_EQ(fw(KORVI_SVC(fw_is_gui_on_top), {id}), 0u);
    selected = fw(KORVI_SVC(fw_get_cur_menu_item), {handle});
  };
  phone->keypad().key(kKeyEnter, kKeyDown);
  phone->settle();
  EXPECT_EQ(selected, 1u);
  EXPECT_EQ(gui().window(id), nullptr);
}

TEST_P(PhoneGui, WindowMadeInsideAWindowsHandlerBelongsToThatWindowsOwner) {
  MenuKit& list = make_menu_kit({"a", "b"});
  MenuKit& bookmarks = make_menu_kit({"1", "2", "3"});
  uint32_t menu = 0, inner = 0;
  on_create = [&](uint32_t) { menu = fw(KORVI_SVC(fw_create_menu), {0, 0, list.desc, list.header, 1, 2, 0, 0}); };
  uint32_t p = open_probe();
  on_create = nullptr;
  // Without the rule under test, the inner menu could wrongly go to q, the topmost task. It must
  // go to p, whose window is handling the key.
  uint32_t q = open_probe();  // topmost, without a window of its own
  EXPECT_EQ(gui().front(), menu);
  // As the task-list menu opens the bookmark menu from its key handler.
  list.on_key = [&](uint32_t) {
    // The handler sees every key event that reaches this menu, so it opens the inner menu for one
    // key-down only. The call just logged tells which event this is.
    const MenuKit::KeyCall& k = list.key_calls.back();
    if (k.code == kKeyDown && k.subcode == kKeyDigit0)
      inner = fw(KORVI_SVC(fw_create_menu), {0, 0, bookmarks.desc, bookmarks.header, 0, 3, 0, 0});
  };
  // Keeps the list menu open under the new one, where the phone might otherwise act on the digit
  // as well.
  list.result = -1;
  phone->keypad().key(kKeyDigit0, kKeyDown);
  ASSERT_NE(gui().window(inner), nullptr);
  EXPECT_EQ(gui().window(inner)->owner, p);
  EXPECT_NE(gui().window(inner)->owner, q);
  EXPECT_EQ(gui().front(), inner);
  EXPECT_EQ(gui().screen().items, (std::vector<std::string>{"1", "2", "3"}));
  // Its closing leaves the menu beneath in front, unchanged.
  phone->keypad().press(kKeyRightSoft);
  EXPECT_EQ(gui().window(inner), nullptr);
  EXPECT_EQ(gui().front(), menu);
  // The list was opened at item 1 and must still stand there: the keys sent to the inner menu may
  // not reach its selection.
  EXPECT_EQ(gui().screen().selected, 1);
  EXPECT_EQ(messages, (std::vector<TaskMessage>{{p, kMsgGuiClosed, inner}}));
}

TEST_P(PhoneGui, MenuItemsAndStringsAreFreedWithTheMenu) {
  MenuKit& k = make_menu_kit({"one", "two", "three"});
  // Taken after the kit has been built, so only what an open menu adds is counted in the loop.
  size_t before = firmware_blocks();
  for (int cycle = 0; cycle < 3; ++cycle) {
    uint32_t id = open_menu(k, 0, 3);
    size_t open = firmware_blocks();
    // Redraws give each index a new item and text: the old ones are freed.
    for (int i = 0; i < 3; ++i) phone->top_level([&] { gui().invalidate(id); });
    // Three redraws make nine new items and texts. The count stays level only if each replaced
    // pair is freed as its index gets a new one.
    EXPECT_EQ(firmware_blocks(), open) << "cycle " << cycle;
    // An item allocated and never shown stays the menu's until it closes.
    phone->top_level([&] { fw(KORVI_SVC(fw_alloc_menu_item), {gui().window(id)->handle}); });
    EXPECT_EQ(firmware_blocks(), open + 1);
    // Keeps the address of a shown text from the open menu, so that the string can be used on
    // purpose after it has been freed.
    uint32_t ws = gui().window(id)->shown_text[0];
    svc(KORVI_SVC(fw_close_gui), {id, 1});
    phone->settle();
    EXPECT_EQ(firmware_blocks(), before) << "cycle " << cycle;
    // The menu's wide strings are gone with it.
    uint32_t copy = svc(KORVI_SVC(fw_alloc_ws), {8});
    // The copy's destination is a live string of its own, so the fault can only be about the
    // source, and its text must name the kind of record that was freed.
    svc(KORVI_SVC(fw_wstrcpy), {copy, ws});
    EXPECT_TRUE(has_fault("src at " + hex(ws) + " lies in a freed firmware record (menu wide string"))
        << "cycle " << cycle << ": " << ::testing::PrintToString(phone->faults());
    take_faults();
    svc(KORVI_SVC(fw_free_ws), {copy});
  }
  // Three cycles, each with one draw at opening and three redraws of 3 items: 3 * 4 * 3 = 36 calls
  // at the least. It shows that the redraws above really rebuilt the items.
  EXPECT_GE(k.item_calls.size(), 36u);
}

// The records of new tasks and windows, menu items and menu texts come from
// the one allocation point, so `fail malloc N` reaches them as it reaches
// fw_malloc; `fail malloc-size` reaches a task record by its size in bytes.
TEST_P(PhoneGui, TaskWindowAndMenuAllocationsCanBeMadeToFail) {
  MenuKit& k = make_menu_kit({"a"});
  // This menu stays open throughout, because two of the cases allocate from its handle.
  const uint32_t handle = gui().window(open_menu(k, 0, 1))->handle;
  GuiKit& g = make_gui_kit();
  uint32_t record = 0;
  phone->top_level([&] { record = gui_record(g); });
  make_probe_descriptor();
  const uint32_t initial_data = phone->alloc_firmware(sizeof(CsmRecord), "initial data");
  struct Case {
    const char* what;
    std::function<uint32_t()> make;
  } cases[] = {
      {"fw_alloc_menu_item", [&] { return svc(KORVI_SVC(fw_alloc_menu_item), {handle}); }},
      {"fw_alloc_menu_ws", [&] { return svc(KORVI_SVC(fw_alloc_menu_ws), {handle, 4}); }},
      {"fw_create_menu", [&] { return open_menu(k, 0, 1); }},
      {"fw_create_gui", [&] { return svc(KORVI_SVC(fw_create_gui), {record}); }},
      {"fw_create_csm", [&] { return svc(KORVI_SVC(fw_create_csm), {probe_desc, initial_data, 0}); }},
  };
  // Each case runs twice, first with the next allocation failing and then without. The second run
  // shows that the first one left nothing behind that gets in the way, such as a GUI record
  // already marked as in use.
  for (const Case& c : cases) {
    const size_t windows = gui().windows().size(), tasks = phone->stack().size();
    const uint64_t count = phone->malloc_count();
    phone->fail_malloc_nth(1);
    EXPECT_EQ(c.make(), 0u) << c.what;
    phone->fail_malloc_nth(0);
    // The failed attempt counts as an allocation. One more and no other means that the service
    // stopped at once and that the redraw after it allocated nothing.
    EXPECT_EQ(phone->malloc_count(), count + 1) << c.what;
    EXPECT_EQ(gui().windows().size(), windows) << c.what;
    EXPECT_EQ(phone->stack().size(), tasks) << c.what;
    EXPECT_NE(c.make(), 0u) << c.what << " without the failure";
  }
  // Here the size decides and not the turn: a task record has exactly this size and fails, while a
  // menu opened under the same setting still succeeds.
  phone->fail_malloc_size(sizeof(CsmRecord));
  EXPECT_EQ(svc(KORVI_SVC(fw_create_csm), {probe_desc, initial_data, 0}), 0u);
  EXPECT_NE(open_menu(k, 0, 1), 0u) << "a window record has no size the image names";
  phone->fail_malloc_size(0);
  // Running out of memory is a normal result reported by a 0, not a misuse, so it must not add a
  // fault.
  EXPECT_TRUE(phone->faults().empty());
}

TEST_P(PhoneGui, MisusesOfWindowsAndMenusAreFaults) {
  MenuKit& a = make_menu_kit({"a", "b", "c"});
  MenuKit& b = make_menu_kit({"x"});
  uint32_t ma = open_menu(a, 0, 3), mb = open_menu(b, 0, 1);
  uint32_t ha = gui().window(ma)->handle, hb = gui().window(mb)->handle;
  uint32_t item_b = svc(KORVI_SVC(fw_alloc_menu_item), {hb}), ws_b = svc(KORVI_SVC(fw_alloc_menu_ws), {hb, 4});
  // Each menu gets an item and a string, so that one can be offered to the other: the blocks are
  // live and valid and only the owner is wrong.
  uint32_t item_a = svc(KORVI_SVC(fw_alloc_menu_item), {ha}), ws_a = svc(KORVI_SVC(fw_alloc_menu_ws), {ha, 4});
  GuiKit& g = make_gui_kit();
  uint32_t shown = 0;
  phone->top_level([&] { shown = fw(KORVI_SVC(fw_create_gui), {gui_record(g)}); });
  // From here on the variable holds the record's address instead of the window id, for the case
  // that offers the same record a second time.
  shown = gui().window(shown)->record;
  // Drops the calls made while the window opened, so the check at the end sees only calls caused
  // by a misuse.
  g.calls.clear();

  struct Case {
    const char* what;
    std::function<void()> misuse;
    const char* fault;
  } cases[] = {
      {"close of an unknown id", [&] { svc(KORVI_SVC(fw_close_gui), {99, 1}); }, "does not exist"},
      {"close with flag 0", [&] { svc(KORVI_SVC(fw_close_gui), {ma, 0}); },
       "fw_close_gui: this phone does not know flag 0 (flag is always 1)"},
      {"close of the idle window", [&] { svc(KORVI_SVC(fw_close_gui), {1, 1}); }, "idle screen's window"},
      {"close current outside a draw", [&] { svc(KORVI_SVC(fw_close_current_gui), {1}); }, "no window is being drawn"},
      {"close current with flag 2", [&] { svc(KORVI_SVC(fw_close_current_gui), {2}); },
       "fw_close_current_gui: this phone does not know flag 2 (flag is always 1)"},
      {"text for index = count", [&] { svc(KORVI_SVC(fw_set_menu_item_text), {ha, item_a, ws_a, 3}); },
       "item 3 of a menu of 3"},
      {"text for index -1", [&] { svc(KORVI_SVC(fw_set_menu_item_text), {ha, item_a, ws_a, 0xFFFFFFFF}); },
       "item -1 of a menu of 3"},
      {"item of another menu", [&] { svc(KORVI_SVC(fw_set_menu_item_text), {ha, item_b, ws_a, 0}); },
       "no item of this menu"},
      {"text of another menu", [&] { svc(KORVI_SVC(fw_set_menu_item_text), {ha, item_a, ws_b, 0}); },
       "no wide string of this menu"},
      {"unknown handle", [&] { svc(KORVI_SVC(fw_get_cur_menu_item), {ha + 4}); }, "no handle of an open menu"},
      {"a window id as handle", [&] { svc(KORVI_SVC(fw_alloc_menu_item), {ma}); }, "no handle of an open menu"},
      {"null menu descriptor", [&] { svc(KORVI_SVC(fw_create_menu), {0, 0, 0, a.header, 0, 1, 0, 0}); },
       "menu is a null pointer"},
      {"null header", [&] { svc(KORVI_SVC(fw_create_menu), {0, 0, a.desc, 0, 0, 1, 0, 0}); },
       "header is a null pointer"},
      {"reserved argument", [&] { svc(KORVI_SVC(fw_create_menu), {0, 0, a.desc, a.header, 0, 1, 0, 1}); },
       "fw_create_menu: this phone does not know zero7 1 (zero7 is always 0)"},
      {"start beyond the second item", [&] { svc(KORVI_SVC(fw_create_menu), {0, 0, a.desc, a.header, 2, 3, 0, 0}); },
       "fw_create_menu with start item 2 of 3"},
      {"negative count", [&] { svc(KORVI_SVC(fw_create_menu), {0, 0, a.desc, a.header, 0, 0xFFFFFFFF, 0, 0}); },
       "of -1"},
      {"negative capacity", [&] { svc(KORVI_SVC(fw_alloc_menu_ws), {ha, 0xFFFFFFFF}); }, "capacity -1"},
      {"null GUI record", [&] { svc(KORVI_SVC(fw_create_gui), {0}); }, "gui is a null pointer"},
      {"GUI record without a draw method", [&] {
         uint32_t r = phone->alloc_firmware(sizeof(GuiRecord), "record");
         uint32_t m = phone->alloc_firmware(kGuiMethodSlots * 4, "methods");
         // Only slot 7 is filled, so the draw slot stays null and the fault has to name it. The
         // canvas is set below so that it is not the thing missing.
         at<uint32_t>(m)[7] = at<uint32_t>(g.methods)[7];
         at<GuiRecord>(r)->canvas = at<const Rect>(g.canvas);
         at<GuiRecord>(r)->methods = at<const void* const>(m);
         svc(KORVI_SVC(fw_create_gui), {r});
       }, "draw method (slot 0)"},
      {"GUI record that already makes a window", [&] { svc(KORVI_SVC(fw_create_gui), {shown}); },
       "already makes window"},
      {"GUI record without methods", [&] {
         // Has a canvas but leaves methods at null, which must be noticed before any slot is
         // looked up.
         uint32_t r = phone->alloc_firmware(sizeof(GuiRecord), "record");
         at<GuiRecord>(r)->canvas = at<const Rect>(g.canvas);
         svc(KORVI_SVC(fw_create_gui), {r});
       }, "no method table"},
  };
  size_t windows = gui().windows().size();
  // The faults are taken after each case; several cases expect the same text, and an old fault
  // would let a later one pass.
  for (const Case& c : cases) {
    c.misuse();
    EXPECT_TRUE(has_fault(c.fault)) << c.what << ": " << ::testing::PrintToString(phone->faults());
    take_faults();
  }
  EXPECT_EQ(gui().windows().size(), windows) << "no misuse opened or closed a window";
  // The GUI window is in front all this time, so this also shows that a refused call leads to no
  // redraw.
  EXPECT_TRUE(g.calls.empty());
}

TEST_P(PhoneGui, GuiSlotsAreCalledAtTheirMoments) {
  GuiKit& g = make_gui_kit();
  uint32_t win = 0, record = 0;
  on_create = [&](uint32_t) {
    record = gui_record(g);
    win = fw(KORVI_SVC(fw_create_gui), {record});
    // Only Create runs within the service. Focus, Layout and Draw come with the redraw that ends
    // the action, as the check after open_probe() shows.
    EXPECT_EQ(g.called(), Methods{Create}) << "Create inside fw_create_gui";
  };
  uint32_t p = open_probe();
  on_create = nullptr;
  EXPECT_EQ(gui().window(win)->owner, p);
  EXPECT_EQ(g.called(), (Methods{Create, Focus, Layout, Draw}));
  uint32_t free_routine = svc(KORVI_SVC(fw_mfree_address));
  uint32_t key_msg_code = 0, key_msg_key = 0;
  // Copies the message's fields during the call, because only then is the message sure to be
  // there; the log holds just its address.
  g.act = [&](GuiMethod method, uint32_t) {
    if (method == Key) {
      key_msg_code = at<Message>(g.calls.back().a1)->code;
      key_msg_key = at<Message>(g.calls.back().a1)->subcode;
    }
  };
  uint32_t cover = 0;
  struct Step {
    const char* what;
    std::function<void()> act;
    Methods called;
  };
  // The steps build on each other and must stay in this order: the lock is undone two steps later,
  // and the covering application opened in one step is ended by the red key in another.
  const Step steps[] = {
      {"key event: Key, then a redraw", [&] { phone->keypad().key(kKeyDigit0 + 7, kKeyLong); }, {Key, Layout, Draw}},
      {"lock while in front", [&] { phone->keypad().lock(); }, {Lock}},
      {"key while locked reaches no window", [&] { phone->keypad().key(kKeyDigit0 + 7, kKeyDown); }, {}},
      {"unlock", [&] { phone->keypad().unlock(); }, {Lock}},
      {"an application on top: unfocus", [&] { cover = phone->open_app("Cover"); }, {Unfocus}},
      {"lock while not in front", [&] { phone->keypad().lock(); phone->keypad().unlock(); }, {}},
      {"the application ends: focus and draw",
       [&] { phone->keypad().key(kKeyRed, kKeyDown); }, {Focus, Layout, Draw}},
      {"invalidated: draw", [&] { phone->top_level([&] { gui().invalidate(win); }); }, {Layout, Draw}},
      {"closed: unfocus, close, destroy", [&] { svc(KORVI_SVC(fw_close_gui), {win, 1}); }, {Unfocus, Close, Destroy}},
  };
  for (const Step& s : steps) {
    // Cleared before each step and not after it, so that the last step's calls are still there for
    // the checks behind the loop.
    g.calls.clear();
    s.act();
    phone->settle();
    EXPECT_EQ(g.called(), s.called) << s.what;
    // Picks out the key step by its expected calls; no other step has this list, so calls[0] is
    // the Key call here.
    if (s.called == Methods{Key, Layout, Draw}) {
      EXPECT_EQ(g.calls[0].a0, record);
      EXPECT_EQ(key_msg_code, kKeyLong);
      EXPECT_EQ(key_msg_key, kKeyDigit0 + 7);
    }
  }
  EXPECT_FALSE(phone->is_live(cover));
  for (const GuiKit::Call& c : g.calls) EXPECT_EQ(c.a0, record);
  ASSERT_EQ(g.calls.back().method, Destroy);
  EXPECT_EQ(g.calls.back().a1, free_routine);
  EXPECT_EQ(phone->arena().block(record), nullptr) << "Destroy freed the record";
  EXPECT_EQ(messages, (std::vector<TaskMessage>{{p, kMsgGuiClosed, win}}));
}

TEST_P(PhoneGui, GuiKeyMethodResultClosesTheWindow) {
  GuiKit& g = make_gui_kit();
  uint32_t win = 0;
  phone->top_level([&] { win = fw(KORVI_SVC(fw_create_gui), {gui_record(g)}); });
  g.key_result = 1;
  g.calls.clear();
  phone->keypad().key(kKeyEnter, kKeyDown);
  // No Layout or Draw follows the Key call, since the window is already gone when the action
  // reaches its redraw.
  EXPECT_EQ(g.called(), (Methods{Key, Unfocus, Close, Destroy}));
  EXPECT_EQ(gui().window(win), nullptr);
}

TEST_P(PhoneGui, WindowClosingItselfInItsDrawLeadsToOneDrawOfTheNextFront) {
  GuiKit& lower = make_gui_kit();
  GuiKit& upper = make_gui_kit();
  MenuKit& m = make_menu_kit({"a"});
  auto close_in_draw = [&](GuiMethod method, uint32_t) {
    if (method == Draw) fw(KORVI_SVC(fw_close_current_gui), {1});
  };
  uint32_t menu = open_menu(m, 0, 1);
  uint32_t w1 = 0, w2 = 0;
  // A baseline, as opening the menu has already drawn once.
  int draws = gui().draws();
  m.item_calls.clear();
  lower.act = close_in_draw;
  upper.act = close_in_draw;
  phone->top_level([&] {
    w1 = fw(KORVI_SVC(fw_create_gui), {gui_record(lower)});
    // Created second, so it lies above the other window and is drawn first. The lower one gets its
    // focus only after this one has closed itself.
    w2 = fw(KORVI_SVC(fw_create_gui), {gui_record(upper)});
  });
  // upper draws and closes, lower draws and closes, the menu is drawn once.
  EXPECT_EQ(gui().window(w1), nullptr);
  EXPECT_EQ(gui().window(w2), nullptr);
  // One draw each for upper, lower and the menu: 3. The redraw goes on until a front window stays,
  // and it does not draw that one twice.
  EXPECT_EQ(gui().draws() - draws, 3);
  EXPECT_EQ(upper.called(), (Methods{Create, Focus, Layout, Draw, Unfocus, Close, Destroy}));
  EXPECT_EQ(lower.called(), (Methods{Create, Focus, Layout, Draw, Unfocus, Close, Destroy}));
  EXPECT_EQ(m.item_calls.size(), 1u);
  EXPECT_EQ(gui().front(), menu);
  phone->settle();
  EXPECT_EQ(gui().draws() - draws, 3) << "delivering the window-closed messages draws nothing";

  // A window that makes a new self-closing window at every draw is cut off.
  bool spawn = true;
  GuiKit& spawner = make_gui_kit();
  spawner.act = [&](GuiMethod method, uint32_t) {
    if (method != Draw) return;
    // The new window is created before the current one closes, so each draw leaves another undrawn
    // window in front and the redraw could never finish by itself.
    if (spawn) fw(KORVI_SVC(fw_create_gui), {gui_record(spawner)});
    fw(KORVI_SVC(fw_close_current_gui), {1});
  };
  phone->top_level([&] { fw(KORVI_SVC(fw_create_gui), {gui_record(spawner)}); });
  EXPECT_TRUE(has_fault("keeps changing"));
  take_faults();
  // The hook reads this by reference, so the windows still open stop making new ones and only
  // close themselves at their next draw.
  spawn = false;
  phone->top_level([] {});  // the windows left over close themselves
  EXPECT_EQ(gui().front(), menu);
  EXPECT_TRUE(phone->faults().empty());
}

TEST_P(PhoneGui, GuiRecordWithoutFreeRoutineIsAFaultAtDestruction) {
  GuiKit& g = make_gui_kit();
  uint32_t win = 0, record = 0;
  phone->top_level([&] {
    record = gui_record(g);
    win = fw(KORVI_SVC(fw_create_gui), {record});
  });
  // Taken with the free routine (fw_create_gui checks it), then cleared.
  at<GuiRecord>(record)->free_fn = nullptr;
  svc(KORVI_SVC(fw_close_gui), {win, 1});
  EXPECT_TRUE(has_fault("has no free routine"));
  take_faults();
  EXPECT_EQ(g.called().back(), Close) << "Destroy is not called with a null routine";
  // Destroy was skipped, so nothing has freed the record. The test does it here, through the
  // service whose address the record had lost.
  svc(KORVI_SVC(fw_mfree), {record});
}

TEST_P(PhoneGui, AppWindowsTakeTheRightSoftKeyAndTheRedKey) {
  struct Case {
    uint32_t key, msg;
    // The two go together: with its only window gone the application ends as well. Of these
    // events, only the key-downs of the right soft key and the red key cause it.
    bool window_open, app_live;
  } cases[] = {
      {kKeyRightSoft, kKeyDown, false, false},
      {kKeyRightSoft, kKeyUp, true, true},
      {kKeyRed, kKeyDown, false, false},
      {kKeyRed, kKeyLong, true, true},
      {kKeyEnter, kKeyDown, true, true},
  };
  for (const Case& c : cases) {
    uint32_t app = phone->open_app("App");
    uint32_t win = gui().front();
    phone->keypad().key(c.key, c.msg);
    // The application's end may hang on a queued message, so it is looked at only after the queue
    // has run empty.
    phone->settle();
    EXPECT_EQ(gui().window(win) != nullptr, c.window_open) << c.key << "/" << c.msg;
    EXPECT_EQ(phone->is_live(app), c.app_live) << c.key << "/" << c.msg;
    // Ends the applications that survived, so that every case, and the idle check after the loop,
    // starts from the idle screen.
    if (c.app_live) phone->top_level([&] { phone->close_task(app); });
  }
  // The idle screen takes no keys.
  phone->keypad().press(kKeyRightSoft);
  phone->keypad().press(kKeyRed);
  EXPECT_EQ(gui().front(), Phone::kIdleWindowId);
}

TEST_P(PhoneGui, PhoneOwnedWindowShowsItsViewAndTakesKeys) {
  uint32_t p = open_probe();
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  PhoneView v;
  v.title = "Настройки";
  v.lines = {"Red button: Classic", "Lock: off"};
  v.left = "Save";
  v.right = "Back";
  v.on_key = [&](uint32_t key, uint32_t msg) {
    keys.push_back({key, msg});
    // 1 closes the window and 0 leaves it open, so here only the key-down of the right soft key
    // closes it.
    return key == kKeyRightSoft && msg == kKeyDown ? 1 : 0;
  };
  uint32_t id = gui().open_phone_window(p, v);
  Screen s = gui().screen();
  EXPECT_EQ(s.kind, WindowKind::PhoneOwned);
  EXPECT_EQ(s.window, id);
  EXPECT_EQ(s.owner, p);
  EXPECT_EQ(s.header, "Настройки");
  EXPECT_EQ(s.body, "Red button: Classic\nLock: off");
  EXPECT_EQ(s.left, "Save");
  EXPECT_EQ(s.right, "Back");

  // The view is changed in place through the window's id; the phone does not notice by itself, so
  // the window is invalidated to have it drawn again.
  gui().phone_view(id)->lines[1] = "Lock: on";
  phone->top_level([&] { gui().invalidate(id); });
  EXPECT_EQ(gui().screen().body, "Red button: Classic\nLock: on");

  phone->keypad().press(kKeyNavDown);
  EXPECT_NE(gui().window(id), nullptr);
  phone->keypad().press(kKeyRightSoft);
  EXPECT_EQ(gui().window(id), nullptr);
  // The right soft key has no key-up entry: its key-down closed the window, so the second half of
  // the press had no window of this task to go to.
  EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, uint32_t>>{
                      {kKeyNavDown, kKeyDown}, {kKeyNavDown, kKeyUp}, {kKeyRightSoft, kKeyDown}}));
  EXPECT_EQ(messages, (std::vector<TaskMessage>{{p, kMsgGuiClosed, id}}));

  // No task has the id 999, and a window has to have a live owner, so this is a fault instead of
  // an ownerless window.
  gui().open_phone_window(999, PhoneView{});
  EXPECT_TRUE(has_fault("does not exist"));
  take_faults();
}

TEST_P(PhoneGui, PopupAndDimOverlayShowUntilTheNextKeyDown) {
  uint32_t colour = phone->alloc_firmware(4, "colour");
  at<uint8_t>(colour)[3] = 0x32;
  svc(KORVI_SVC(fw_show_msg), {1, text("Korvi установлен!")});
  Screen s = gui().screen();
  EXPECT_EQ(s.popup, "Korvi установлен!");
  EXPECT_FALSE(s.dimmed);
  svc(KORVI_SVC(fw_draw_rounded_frame), {0, 24, 131, 175, 0, 0, 0, colour, colour});
  EXPECT_TRUE(gui().screen().dimmed);
  phone->keypad().key(kKeyEnter, kKeyUp);
  phone->keypad().key(kKeyEnter, kKeyLong);
  EXPECT_TRUE(gui().screen().dimmed) << "a key-up or long press belongs to the same press";
  EXPECT_EQ(gui().screen().popup, "Korvi установлен!");
  // A new key-down ends both at once, though the message and the frame came from separate
  // services.
  phone->keypad().key(kKeyEnter, kKeyDown);
  s = gui().screen();
  EXPECT_EQ(s.popup, "");
  EXPECT_FALSE(s.dimmed);
  // Drawn while handling a key-down: shown after it.
  MenuKit& k = make_menu_kit({"a"});
  // The old overlay must be cleared before the key handler runs. Cleared afterwards, a frame drawn
  // by the handler would vanish with the very key that caused it.
  k.on_key = [&](uint32_t) { fw(KORVI_SVC(fw_draw_rounded_frame), {0, 24, 131, 175, 0, 0, 0, colour, colour}); };
  k.result = 1;
  open_menu(k, 0, 1);
  // A whole press: the handler draws the frame at key-down and closes the menu, and the key-up
  // that follows must not clear the frame.
  phone->keypad().press(kKeyEnter);
  EXPECT_TRUE(gui().screen().dimmed);
  EXPECT_EQ(gui().screen().kind, WindowKind::Idle);
}

TEST_P(PhoneGui, RecordsOfAFreedImageAreNeverRead) {
  ASSERT_TRUE(install());
  phone->keypad().hold(kKeyEnter);  // the switcher's task-list menu
  const Window* w = gui().front_window();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(w->kind, WindowKind::Menu);
  // The id is copied while the window is known to be there, so the later steps do not depend on
  // the pointer.
  uint32_t id = w->id;
  EXPECT_NE(gui().screen().header, "");
  // The image is freed under its open menu (its hooks are left dangling, so
  // the phone is not shut down normally).
  check_shutdown = false;
  // The header, the soft keys and the menu's handlers all lie in this block, so from here on the
  // open menu's records point into freed memory.
  phone->top_level([&] { phone->free_block(phone->image().begin); });
  Screen s = gui().screen();
  // Reading the screen gives empty texts for what is gone instead of the bytes that used to be
  // there.
  EXPECT_EQ(s.header, "");
  EXPECT_EQ(s.left, "");
  // A redraw would have to call the item handler inside the freed block; the phone must report
  // this as a fault and not run it.
  phone->top_level([&] { gui().invalidate(id); });
  EXPECT_TRUE(has_fault("is gone"));
  take_faults();
}

// TEST_P bodies run only once their suite is instantiated with parameters, which this line does
// for the whole suite.
KORVI_BOTH_IMAGES(PhoneGui);

}  // namespace
}  // namespace korvi::test
