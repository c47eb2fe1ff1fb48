// The key hook, row by row, and the red key's state as the user meets it.
#include "tests/core_fixture.h"

namespace korvi::test {
namespace {

class KeyHook : public CoreTest {};

// One case per row of the hook's table, and the edges around them: the
// kit's table, which the benchmarks time too.
TEST_P(KeyHook, EachRowOfTheTable) {
  for (const KeyHookCase& r : key_hook_cases()) {
    SCOPED_TRACE(std::string(r.name) + ": row " + std::to_string(r.row) + " key " + std::to_string(r.key) +
                 " msg " + std::to_string(r.msg) + " mode " + std::to_string(r.red_but_mode));
    fresh_phone();
    ASSERT_TRUE(install());
    configure(kCfgRedButton, static_cast<uint32_t>(r.red_but_mode));
    configure(kCfgLock, static_cast<uint32_t>(r.ena_lock));
    phone->open_app("A");
    phone->open_app("B");
    enter_hook_case(*phone, r);
    std::vector<std::string> before = stack_names();

    mark();
    EXPECT_EQ(call("my_keyhook", r.key, r.msg), r.result);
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
    const bool opens = r.effect == HookEffect::OpensList || r.effect == HookEffect::OpensIdleSwitch;
    EXPECT_EQ(calls(KORVI_SVC(fw_create_csm)), opens ? 1 : 0);
    EXPECT_EQ(calls(KORVI_SVC(fw_create_menu)), r.effect == HookEffect::OpensList ? 1 : 0);
    EXPECT_EQ(calls(KORVI_SVC(fw_create_gui)), r.effect == HookEffect::OpensIdleSwitch ? 1 : 0);
    if (!opens && r.mode == 0) {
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
