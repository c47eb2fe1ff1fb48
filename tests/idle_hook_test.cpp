// The idle screen's message hook: the idle task's own handler first,
// reconfiguration on a matching save, and the call-hide rotation.
#include "tests/core_fixture.h"

namespace korvi::test {
namespace {

class IdleHook : public CoreTest {
 public:
  void send(uint32_t code, const std::string& path = "") {
    uint32_t data0 = path.empty() ? 0 : phone->firmware_text(path);
    phone->send_message(phone->idle_id(), code, 0, data0);
    phone->settle();
  }
  uint32_t window_of(uint32_t task) {
    for (const Window* w : phone->gui().windows())
      if (w->owner == task) return w->id;
    return 0;
  }
};

TEST_P(IdleHook, StrcmpNocaseFoldsOnlyLatinLetters) {
  ASSERT_TRUE(install());
  struct Case {
    const char *a, *b;
    int sign;
  } cases[] = {
      {"4:\\ZBin\\etc\\Korvi.bcfg", "4:\\zbin\\ETC\\korvi.BCFG", 0},
      {"", "", 0},
      {"abc", "ABD", -1},
      {"ABD", "abc", 1},
      {"\xE0", "\xC0", 1},   // cp1251 a and A: not folded
      {"\xC0", "\xE0", -1},
      {"abc", "ab", 1},      // a proper prefix differs, either way
      {"ab", "abc", -1},
      {"[", "{", -1},         // 0x5B against 0x7B: outside a-z, not folded
      {"{", "[", 1},
      {"@", "`", -1},         // 0x40 against 0x60, just below a
      {"`", "@", 1},
      {"z", "Z", 0},          // both ends of a-z fold, on either side
      {"A", "a", 0},
      {"\xFF", "a", 1},       // bytes compare as unsigned
  };
  for (const Case& c : cases) {
    int r = static_cast<int>(call("strcmp_nocase", phone->firmware_text(c.a), phone->firmware_text(c.b)));
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b;
  }
  int r = static_cast<int>(call("strcmp_nocase", phone->firmware_text("\xFF"), phone->firmware_text("a")));
  EXPECT_EQ(r, 0xFF - 0x41) << "the difference of the folded bytes";
}

TEST_P(IdleHook, TheIdleTasksOwnHandlerRunsFirstAndItsResultIsReturned) {
  ASSERT_TRUE(install());
  for (uint32_t result : {1u, 0u, 0x5A5A5A5Au}) {
    phone->idle_message_result = result;
    for (uint32_t code : {0x1234u, 0xDEAFu, 0x6000u}) {
      phone->idle_messages.clear();
      uint32_t got = 0;
      uint32_t msg = phone->alloc_firmware(sizeof(Message), "message");
      at<Message>(msg)->code = code;
      at<Message>(msg)->data0 = phone->firmware_text(kFirstConfig);
      phone->top_level([&] { got = phone->invoke(sym("MyIDLECSM_onMessage"), phone->idle(), msg); });
      EXPECT_EQ(got, result) << std::hex << code;
      ASSERT_EQ(phone->idle_messages.size(), 1u);
      EXPECT_EQ(phone->idle_messages[0].first, code);
    }
  }
}

TEST_P(IdleHook, ReconfiguresOnASaveOfItsOwnFile) {
  ASSERT_TRUE(install());
  ASSERT_STREQ(var<char>("successed_config_filename"), kFirstConfig);
  // A changed file: a new red-button mode.
  configure(kCfgRedButton, 2);
  *var<int>("RED_BUT_MODE") = 0;
  struct Case {
    std::string path;
    bool reloads;
  } cases[] = {
      {"4:\\zbin\\ETC\\korvi.BCFG", true},
      {kFirstConfig, true},
      {"4:\\ZBin\\etc\\Korvi.bcf", false},
      {"4:\\ZBin\\etc\\Korvi.bcfg2", false},
      {"0:\\ZBin\\etc\\Korvi.bcfg", false},
  };
  size_t popups = 0;
  for (const Case& c : cases) {
    *var<int>("RED_BUT_MODE") = 0;
    mark();
    send(0xDEAF, c.path);
    EXPECT_EQ(*var<int>("RED_BUT_MODE"), c.reloads ? 2 : 0) << c.path;
    if (c.reloads) {
      ++popups;
      ASSERT_EQ(phone->popups().size(), popups);
      EXPECT_EQ(phone->popups().back(), "Korvi config updated!");
      // The pop-up first, then the reload from the fixed location.
      EXPECT_LT(first(KORVI_SVC(fw_show_msg)), first(KORVI_SVC(fw_open)));
      EXPECT_EQ(std::string(at<char>(args_of(KORVI_SVC(fw_open))[0][0])), kFirstConfig);
    } else {
      EXPECT_EQ(phone->popups().size(), popups);
      EXPECT_EQ(calls(KORVI_SVC(fw_open)), 0);
    }
  }
  // Another message code with the same path does nothing of the kind.
  mark();
  send(0xDEAE, kFirstConfig);
  EXPECT_EQ(calls(KORVI_SVC(fw_show_msg)), 0);
  // A reconfiguration message without a path is no save of Korvi's file.
  send(0xDEAF);
  EXPECT_EQ(calls(KORVI_SVC(fw_show_msg)), 0);
}

TEST_P(IdleHook, CallHideRotatesOnceTheWindowIsInFront) {
  ASSERT_TRUE(install());
  uint32_t a = phone->open_app("A");
  phone->open_app("B");
  uint32_t c = phone->open_app("C");
  // Stack U I A B C. Let callhide_gui_id name A's window, which is not in front.
  phone->idle()->callhide_gui_id = window_of(a);
  send(0x6000);
  EXPECT_EQ(*var<int>("callhide_mode"), 1);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"idle", "A", "B", "C"}));
  // Now it names C's window, in front: the next message rotates.
  phone->idle()->callhide_gui_id = window_of(c);
  send(0x1234);
  EXPECT_EQ(*var<int>("callhide_mode"), 0);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "idle", "C"}));
  // Once only.
  send(0x1234);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "idle", "C"}));
}

TEST_P(IdleHook, CallHideInTheSameMessageAndTheExampleOrder) {
  ASSERT_TRUE(install());
  phone->open_app("A");
  // U A I B C: the idle task in the middle, by a first rotation.
  phone->open_app("B");
  uint32_t c = phone->open_app("C");
  phone->idle()->callhide_gui_id = window_of(c);
  send(0x6000);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "idle", "C"}));
  // Again with the idle task directly below the topmost: nothing changes.
  send(0x6000);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "idle", "C"}));
  EXPECT_EQ(*var<int>("callhide_mode"), 0);
}

TEST_P(IdleHook, AMessageFindingNoWindowIdClearsThePendingRotation) {
  ASSERT_TRUE(install());
  uint32_t a = phone->open_app("A");
  phone->idle()->callhide_gui_id = 0;
  mark();
  send(0x6000);  // sets the flag although the id is 0 (the clearing test comes first)
  EXPECT_EQ(*var<int>("callhide_mode"), 1);
  ASSERT_EQ(calls(KORVI_SVC(fw_is_gui_on_top)), 1);
  EXPECT_EQ(args_of(KORVI_SVC(fw_is_gui_on_top))[0][0], 0u);
  send(0x1234);  // finds the id at 0: cleared
  EXPECT_EQ(*var<int>("callhide_mode"), 0);
  phone->idle()->callhide_gui_id = window_of(a);
  send(0x1234);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"idle", "A"})) << "no rotation is pending any more";
}

// The idle task's own handler changes callhide_gui_id (Phone::CallHide):
// the word that counts is the one after that handler ran, within the same
// message, whichever way it changed.
TEST_P(IdleHook, TheWordIsReadAfterTheIdleTasksOwnHandlerChangedIt) {
  ASSERT_TRUE(install());
  phone->open_app("A");
  keys().hold(kKeyEnter);
  keys().press(kKeyLeftSoft);  // the switcher brings the idle screen forward
  ASSERT_EQ(stack_names(), (std::vector<std::string>{"A", "idle"}));
  phone->open_app("B", "", Phone::AppWindow::Background);
  phone->open_app("C", "", Phone::AppWindow::Background);
  ASSERT_EQ(phone->gui().front(), Phone::kIdleWindowId);

  // Word 1, window 1 in front; the handler opens the call window (in front
  // now) and names it: the rotation comes with this very message.
  phone->set_callhide(Phone::CallHide::Window);
  mark();
  send(0x6000);
  const uint32_t call_window = phone->idle_call_window();
  ASSERT_NE(call_window, 0u);
  EXPECT_EQ(phone->idle()->callhide_gui_id, call_window);
  EXPECT_EQ(phone->idle()->keyhook_gui_id, Phone::kIdleWindowId);
  EXPECT_EQ(phone->gui().front(), call_window);
  ASSERT_EQ(calls(KORVI_SVC(fw_is_gui_on_top)), 1);
  EXPECT_EQ(args_of(KORVI_SVC(fw_is_gui_on_top))[0][0], call_window);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"B", "A", "idle", "C"}));
  EXPECT_EQ(*var<int>("callhide_mode"), 0);

  // A pending rotation, then the word becomes 0 inside the next handler:
  // that message clears it.
  phone->open_app("D", "", Phone::AppWindow::Background);
  phone->idle()->callhide_gui_id = 0x7777;  // no window: the rotation waits
  send(0x6000);
  ASSERT_EQ(*var<int>("callhide_mode"), 1);
  phone->set_callhide(Phone::CallHide::None);
  send(0x1234);
  EXPECT_EQ(phone->idle()->callhide_gui_id, 0u);
  EXPECT_EQ(phone->idle_call_window(), 0u) << "the call window closed";
  EXPECT_EQ(*var<int>("callhide_mode"), 0);

  // Pending again with the word at 0x7777; back to the idle screen's window
  // (in front) inside the handler: that message rotates.
  phone->idle()->callhide_gui_id = 0x7777;
  send(0x6000);
  phone->set_callhide(Phone::CallHide::Idle);
  send(0x1234);
  EXPECT_EQ(phone->idle()->callhide_gui_id, Phone::kIdleWindowId);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"C", "B", "A", "idle", "D"}));
  EXPECT_EQ(*var<int>("callhide_mode"), 0);
}

TEST_P(IdleHook, IdleTaskTopmostWhenARotationIsDue) {
  ASSERT_TRUE(install());
  phone->open_app("A");
  phone->open_app("B");
  // Bring the idle task to the top by the red key's idle switch.
  configure(kCfgRedButton, 2);
  keys().press(kKeyRed);
  ASSERT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "idle"}));
  ASSERT_EQ(phone->gui().front(), Phone::kIdleWindowId);
  send(0x6000);  // the idle window is in front and the idle task is the topmost
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "idle"}));
  EXPECT_EQ(*var<int>("callhide_mode"), 0);
}

KORVI_BOTH_IMAGES(IdleHook);

}  // namespace
}  // namespace korvi::test
