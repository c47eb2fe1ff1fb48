// The key hook, row by row, and the red key's state as the user meets it.
#include "tests/core_fixture.h"

namespace korvi::test {
namespace {

class KeyHook : public CoreTest {};

enum Opens { kNothing, kList, kIdleSwitch };

struct Row {
  int row;
  uint32_t key, msg;
  bool idle_front;
  int mode_red, mode, red_but_mode;
  bool unlocked;
  int ena_lock;
  // expected
  int result;
  int mode_red_after;
  uint32_t sent;  // key of the key-down sent, 0 for none
  Opens opens;
};

// One case per row of the hook's table, and the edges around them.
const Row kRows[] = {
    // row key    msg    front  mr mode rbm  unl  lock  result mr' sent   opens
    {1, 0x0C, 0x193, false, 0, 0, 0, true, 0, 0, 0, 0, kNothing},
    {1, 0x0C, 0x194, true, 1, 0, 0, true, 0, 0, 1, 0, kNothing},  // mode_red untouched
    {1, 0x0C, 0x195, false, 0, 0, 0, true, 0, 0, 0, 0, kNothing},
    {2, 0x0C, 0x194, true, 1, 0, 1, true, 0, 2, 0, 0, kNothing},
    {3, 0x0C, 0x194, true, 0, 0, 1, true, 0, 0, 0, 0, kNothing},
    {3, 0x0C, 0x193, true, 1, 0, 2, true, 0, 0, 0, 0, kNothing},
    {3, 0x0C, 0x195, true, 1, 0, 2, true, 0, 0, 0, 0, kNothing},
    {3, 0x0C, 0x193, true, 0, 0, 1, true, 0, 0, 0, 0, kNothing},
    {4, 0x0C, 0x193, false, 1, 0, 1, true, 0, 0, 0, 0, kNothing},
    {5, 0x0C, 0x193, false, 0, 0, 1, true, 0, 2, 0, 0, kNothing},
    {6, 0x0C, 0x194, false, 1, 0, 2, true, 0, 0, 0, 0, kNothing},
    {7, 0x0C, 0x194, false, 0, -1, 1, true, 0, 2, 0, 0, kNothing},
    {7, 0x0C, 0x194, false, 0, -1, 2, true, 0, 2, 0, 0, kNothing},
    {8, 0x0C, 0x194, false, 0, 0, 1, true, 0, 2, 0, 0x04, kNothing},
    {9, 0x0C, 0x194, false, 0, 0, 2, true, 0, 2, 0, 0, kIdleSwitch},
    {9, 0x0C, 0x194, false, 0, 0, 3, true, 0, 2, 0, 0, kIdleSwitch},
    {9, 0x0C, 0x194, false, 0, 0, 0x7FFFFFFF, true, 0, 2, 0, 0, kIdleSwitch},
    {9, 0x0C, 0x194, false, 0, 0, static_cast<int>(0x80000000u), true, 0, 2, 0, 0, kIdleSwitch},
    {9, 0x0C, 0x194, false, 0, 0, -1, true, 0, 2, 0, 0, kIdleSwitch},
    {10, 0x0C, 0x195, false, 0, 0, 1, true, 0, 2, 1, 0x0C, kNothing},
    {10, 0x0C, 0x195, false, 1, 0, 2, true, 0, 2, 1, 0x0C, kNothing},  // each long press sends one
    {10, 0x0C, 0x195, false, 0, -1, 2, true, 0, 2, 1, 0x0C, kNothing},
    {11, 0x0C, 0x196, false, 1, 0, 1, true, 0, 2, 1, 0, kNothing},
    {11, 0x0C, 0x192, false, 0, 0, 2, true, 0, 2, 0, 0, kNothing},
    {12, 0x1A, 0x195, false, 0, -1, 0, true, 0, 2, 0, 0, kNothing},
    {13, 0x1A, 0x195, false, 0, 0, 0, true, 0, 2, 0, 0, kList},
    {13, 0x1A, 0x195, true, 0, 0, 0, true, 0, 2, 0, 0, kList},
    {14, 0x1A, 0x195, false, 0, 0, 0, false, 0, 2, 0, 0, kNothing},
    {15, 0x1A, 0x195, false, 0, 0, 0, false, 1, 2, 0, 0, kList},
    {15, 0x1A, 0x195, false, 0, 0, 0, false, -7, 2, 0, 0, kList},
    {16, 0x1A, 0x193, false, 1, 0, 1, true, 0, 0, 1, 0, kNothing},
    {16, 0x1A, 0x194, false, 0, 0, 1, true, 0, 0, 0, 0, kNothing},
    {16, 0x04, 0x193, false, 1, 0, 2, true, 0, 0, 1, 0, kNothing},
    {16, 0x01, 0x195, false, 0, -1, 2, false, 0, 0, 0, 0, kNothing},
    {16, 0x35, 0x194, false, 0, 0, 1, true, 0, 0, 0, 0, kNothing},
};

TEST_P(KeyHook, EachRowOfTheTable) {
  for (const Row& r : kRows) {
    SCOPED_TRACE("row " + std::to_string(r.row) + " key " + std::to_string(r.key) + " msg " + std::to_string(r.msg) +
                 " mode " + std::to_string(r.red_but_mode));
    fresh_phone();
    ASSERT_TRUE(install());
    configure(kCfgRedButton, static_cast<uint32_t>(r.red_but_mode));
    configure(kCfgLock, static_cast<uint32_t>(r.ena_lock));
    phone->open_app("A");
    phone->open_app("B");
    if (r.idle_front) phone->idle()->keyhook_gui_id = phone->gui().front();
    if (!r.unlocked) keys().lock();
    *var<int>("mode_red") = r.mode_red;
    *var<int>("mode") = r.mode;
    std::vector<std::string> before = stack_names();

    mark();
    int result = static_cast<int>(call("my_keyhook", r.key, r.msg));
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(mode_red(), r.mode_red_after);
    // The idle record is looked up on every call, first.
    EXPECT_EQ(first(KORVI_SVC(fw_csm_root)), 0);
    EXPECT_EQ(args_of(KORVI_SVC(fw_find_csm)).empty() ? 0u : args_of(KORVI_SVC(fw_find_csm))[0][0], phone->idle_id());
    // The idle screen's window is asked about once per red-key event under a
    // nonzero mode, about keyhook_gui_id; the lock only in row 13.
    bool asks_window = r.key == 0x0C && r.red_but_mode != 0;
    ASSERT_EQ(calls(KORVI_SVC(fw_is_gui_on_top)), asks_window ? 1 : 0);
    if (asks_window) {
      EXPECT_EQ(args_of(KORVI_SVC(fw_is_gui_on_top))[0][0], phone->idle()->keyhook_gui_id);
    }
    EXPECT_EQ(calls(KORVI_SVC(fw_is_unlocked)), r.row == 13 || r.row == 14 || r.row == 15 ? 1 : 0);

    auto sent = args_of(KORVI_SVC(fw_send_message));
    if (r.sent) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], (std::vector<uint32_t>{0x4209, 0x193, r.sent}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_EQ(calls(KORVI_SVC(fw_create_csm)), r.opens == kNothing ? 0 : 1);
    EXPECT_EQ(calls(KORVI_SVC(fw_create_menu)), r.opens == kList ? 1 : 0);
    EXPECT_EQ(calls(KORVI_SVC(fw_create_gui)), r.opens == kIdleSwitch ? 1 : 0);
    if (r.opens == kNothing && r.mode == 0) {
      EXPECT_EQ(stack_names(), before);
    }
    // The hook itself never leaves a key-up of the sent key behind.
    keys().clear_log();
    phone->settle();
    for (const KeyRecord& k : keys().log()) EXPECT_NE(k.msg, 0x194u);
    *var<int>("mode") = 0;
  }
}

// With the sent key-down reaching the hook before the user lets go: the
// firmware gets one ordinary red-key press and the application closes.
TEST_P(KeyHook, LongRedPressBecomesTheFirmwaresRedKey) {
  for (uint32_t red_mode : {1u, 2u}) {
    fresh_phone();
    ASSERT_TRUE(install());
    configure(kCfgRedButton, red_mode);
    phone->open_app("A");
    phone->open_app("B");
    keys().key(0x0C, 0x193);
    EXPECT_EQ(keys().log().back().swallowed_by, 0) << "the user's key-down is swallowed";
    mark();
    // mode_red is set before the key-down is sent, so a firmware that passed
    // the sent key-down to the hooks at once would find it set.
    int mode_red_when_sent = -1;
    int* mode_red_var = var<int>("mode_red");
    phone->on_trace = [&](const TraceEntry& e) {
      if (e.number == KORVI_SVC(fw_send_message)) mode_red_when_sent = *mode_red_var;
    };
    keys().key(0x0C, 0x195);
    phone->on_trace = nullptr;
    EXPECT_EQ(mode_red_when_sent, 1);
    EXPECT_EQ(mode_red(), 1);
    EXPECT_EQ(calls(KORVI_SVC(fw_send_message)), 1);
    phone->settle();  // the sent key-down passes and the firmware closes B
    EXPECT_EQ(mode_red(), 0);
    EXPECT_EQ(stack_names(), (std::vector<std::string>{"idle", "A"}));
    keys().key(0x0C, 0x194);
    phone->settle();
    // The key-up then found mode_red at 0: A is not the idle screen, so a
    // short-press action follows in both modes.
    if (red_mode == 1) {
      EXPECT_EQ(stack_names(), (std::vector<std::string>{"idle"})) << "Classic: A's window closed";
    } else {
      EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "idle"})) << "Hide all tasks";
    }
    EXPECT_EQ(mode(), 0);
  }
}

// The user's key-up reaches the hook before the sent key-down.
TEST_P(KeyHook, KeyUpOvertakingTheSentKeyDown) {
  ASSERT_TRUE(install());
  configure(kCfgRedButton, 1);
  phone->open_app("A");
  keys().key(0x0C, 0x193);
  keys().key(0x0C, 0x195);  // queues the sent key-down
  ASSERT_EQ(phone->pending(), 1u);
  keys().key(0x0C, 0x194);  // delivered at once, ahead of it
  EXPECT_EQ(mode_red(), 0);
  EXPECT_EQ(keys().log().back().swallowed_by, -1) << "row 6 passes the key-up on";
  phone->settle();
  EXPECT_EQ(keys().log().back().swallowed_by, 0) << "row 5 swallows the late key-down";
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"idle", "A"})) << "nothing reached the firmware";
}

TEST_P(KeyHook, ClassicShortPressIsOneRightSoftKeyDown) {
  ASSERT_TRUE(install());
  configure(kCfgRedButton, 1);
  phone->open_app("A");
  phone->open_app("B");
  keys().clear_log();
  keys().press(0x0C);
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  for (const KeyRecord& k : keys().log())
    if (k.sent) seen.emplace_back(k.key, k.msg);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, uint32_t>>{{0x04, 0x193}}));
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"idle", "A"})) << "B's window closed by the right soft key";
}

TEST_P(KeyHook, HideAllTasksBringsTheIdleScreenOverEveryTask) {
  for (uint32_t red_mode : {2u, 3u}) {
    fresh_phone();
    ASSERT_TRUE(install());
    configure(kCfgRedButton, red_mode);
    for (const char* n : {"A", "B", "C"}) phone->open_app(n);
    keys().press(0x0C);
    EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "C", "idle"}));
    EXPECT_EQ(phone->gui().front(), Phone::kIdleWindowId);
    EXPECT_EQ(mode(), 0);
    // On the idle screen the red key is the firmware's again.
    mark();
    keys().press(0x0C);
    EXPECT_EQ(calls(KORVI_SVC(fw_create_csm)), 0);
    EXPECT_EQ(stack_names(), (std::vector<std::string>{"A", "B", "C", "idle"}));
  }
}

TEST_P(KeyHook, ShortRedPressWhileTheSwitcherIsOpenDoesNothing) {
  ASSERT_TRUE(install());
  configure(kCfgRedButton, 2);
  phone->open_app("A");
  keys().hold(kKeyEnter);
  ASSERT_EQ(mode(), -1);
  mark();
  keys().key(0x0C, 0x193);
  EXPECT_EQ(keys().log().back().swallowed_by, 0);
  keys().key(0x0C, 0x194);
  EXPECT_EQ(keys().log().back().swallowed_by, 0);
  phone->settle();
  EXPECT_EQ(calls(KORVI_SVC(fw_send_message)), 0);
  EXPECT_EQ(calls(KORVI_SVC(fw_create_csm)), 0);
  EXPECT_EQ(top_name(), "switcher");
  keys().press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

TEST_P(KeyHook, LongEnterOpensTheSwitcherAsTheLockAllows) {
  struct Case {
    bool locked;
    int ena_lock;
    bool opens;
  } cases[] = {{false, 0, true}, {true, 0, false}, {true, 1, true}, {false, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.locked) + "/" + std::to_string(c.ena_lock));
    fresh_phone();
    ASSERT_TRUE(install());
    configure(kCfgLock, static_cast<uint32_t>(c.ena_lock));
    phone->open_app("A");
    if (c.locked) keys().lock();
    keys().clear_log();
    keys().hold(kKeyEnter);
    ASSERT_EQ(keys().log().size(), 3u);
    EXPECT_EQ(keys().log()[0].swallowed_by, -1) << "Enter's key-down passes";
    EXPECT_EQ(keys().log()[1].swallowed_by, 0) << "the long press is swallowed";
    EXPECT_EQ(keys().log()[2].swallowed_by, -1) << "Enter's key-up passes";
    EXPECT_EQ(top_name(), c.opens ? "switcher" : "A");
    EXPECT_EQ(mode(), c.opens ? -1 : 0);
    if (c.opens) {
      // A second long press while it is open opens nothing more.
      mark();
      keys().key(kKeyEnter, 0x195);
      EXPECT_EQ(calls(KORVI_SVC(fw_create_csm)), 0);
      EXPECT_EQ(calls(KORVI_SVC(fw_is_unlocked)), 0);
    }
    if (c.locked) keys().unlock();
    keys().press(kKeyRightSoft);
    EXPECT_EQ(mode(), 0);
  }
}

KORVI_BOTH_IMAGES(KeyHook);

}  // namespace
}  // namespace korvi::test
