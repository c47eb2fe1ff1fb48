// The phone's keypad: the key-hook chain, key-downs sent to the user-
// interface process, the order of events, and the keypad lock. Hooks are
// phone routines, so no image is needed.
#include "phone/gui.h"
#include "phone/keypad.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

// Sends key events through a phone's keypad and checks which hooks ran, what the keypad logged and
// what a window on top received. The recording hooks append to calls, events that get through land
// in window_keys, and the keypad's own log gives their order and outcome. Tests steer the hooks
// through result and act, which are read when a hook runs, so a registered hook can change
// behaviour between events.
struct HookCall {
  int hook;
  uint32_t key, msg;
  bool operator==(const HookCall&) const = default;
};
using KeyEvent = std::pair<uint32_t, uint32_t>;

class PhoneKeypad : public PhoneTest {
 protected:
  Keypad& keypad() { return phone->keypad(); }

  // Pads or cuts the arguments to the count the service declares, so omitted ones are 0, and makes
  // the call inside top_level because no hook is running.
  uint32_t svc(uint32_t number, std::vector<uint32_t> args = {}) {
    args.resize(service_info(number)->count);
    uint32_t r = 0;
    phone->top_level([&] { r = phone->call_service(number, args.data(), static_cast<unsigned>(args.size())); });
    return r;
  }
  // The same call without top_level, for act functions: they run inside a hook that the phone is
  // already calling.
  uint32_t fw(uint32_t number, std::vector<uint32_t> args) {
    args.resize(service_info(number)->count);
    return phone->call_service(number, args.data(), static_cast<unsigned>(args.size()));
  }
  bool has_fault(const std::string& part) {
    for (const std::string& f : phone->faults())
      if (f.find(part) != std::string::npos) return true;
    return false;
  }

  // Hook n logs its calls, runs act[n] and returns result[n].
  std::vector<HookCall> calls;
  uint32_t result[4] = {};
  // Runs after the call is logged and before result[n] is read, so it can still change what its
  // hook returns. An empty one is skipped.
  std::function<void(uint32_t key, uint32_t msg)> act[4];
  uint32_t hook(int n) {
    return phone->add_routine("hook " + std::to_string(n), [this, n](const uint32_t* a) {
      calls.push_back({n, a[0], a[1]});
      if (act[n]) act[n](a[0], a[1]);
      return result[n];
    });
  }
  uint32_t add(uint32_t h) { return svc(KORVI_SVC(fw_add_key_hook_end), {h}); }

  // A window on top that logs the keys that reach it.
  std::vector<KeyEvent> window_keys;
  void open_key_window() {
    uint32_t app = phone->open_app("Keys");
    PhoneView v;
    v.title = "Keys";
    v.on_key = [this](uint32_t key, uint32_t msg) {
      window_keys.push_back({key, msg});
      return 0;
    };
    phone->gui().open_phone_window(app, v);
  }
  // Events in the order the keypad handled them. The log holds swallowed and locked-out events
  // too, so this can differ from window_keys.
  std::vector<KeyEvent> delivered() const {
    std::vector<KeyEvent> out;
    for (const KeyRecord& r : phone->keypad().log()) out.push_back({r.key, r.msg});
    return out;
  }
};

TEST_P(PhoneKeypad, HooksRunInOrderUntilOneSwallowsTheEvent) {
  // A result of 2 swallows the event and ends the walk, 0 passes it on, and the other values tried
  // pass it on with a fault. In the last row hook 1 returns 0xFFFFFFFF, reported as -1, yet hook 2
  // is still called; its 2 swallows the event, so the window gets nothing.
  struct Case {
    uint32_t results[3];
    std::vector<int> called;
    // Position in the chain, equal to the hook number here because hooks 0 to 2 are added in that
    // order; -1 when none swallowed the event.
    int swallowed_by;
    bool window;
    const char* fault;
  } cases[] = {
      {{0, 0, 0}, {0, 1, 2}, -1, true, nullptr},
      {{0, 2, 0}, {0, 1}, 1, false, nullptr},
      {{2, 0, 0}, {0}, 0, false, nullptr},
      {{0, 0, 2}, {0, 1, 2}, 2, false, nullptr},
      {{1, 0, 0}, {0, 1, 2}, -1, true, "returned 1"},
      {{0, 0xFFFFFFFF, 2}, {0, 1, 2}, 2, false, "returned -1"},
  };
  open_key_window();
  uint32_t hooks[3] = {hook(0), hook(1), hook(2)};
  for (uint32_t h : hooks) EXPECT_NE(add(h), 0u);
  EXPECT_EQ(keypad().hooks(), (std::vector<uint32_t>{hooks[0], hooks[1], hooks[2]}));
  for (const Case& c : cases) {
    std::copy(c.results, c.results + 3, result);
    calls.clear();
    window_keys.clear();
    keypad().clear_log();
    keypad().key(kKeyDigit0 + 4, kKeyLong);
    std::vector<HookCall> expect;
    for (int n : c.called) expect.push_back({n, kKeyDigit0 + 4, kKeyLong});
    EXPECT_EQ(calls, expect) << c.results[0] << c.results[1] << c.results[2];
    ASSERT_EQ(keypad().log().size(), 1u);
    EXPECT_EQ(keypad().log()[0].swallowed_by, c.swallowed_by);
    EXPECT_EQ(window_keys.size(), c.window ? 1u : 0u);
    EXPECT_EQ(has_fault(c.fault ? c.fault : "\x01"), c.fault != nullptr);
    take_faults();
  }
}

TEST_P(PhoneKeypad, HooksAreAddedAtTheEndRemovedOrRefused) {
  uint32_t h0 = hook(0), h1 = hook(1), h2 = hook(2);
  keypad().refuse_hooks = true;
  EXPECT_EQ(add(h0), 0u);
  EXPECT_TRUE(keypad().hooks().empty());
  keypad().press(kKeyEnter);
  EXPECT_TRUE(calls.empty()) << "a refused hook is never called";
  keypad().refuse_hooks = false;

  EXPECT_NE(add(h0), 0u);
  EXPECT_NE(add(h1), 0u);
  EXPECT_NE(add(h2), 0u);
  svc(KORVI_SVC(fw_remove_key_hook), {h1});
  keypad().key(kKeyEnter, kKeyDown);
  EXPECT_EQ(calls, (std::vector<HookCall>{{0, kKeyEnter, kKeyDown}, {2, kKeyEnter, kKeyDown}}));

  // A hook removed by an earlier hook of the same event is not called.
  EXPECT_NE(add(h1), 0u);  // the chain is now h0 h2 h1
  // h1 is last in the chain, so the walk has not reached it when hook 0 removes it. A walk over a
  // copy made at the start would still call it.
  act[0] = [&](uint32_t, uint32_t) { fw(KORVI_SVC(fw_remove_key_hook), {h1}); };
  calls.clear();
  keypad().key(kKeyEnter, kKeyUp);
  EXPECT_EQ(calls, (std::vector<HookCall>{{0, kKeyEnter, kKeyUp}, {2, kKeyEnter, kKeyUp}}));
  // The function refers to this test's locals and would try to remove h1 again on the next key.
  act[0] = nullptr;

  struct Case {
    const char* what;
    std::vector<uint32_t> args;
    uint32_t number;
    const char* fault;
  } faults[] = {
      {"removing a hook not registered", {h1}, KORVI_SVC(fw_remove_key_hook), "is not registered"},
      {"adding a hook twice", {h0}, KORVI_SVC(fw_add_key_hook_end), "registered already"},
      {"adding a null hook", {0}, KORVI_SVC(fw_add_key_hook_end), "null hook"},
  };
  for (const Case& c : faults) {
    svc(c.number, c.args);
    EXPECT_TRUE(has_fault(c.fault)) << c.what;
    take_faults();
  }
  EXPECT_EQ(keypad().hooks(), (std::vector<uint32_t>{h0, h2}));
}

TEST_P(PhoneKeypad, SentKeyDownPassesTheHooksAfterTheCurrentEvent) {
  // Hook 0 turns a long press of the red key into a sent red key-down.
  act[0] = [&](uint32_t key, uint32_t msg) {
    // Only the long press triggers a send. The sent key-down passes this hook too, and answering
    // it as well would queue another without end.
    if (key == kKeyRed && msg == kKeyLong) {
      // The message comes before the key here, the reverse of the order in which a hook receives
      // them.
      EXPECT_EQ(fw(KORVI_SVC(fw_send_message), {kUiProcess, kKeyDown, kKeyRed}), 0u);
    }
  };
  open_key_window();
  add(hook(0));
  add(hook(1));
  const KeyEvent down{kKeyRed, kKeyDown}, lng{kKeyRed, kKeyLong}, up{kKeyRed, kKeyUp};
  struct Case {
    const char* what;
    std::function<void()> user;
    std::vector<KeyEvent> order;
  } cases[] = {
      {"held: the sent key-down comes before the user lets go", [&] { keypad().hold(kKeyRed); },
       {down, lng, down, up}},
      {"the key-up queued first comes first",
       [&] {
         // Both events are queued before either is handled. The hook sends its key-down while the
         // long press is handled, so it lands behind the key-up.
         keypad().post_key(kKeyRed, kKeyLong);
         keypad().post_key(kKeyRed, kKeyUp);
         phone->settle();
       },
       {lng, up, down}},
      {"the user's next event delivered at once goes ahead",
       [&] {
         // This delivers at once and leaves the sent key-down pending. The second direct call
         // bypasses the queue, and settle then delivers the waiting event.
         keypad().key(kKeyRed, kKeyLong);
         EXPECT_EQ(phone->pending(), 1u);
         keypad().key(kKeyRed, kKeyUp);
         phone->settle();
       },
       {lng, up, down}},
  };
  for (const Case& c : cases) {
    keypad().clear_log();
    calls.clear();
    window_keys.clear();
    c.user();
    EXPECT_EQ(delivered(), c.order) << c.what;
    // Every event, the sent one too, passes both hooks and reaches the window.
    EXPECT_EQ(calls.size(), 2 * c.order.size()) << c.what;
    EXPECT_EQ(window_keys, c.order) << c.what;
    int sent = 0;
    for (const KeyRecord& r : keypad().log()) sent += r.sent;
    EXPECT_EQ(sent, 1) << c.what;
  }

  // Each row spoils one of the three arguments: destination, message, then key.
  struct Bad {
    std::vector<uint32_t> args;
  } bad[] = {{{0x4208, kKeyDown, kKeyRed}}, {{kUiProcess, kKeyUp, kKeyRed}}, {{kUiProcess, kKeyDown, 0x77}}};
  keypad().clear_log();
  for (const Bad& b : bad) {
    svc(KORVI_SVC(fw_send_message), b.args);
    EXPECT_TRUE(has_fault("user-interface process")) << b.args[0] << " " << b.args[1] << " " << b.args[2];
    take_faults();
  }
  // Gives a message queued by mistake the chance to reach the log before the log is checked.
  phone->settle();
  EXPECT_TRUE(keypad().log().empty()) << "a refused message makes no key event";
}

TEST_P(PhoneKeypad, LockedKeypadKeepsKeysFromWindowsButNotFromHooks) {
  open_key_window();
  add(hook(0));
  EXPECT_NE(svc(KORVI_SVC(fw_is_unlocked)), 0u);
  keypad().lock();
  EXPECT_TRUE(keypad().locked());
  EXPECT_EQ(svc(KORVI_SVC(fw_is_unlocked)), 0u);
  keypad().press(kKeyNavDown);
  EXPECT_EQ(calls, (std::vector<HookCall>{{0, kKeyNavDown, kKeyDown}, {0, kKeyNavDown, kKeyUp}}));
  EXPECT_TRUE(window_keys.empty());
  EXPECT_TRUE(keypad().log().back().locked);
  // Locked, the application's red key does not close it either.
  uint32_t app = phone->stack().back()->id;
  phone->gui().close(phone->gui().front());  // leaves the application's main window in front
  keypad().press(kKeyRed);
  EXPECT_TRUE(phone->is_live(app));
  keypad().unlock();
  EXPECT_NE(svc(KORVI_SVC(fw_is_unlocked)), 0u);
  // The same press now closes the application, which shows that the lock was what kept it alive.
  keypad().press(kKeyRed);
  EXPECT_FALSE(phone->is_live(app));
}

KORVI_BOTH_IMAGES(PhoneKeypad);

}  // namespace
}  // namespace korvi::test
