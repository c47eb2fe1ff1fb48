// The task-list menu: its item texts, its key table, and what Enter and the
// left soft key leave in front.
#include <cstring>

#include "firmware/services.h"
#include "tests/switcher_fixture.h"

namespace korvi::test {
namespace {

class TaskListMenu : public SwitcherTest {
 protected:
  uint32_t menu() { return switcher()->gui_id; }
  const Window* menu_window() { return gui().window(menu()); }

  // Calls the key handler as the firmware does, with a menu key message in
  // the arena; returns its result.
  int32_t onkey(uint32_t key, uint32_t msg, int16_t keys) {
    const Window* w = menu_window();
    if (!w) {
      ADD_FAILURE() << "the task-list menu is not open";
      return 99;
    }
    uint32_t m = phone->alloc_firmware(sizeof(Message), "key message");
    uint32_t k = phone->alloc_firmware(sizeof(MenuKeyMessage), "menu key message");
    at<Message>(m)->code = msg;
    at<Message>(m)->subcode = key;
    at<MenuKeyMessage>(k)->keys = keys;
    at<MenuKeyMessage>(k)->message = at<Message>(m);
    uint32_t r = 0, handle = w->handle;
    phone->top_level([&] { r = phone->invoke(sym("mm_menu_onkey"), handle, k); });
    phone->free_firmware(k);
    phone->free_firmware(m);
    return static_cast<int32_t>(r);
  }

  // Redraws the menu: the item handler is asked for every item again.
  void redraw() {
    phone->top_level([&] { gui().invalidate(menu()); });
  }
  // Capacity of the wide string the menu shows for an item.
  uint32_t capacity(int index) { return phone->wide().capacity(menu_window()->shown_text.at(index)); }

  void set_text(const char* name, const std::string& value) {
    char* field = var<char>(name);
    std::memset(field, 0, 128);
    std::memcpy(field, value.c_str(), value.size());
  }
};

TEST_P(TaskListMenu, ItemsShowTheNamesOrAPlaceholder) {
  auto t = build("A B");
  // B's key is the last 9 bytes of the text: its name is empty.
  write_list(line(t["A"], "Alpha") + key(t["B"]) + " ");
  open_switcher(0);
  EXPECT_EQ(screen().items, (std::vector<std::string>{"", "Alpha", "IDLE Screen"}));
  // Each wide string holds its name exactly, whatever the entry's capacity.
  EXPECT_EQ(capacity(0), 0u);
  EXPECT_EQ(capacity(1), 5u);
  EXPECT_EQ(capacity(2), 11u);

  // An entry without a name.
  NameListEntry* top = at<NameListEntry>(*var<uint32_t>("nltop"));
  uint32_t name = top->name;
  top->name = 0;
  redraw();
  EXPECT_EQ(screen().items[0], "no name???");
  EXPECT_EQ(capacity(0), 16u);
  top->name = name;

  // Items without an entry.
  call("ClearNL");
  redraw();
  EXPECT_EQ(screen().items, (std::vector<std::string>(3, "error!!!")));
  EXPECT_EQ(capacity(2), 16u);
  press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

// The list rebuilt shorter while the menu stays open (a task closed): the
// items past its end have no entry, also when the item before them was the
// list's last entry.
TEST_P(TaskListMenu, ItemsPastTheEndOfAShorterListShowTheError) {
  auto t = build_named("A B");
  open_switcher(0);
  EXPECT_EQ(screen().items, (std::vector<std::string>{"B", "A", "IDLE Screen"}));
  close(t["A"]);
  ASSERT_EQ(call("GetNumberOfDialogs"), 2u);
  redraw();
  EXPECT_EQ(screen().items, (std::vector<std::string>{"B", "IDLE Screen", "error!!!"}));
  EXPECT_TRUE(take_faults().empty());
  press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

// Without a wide string for its text (the item's record was had), an item
// is left as it was, whatever it would show: nothing is set, nothing leaks.
TEST_P(TaskListMenu, AnItemWithoutAWideStringIsLeftAsItWas) {
  struct Case {
    const char* name;
    int index;
    bool unnamed;     // the entry's name is taken away first
    bool cleared;     // the list is cleared first: no entry at all
    const char* shows;  // what the item showed before, and still shows
  } cases[] = {
      {"a named entry", 1, false, false, "Alpha"},
      {"an entry without a name", 0, true, false, "no name???"},
      {"no entry", 2, false, true, "error!!!"},
  };
  auto t = build("A B");
  write_list(line(t["A"], "Alpha") + line(t["B"], "Bee"));
  open_switcher(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NameListEntry* top = at<NameListEntry>(*var<uint32_t>("nltop"));
    const uint32_t name = top->name;
    if (c.unnamed) top->name = 0;
    if (c.cleared) call("ClearNL");
    redraw();
    ASSERT_EQ(screen().items.at(static_cast<size_t>(c.index)), c.shows);
    const uint32_t shown = menu_window()->shown_text.at(static_cast<size_t>(c.index));
    const uint32_t handle = menu_window()->handle;
    phone->fail_malloc_nth(2);  // the item's record, then its wide string
    phone->top_level([&] { phone->invoke(sym("mm_menu_iconhndl"), handle, static_cast<uint32_t>(c.index)); });
    phone->fail_malloc_nth(0);
    EXPECT_EQ(menu_window()->shown_text.at(static_cast<size_t>(c.index)), shown);
    EXPECT_EQ(screen().items.at(static_cast<size_t>(c.index)), c.shows);
    EXPECT_TRUE(take_faults().empty());
    if (c.unnamed) top->name = name;
  }
  press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

// The menu asks for its items in order, on every draw: each item of a long
// list is made from its own entry by the same calls, in the same order.
TEST_P(TaskListMenu, EveryDrawMakesEachItemFromItsOwnEntry) {
  std::string tasks;
  std::vector<std::string> shown;
  for (int i = 0; i < 40; ++i) {
    std::string name = "T" + std::to_string(i);
    tasks += (i ? " " : "") + name;
    shown.insert(shown.begin(), name);
  }
  shown.push_back("IDLE Screen");
  build_named(tasks);
  open_switcher(0);
  EXPECT_EQ(screen().items, shown);
  std::vector<NameListEntry> list = entries();
  ASSERT_EQ(list.size(), shown.size());

  for (int draw = 0; draw < 2; ++draw) {
    SCOPED_TRACE(draw);
    const size_t from = phone->trace().size();
    redraw();
    EXPECT_EQ(screen().items, shown);
    const std::vector<TraceEntry> calls(phone->trace().begin() + static_cast<long>(from), phone->trace().end());
    ASSERT_EQ(calls.size(), 5 * list.size());
    const uint32_t handle = menu_window()->handle;
    for (size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      const TraceEntry* c = &calls[5 * i];
      EXPECT_EQ(c[0].number, static_cast<uint32_t>(KORVI_SVC(fw_alloc_menu_item)));
      EXPECT_EQ(c[0].args[0], handle);
      EXPECT_EQ(c[1].number, static_cast<uint32_t>(KORVI_SVC(fw_wstrlen)));
      EXPECT_EQ(c[1].args[0], list[i].name);
      EXPECT_EQ(c[2].number, static_cast<uint32_t>(KORVI_SVC(fw_alloc_menu_ws)));
      EXPECT_EQ(c[2].args, (std::vector<uint32_t>{handle, c[1].result}));
      EXPECT_EQ(c[3].number, static_cast<uint32_t>(KORVI_SVC(fw_wstrcpy)));
      EXPECT_EQ(c[3].args, (std::vector<uint32_t>{c[2].result, list[i].name}));
      EXPECT_EQ(c[4].number, static_cast<uint32_t>(KORVI_SVC(fw_set_menu_item_text)));
      EXPECT_EQ(c[4].args, (std::vector<uint32_t>{handle, c[0].result, c[2].result, static_cast<uint32_t>(i)}));
    }
  }
  press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

// One row per key event: the handler's result and what it did. The stack
// is I A B C under the switcher task, item 1 (B) selected; bookmarks 1 and
// 9 have files, bookmark 5 has the row's file.
TEST_P(TaskListMenu, KeyTable) {
  enum Effect { kNothing, kBookmarkMenu, kLaunch, kToIdle, kToSelected };
  struct Case {
    const char* name;
    uint32_t key;
    uint32_t msg;
    int16_t keys;  // what the menu key message reports besides the event
    int32_t result;
    Effect effect;
    std::string bm5 = "";
    std::string launched = "";
  } cases[] = {
      {"digit 0 opens the bookmark menu", 0x30, kKeyDown, 0x30, -1, kBookmarkMenu},
      {"digit 1 launches bookmark 1", 0x31, kKeyDown, 0x31, 1, kLaunch, "", "4:\\Misc\\one.txt"},
      {"digit 5 without a file", 0x35, kKeyDown, 0x35, -1, kNothing},
      {"digit 5 with a file", 0x35, kKeyDown, 0x35, 1, kLaunch, "4:\\Misc\\five.txt", "4:\\Misc\\five.txt"},
      {"digit 9 launches bookmark 9", 0x39, kKeyDown, 0x39, 1, kLaunch, "", "4:\\Misc\\nine.txt"},
      // The codes on either side of the digits are no digits.
      {"the code below digit 0", 0x2F, kKeyDown, 0x2F, 0, kNothing},
      {"the code above digit 9", 0x3A, kKeyDown, 0x3A, 0, kNothing},
      {"left soft key goes idle", kKeyLeftSoft, kKeyDown, kSoftCodeLeft, 1, kToIdle},
      {"right soft key closes", kKeyRightSoft, kKeyDown, kSoftCodeRight, 1, kNothing},
      {"Enter switches", kKeyEnter, kKeyDown, kSoftCodeMiddle, 1, kToSelected},
      {"another key", kKeyNavDown, kKeyDown, static_cast<int16_t>(kKeyNavDown), 0, kNothing},
      {"the red key", kKeyRed, kKeyDown, kKeyRed, 0, kNothing},
      // keys plays no part: the key code decides.
      {"right soft key reported as Idle", kKeyRightSoft, kKeyDown, kSoftCodeLeft, 1, kNothing},
      {"Enter reported as Back", kKeyEnter, kKeyDown, kSoftCodeRight, 1, kToSelected},
      {"left soft key reported with the Back soft code", kKeyLeftSoft, kKeyDown, kSoftCodeRight, 1, kToIdle},
      // Only key-downs are handled.
      {"Enter up", kKeyEnter, kKeyUp, kSoftCodeMiddle, 0, kNothing},
      {"Enter long", kKeyEnter, kKeyLong, kSoftCodeMiddle, 0, kNothing},
      {"left soft key up", kKeyLeftSoft, kKeyUp, kSoftCodeLeft, 0, kNothing},
      {"right soft key long", kKeyRightSoft, kKeyLong, kSoftCodeRight, 0, kNothing},
      {"digit 0 up", 0x30, kKeyUp, 0x30, 0, kNothing},
      {"digit 1 long", 0x31, kKeyLong, 0x31, 0, kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_named("A B C");
    phone->overlays.clear();
    phone->launcher().clear_launches();
    open_switcher(0);
    ASSERT_NE(switcher(), nullptr);
    set_text("BM1FILE", "4:\\Misc\\one.txt");
    set_text("BM5FILE", c.bm5);
    set_text("BM9FILE", "4:\\Misc\\nine.txt");
    uint32_t id = menu();

    EXPECT_EQ(onkey(c.key, c.msg, c.keys), c.result);

    const char* order = c.effect == kToIdle ? "A B C I switcher"
                        : c.effect == kToSelected ? "C I A B switcher"
                                                  : "I A B C switcher";
    EXPECT_EQ(upper(), order);
    EXPECT_EQ(phone->overlays.size(), c.effect == kToIdle || c.effect == kToSelected ? 1u : 0u);
    EXPECT_EQ(screen().header, c.effect == kBookmarkMenu ? "Bookmarks..." : "Korvi2.0: 4 dialogs");
    EXPECT_NE(gui().window(id), nullptr);  // the firmware closes it, on the result
    const auto& launches = phone->launcher().launches();
    if (c.launched.empty()) {
      EXPECT_TRUE(launches.empty());
    } else {
      ASSERT_EQ(launches.size(), 1u);
      EXPECT_EQ(launches[0].path, c.launched);
    }

    gui().close(id);
    phone->settle();
    EXPECT_EQ(mode(), 0);
  }
}

// What each way of leaving the menu leaves in front, driven through the
// keypad as the user does it.
TEST_P(TaskListMenu, EnterAndTheLeftSoftKeyBringTheChosenTaskToFront) {
  struct Case {
    const char* name;
    std::vector<uint32_t> keys;
    const char* order;
    const char* front;
  } cases[] = {
      {"Enter right after opening: the second listed task", {kKeyEnter}, "C I A B", "B"},
      {"Enter on the topmost task: no change", {kKeyNavUp, kKeyEnter}, "I A B C", "C"},
      {"Enter on IDLE Screen", {kKeyNavDown, kKeyNavDown, kKeyEnter}, "A B C I", "I"},
      {"the left soft key", {kKeyLeftSoft}, "A B C I", "I"},
  };
  std::vector<std::string> orders;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_named("A B C");
    phone->overlays.clear();
    open_switcher(0);
    for (uint32_t k : c.keys) press(k);
    EXPECT_EQ(mode(), 0);
    EXPECT_EQ(upper(), c.order);
    EXPECT_EQ(front_task(), c.front);
    EXPECT_EQ(phone->overlays.size(), 1u);
    orders.push_back(upper());
  }
  // The left soft key and Enter on "IDLE Screen" give one order.
  EXPECT_EQ(orders[2], orders[3]);
}

TEST_P(TaskListMenu, WithOneTaskListedNothingMoves) {
  for (uint32_t k : {kKeyEnter, kKeyLeftSoft}) {
    SCOPED_TRACE(key_name(k));
    build_named("");
    phone->overlays.clear();
    open_switcher(0);
    EXPECT_EQ(screen().items, (std::vector<std::string>{"IDLE Screen"}));
    press(k);
    EXPECT_EQ(mode(), 0);
    EXPECT_EQ(upper(), "I");
    EXPECT_TRUE(phone->overlays.empty());
    EXPECT_EQ(screen().kind, WindowKind::Idle);
  }
}

// No name-list entry can be had, so the menu has no items: Enter finds no
// entry for the selected index, switches nothing and closes the menu.
TEST_P(TaskListMenu, EnterWithoutAnEntryClosesTheMenu) {
  build_named("A B C");
  phone->fail_malloc_size(sizeof(NameListEntry));
  open_switcher(0);
  phone->fail_malloc_size(0);
  EXPECT_EQ(screen().header, "Korvi2.0: 0 dialogs");
  EXPECT_TRUE(screen().items.empty());
  press(kKeyEnter);
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(upper(), "I A B C");
  EXPECT_TRUE(phone->overlays.empty());
  EXPECT_EQ(front_task(), "C");
}

// The selected task closes while the menu is open: Enter switches nothing
// and the stack stays whole.
TEST_P(TaskListMenu, EnterOnATaskThatHasClosedSwitchesNothing) {
  auto t = build_named("A B C");
  open_switcher(0);
  ASSERT_EQ(screen().items[1], "B");
  uint32_t b = t["B"]->id;
  phone->top_level([&] { phone->close_task(b); });
  EXPECT_EQ(upper(), "I A C switcher");
  press(kKeyEnter);
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(upper(), "I A C");
  EXPECT_TRUE(phone->overlays.empty());
  EXPECT_EQ(front_task(), "C");
}

KORVI_BOTH_IMAGES(TaskListMenu);

}  // namespace
}  // namespace korvi::test
