// A typical switch, step by step, as the user makes it.
#include "tests/core_fixture.h"

namespace korvi::test {
namespace {

// Drives the task switcher through the keypad alone and reads back the screen, the task stack and
// the switcher's variables. Each test installs, opens lettered apps, holds Enter to bring up the
// task list, then leaves it by Enter, the left soft key or the right one. A mode of -1 means the
// switcher is open, 0 that it has ended.
class Switch : public CoreTest {};

TEST_P(Switch, LongEnterThenEnterBringsTheSecondListedTaskToTheFront) {
  ASSERT_TRUE(install());
  for (const char* n : {"A", "B", "C"}) phone->open_app(n);
  ASSERT_EQ(stack_names(), (std::vector<std::string>{"idle", "A", "B", "C"}));

  // 1-4: the long press opens the task list, item 1 selected.
  keys().key(kKeyEnter, 0x193);
  mark();
  keys().key(kKeyEnter, 0x195);
  EXPECT_EQ(keys().log().back().swallowed_by, 0);
  EXPECT_EQ(mode(), -1);
  EXPECT_EQ(top_name(), "switcher");
  EXPECT_EQ(*var<int>("my_csm_id"), static_cast<int>(phone->queue()->top->id));
  Screen s = screen();
  EXPECT_EQ(s.kind, WindowKind::Menu);
  EXPECT_EQ(s.header, "Korvi2.0: 4 dialogs");
  // Asserted, not just expected, because items[3] is read next.
  ASSERT_EQ(s.items.size(), 4u);
  EXPECT_EQ(s.items[3], "IDLE Screen");
  // Indexes start at 0 and the newest task comes first, so item 1 is B, the task below C.
  EXPECT_EQ(s.selected, 1);
  EXPECT_EQ(s.left, "Idle");
  EXPECT_EQ(s.right, "Back");
  // The configuration was read afresh before the task was created.
  EXPECT_LT(first(KORVI_SVC(fw_open)), first(KORVI_SVC(fw_create_csm)));
  keys().key(kKeyEnter, 0x194);
  EXPECT_EQ(top_name(), "switcher") << "Enter's key-up leaves the menu alone";

  // 5-6: Enter switches to B; the menu and the switcher task close.
  mark();
  keys().press(kKeyEnter);
  EXPECT_FALSE(screen().dimmed && screen().kind == WindowKind::Menu);
  EXPECT_EQ(calls(KORVI_SVC(fw_draw_rounded_frame)), 1) << "the dim overlay";
  EXPECT_EQ(mode(), 0);
  // Names run bottom to top. The stack rotates: C, which lay above B, goes beneath idle, while
  // idle, A and B keep their order.
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"C", "idle", "A", "B"}));
  EXPECT_EQ(top_name(), "B");
  EXPECT_EQ(phone->gui().front_window()->owner, phone->queue()->top->id);
  EXPECT_EQ(*var<uint32_t>("nltop"), 0u) << "the name list is freed with the task";
}

TEST_P(Switch, TheLeftSoftKeyAndEnterOnTheIdleItemGiveTheSameOrder) {
  std::vector<std::string> orders[2];
  for (int way = 0; way < 2; ++way) {
    // The first pass reorders the stack, so the second needs a new phone to start from the same
    // one.
    fresh_phone();
    ASSERT_TRUE(install());
    for (const char* n : {"A", "B", "C"}) phone->open_app(n);
    keys().hold(kKeyEnter);
    if (way == 0) {
      keys().press(kKeyLeftSoft);
    } else {
      // Selection starts at 1, so two steps down reach 3, the idle item.
      for (int i = 0; i < 2; ++i) keys().press(kKeyNavDown);
      ASSERT_EQ(screen().selected, 3);
      keys().press(kKeyEnter);
    }
    orders[way] = stack_names();
    EXPECT_EQ(mode(), 0);
  }
  EXPECT_EQ(orders[0], (std::vector<std::string>{"A", "B", "C", "idle"}));
  // Equality alone would also pass if both ways were wrong alike, hence the literal order above.
  EXPECT_EQ(orders[0], orders[1]);
}

TEST_P(Switch, BackMovesNothing) {
  ASSERT_TRUE(install());
  for (const char* n : {"A", "B"}) phone->open_app(n);
  keys().hold(kKeyEnter);
  mark();
  keys().press(kKeyRightSoft);
  EXPECT_EQ(calls(KORVI_SVC(fw_draw_rounded_frame)), 0);
  EXPECT_EQ(stack_names(), (std::vector<std::string>{"idle", "A", "B"}));
  EXPECT_EQ(mode(), 0);
}

KORVI_BOTH_IMAGES(Switch);

}  // namespace
}  // namespace korvi::test
