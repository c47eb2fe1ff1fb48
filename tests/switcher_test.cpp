// The switcher task: both ways it opens and ends, the CSM list file it reads,
// the messages it reacts to, the idle-switch window and what happens when
// the firmware cannot make the task or its window.
#include <cstring>
#include <functional>

#include "tests/config_block.h"
#include "tests/switcher_fixture.h"

namespace korvi::test {
namespace {

class Switcher : public SwitcherTest {
 protected:
  const char* text() { return var<char>("csm_text"); }
  size_t text_length() { return strnlen(text(), 32768); }
};

TEST_P(Switcher, ListModeOpensSwitchesToTheChosenTaskAndEnds) {
  auto t = build_named("A B C");
  open_switcher(0);

  // Open: the switcher task on top, its menu in front with item 1 selected.
  SwitcherCsmRecord* s = switcher();
  ASSERT_NE(s, nullptr);
  uint32_t id = s->base.id;
  EXPECT_EQ(mode(), -1);
  EXPECT_EQ(upper(), "I A B C switcher");
  Screen sc = screen();
  EXPECT_EQ(sc.kind, WindowKind::Menu);
  EXPECT_EQ(sc.window, s->gui_id);
  EXPECT_EQ(sc.owner, id);
  // The create handler has set both words of the record the firmware leaves to it.
  EXPECT_EQ(s->base.state, 0);
  EXPECT_EQ(s->base.unk20, 0u);
  EXPECT_EQ(sc.header, "Korvi2.0: 4 dialogs");
  EXPECT_EQ(sc.items, (std::vector<std::string>{"C", "B", "A", "IDLE Screen"}));
  EXPECT_EQ(sc.selected, 1);
  const HeaderDescriptor* h = var<HeaderDescriptor>("mm_menuhdr");
  EXPECT_EQ(h->rect.x1, 0);
  EXPECT_EQ(h->rect.y1, 24);
  EXPECT_EQ(h->rect.x2, 131);
  EXPECT_EQ(h->rect.y2, 18 + 24);

  // Switch: B goes directly below the switcher task; the menu closes.
  phone->keypad().key(kKeyEnter, kKeyDown);
  EXPECT_EQ(upper(), "C I A B switcher");
  EXPECT_EQ(gui().window(s->gui_id), nullptr);
  ASSERT_EQ(phone->overlays.size(), 1u);
  const Overlay& o = phone->overlays[0];
  EXPECT_EQ((std::vector<int>{o.x1, o.y1, o.x2, o.y2}), (std::vector<int>{0, 24, 131, 175}));
  EXPECT_EQ(std::vector<uint8_t>(o.brush, o.brush + 4), (std::vector<uint8_t>{0, 0, 0, 0x32}));
  EXPECT_EQ(mode(), -1);  // the window-closed message is still on its way

  // Close: the message ends the task; the chosen task is in front.
  phone->settle();
  phone->keypad().key(kKeyEnter, kKeyUp);
  EXPECT_FALSE(phone->is_live(id));
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(my_csm_id(), static_cast<int>(id));  // never cleared
  EXPECT_EQ(*var<uint32_t>("nltop"), 0u);
  EXPECT_EQ(upper(), "C I A B");
  EXPECT_EQ(front_task(), "B");

  // The next opening overwrites the id.
  open_switcher(0);
  EXPECT_NE(my_csm_id(), static_cast<int>(id));
  EXPECT_EQ(mode(), -1);
  press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

TEST_P(Switcher, IdleSwitchPutsTheIdleScreenInFrontAndFreesItsRecord) {
  build_named("A B C");
  uint32_t record = 0, window = 0;
  phone->top_level([&] {
    phone->invoke(sym("do_gui"), 1u);
    // Created, not drawn yet.
    EXPECT_EQ(mode(), -1);
    EXPECT_EQ(do_idle(), 1);
    EXPECT_EQ(upper(), "I A B C switcher");
    SwitcherCsmRecord* s = switcher();
    ASSERT_NE(s, nullptr);
    const Window* w = gui().window(s->gui_id);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->kind, WindowKind::GuiRecord);
    window = w->id;
    record = w->record;
    ASSERT_NE(phone->arena().block(record), nullptr);
    EXPECT_EQ(phone->arena().block(record)->kind, BlockKind::Heap);
    const GuiRecord* g = at<GuiRecord>(record);
    EXPECT_EQ(addr_of(g->canvas), sym("Canvas"));
    EXPECT_EQ(addr_of(g->methods), sym("gui_methods"));
    EXPECT_EQ(addr_of(g->free_fn), phone->kept(KORVI_SVC(fw_mfree_address)));
    EXPECT_EQ(g->word48, 2u);
    EXPECT_EQ(g->state, 1);  // the firmware has called slot 1 once
    // Every other byte is zero.
    const uint8_t* b = at<uint8_t>(record);
    for (unsigned i = 0; i < sizeof(GuiRecord); ++i) {
      bool named = i < 8 || i == 12 || (i >= 32 && i < 36) || i >= 48;
      if (!named) {
        EXPECT_EQ(b[i], 0) << "byte " << i;
      }
    }
    const Rect* c = var<Rect>("Canvas");
    EXPECT_EQ((std::vector<int>{c->x1, c->y1, c->x2, c->y2}), (std::vector<int>{0, 0, 131, 175}));
  });

  // Drawn once: the idle task below the switcher task, the window gone and
  // its record freed; no dim overlay.
  EXPECT_EQ(do_idle(), 0);
  EXPECT_EQ(upper(), "A B C I switcher");
  EXPECT_EQ(gui().window(window), nullptr);
  EXPECT_EQ(phone->arena().block(record), nullptr);
  EXPECT_TRUE(phone->overlays.empty());
  EXPECT_EQ(mode(), -1);

  // The window-closed message ends the task: the idle screen is in front,
  // the other tasks below it in their former order.
  phone->settle();
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(switcher(), nullptr);
  EXPECT_EQ(*var<uint32_t>("nltop"), 0u);
  EXPECT_EQ(upper(), "A B C I");
  EXPECT_EQ(screen().kind, WindowKind::Idle);
}

TEST_P(Switcher, BackMovesNothing) {
  build_named("A B C");
  open_switcher(0);
  press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(switcher(), nullptr);
  EXPECT_EQ(upper(), "I A B C");
  EXPECT_EQ(front_task(), "C");
  EXPECT_TRUE(phone->overlays.empty());
}

TEST_P(Switcher, OnlyItsOwnWindowClosingEndsTheTask) {
  build_named("A B");
  open_switcher(0);
  SwitcherCsmRecord* s = switcher();
  ASSERT_NE(s, nullptr);
  uint32_t id = s->base.id, menu = s->gui_id;

  // The bookmark menu belongs to the switcher task too; its closing
  // ("Close", left to the firmware) sends the task a window-closed message.
  press(kKeyDigit0);
  Screen bm = screen();
  ASSERT_EQ(bm.header, "Bookmarks...");
  EXPECT_EQ(bm.owner, id);
  press(kKeyRightSoft);
  EXPECT_EQ(gui().window(bm.window), nullptr);
  EXPECT_TRUE(phone->is_live(id));
  EXPECT_EQ(mode(), -1);
  EXPECT_EQ(screen().window, menu);

  struct Case {
    const char* name;
    uint32_t code;
    uint32_t data0;
    bool ends;
  } cases[] = {
      {"another window closed", kMsgGuiClosed, menu + 100, false},
      {"another message about its window", kMsgCallHide, menu, false},
      {"its window closed", kMsgGuiClosed, menu, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t r = 0;
    phone->top_level([&] { r = phone->deliver_message(id, c.code, 0, c.data0); });
    EXPECT_EQ(r, 1u);
    EXPECT_EQ(phone->is_live(id), !c.ends);
    EXPECT_EQ(mode(), c.ends ? 0 : -1);
  }
  EXPECT_EQ(gui().window(menu), nullptr);
  EXPECT_EQ(upper(), "I A B");
}

// Each opening reads the list file afresh; the rows run in order, each on
// what the ones before left in csm_text.
TEST_P(Switcher, ListFileIsReadUpTo32767BytesAndEndedByANul) {
  auto t = build("A B");
  const std::string head = line(t["A"], "Alpha");
  const std::string tail = "\r\n" + key(t["B"]) + " Beta";
  const std::string full = head + std::string(32767 - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(full.size(), 32767u);
  const std::string beyond = head + std::string(32767 - head.size(), 'x') + tail;
  const std::string a_unknown = "Unknown " + key(t["A"]) + "!";
  const std::string b_unknown = "Unknown " + key(t["B"]) + "!";

  struct Case {
    const char* name;
    bool present;
    std::string content;
    bool read_error;
    std::string text;  // what csm_text holds afterwards
    std::string a, b;  // the names shown
  } cases[] = {
      {"exactly 32767 bytes", true, full, false, full, "Alpha", "Beta"},
      {"one byte more is not read", true, full + "X", false, full, "Alpha", "Beta"},
      {"a name beyond byte 32767 is not seen", true, beyond, false, beyond.substr(0, 32767), "Alpha",
       b_unknown},
      {"an empty file", true, "", false, "", a_unknown, b_unknown},
      {"a short file", true, head, false, head, "Alpha", b_unknown},
      {"a failed read keeps the text", true, line(t["B"], "Other"), true, head, "Alpha", b_unknown},
      {"a missing file after a present one", false, "", false, "", a_unknown, b_unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone->files().clear_faults();
    if (c.present)
      write_list(c.content);
    else
      phone->files().remove(kListFile);
    phone->files().faults_for(kListFile).read_error = c.read_error;
    open_switcher(0);
    EXPECT_EQ(text_length(), c.text.size());
    EXPECT_EQ(std::string(text(), text_length()), c.text);
    EXPECT_EQ(text()[32767], 0);
    EXPECT_EQ(screen().items, (std::vector<std::string>{c.b, c.a, "IDLE Screen"}));
    EXPECT_EQ(phone->files().open_handles(), 0u);
    press(kKeyRightSoft);
    EXPECT_EQ(mode(), 0);
  }
  phone->files().clear_faults();
}

// An idle-switch opening reads no list file: it counts the tasks with the
// text of the last list-mode opening, so hidden tasks count before the first.
TEST_P(Switcher, IdleSwitchCountsWithTheTextOfTheLastListOpening) {
  auto t = build("A");
  write_list(line(t["A"], "!SKIP!"));

  // No list-mode opening yet: A counts, two tasks, the idle task moves.
  open_switcher(1);
  phone->settle();
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(upper(), "A I");

  CsmRecord* a2 = TaskStackTest::open("A2");
  write_list(line(t["A"], "!SKIP!") + line(a2, "!SKIP!"));
  open_switcher(0);
  EXPECT_EQ(screen().items, (std::vector<std::string>{"IDLE Screen"}));
  press(kKeyRightSoft);

  // Now both are hidden: one task listed, nothing moves, the task still ends.
  open_switcher(1);
  phone->settle();
  EXPECT_EQ(mode(), 0);
  EXPECT_EQ(switcher(), nullptr);
  EXPECT_EQ(upper(), "A I A2");
  EXPECT_EQ(front_task(), "A2");
}

TEST_P(Switcher, EveryOpeningReloadsTheConfigurationFirst) {
  auto t = build("A");
  write_list(line(t["A"], "Default"));
  ASSERT_TRUE(phone->files().write_all("4:\\other.txt", line(t["A"], "Other")));
  open_switcher(0);
  EXPECT_EQ(screen().items[0], "Default");
  press(kKeyRightSoft);

  // The configuration file, written at installation, now names another list.
  std::string block;
  ASSERT_TRUE(phone->files().read_all(kFirstConfig, &block));
  ASSERT_EQ(block.size(), kBlockSize);
  std::string path = "4:\\other.txt";
  path.resize(128, '\0');
  block.replace(44, 128, path);
  ASSERT_TRUE(phone->files().write_all(kFirstConfig, block));

  open_switcher(0);
  EXPECT_EQ(screen().items[0], "Other");
  press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

// The firmware's task ids are any nonzero numbers: under each, the switcher
// task is kept, switches and ends.
TEST_P(Switcher, AnyNonzeroTaskIdWillDo) {
  for (uint32_t id : {1u, 0x80000000u, 0xFFFFFFFEu}) {
    SCOPED_TRACE(id);
    build_named("A B C");
    phone->set_next_task_id(id);
    open_switcher(0);
    EXPECT_EQ(my_csm_id(), static_cast<int>(id));
    EXPECT_EQ(mode(), -1);
    ASSERT_NE(switcher(), nullptr);
    phone->keypad().key(kKeyEnter, kKeyDown);
    phone->settle();
    phone->keypad().key(kKeyEnter, kKeyUp);
    EXPECT_EQ(mode(), 0);
    EXPECT_FALSE(phone->is_live(id));
    EXPECT_EQ(upper(), "C I A B");
  }
}

// When the firmware cannot make the task or its window, the switcher does
// not stay half open: mode is 0 again, the stack unchanged, nothing leaks,
// and the next opening works.
TEST_P(Switcher, FailedCreationLeavesTheSwitcherClosed) {
  struct Case {
    const char* name;
    int idle;
    std::function<void(bool)> fail;
  } cases[] = {
      {"no task", 0, [this](bool on) { phone->fail_create_csm = on; }},
      {"no menu", 0, [this](bool on) { gui().fail_create_menu = on; }},
      {"no window", 1, [this](bool on) { gui().fail_create_gui = on; }},
      {"no GUI record", 1, [this](bool on) { phone->fail_malloc_size(on ? sizeof(GuiRecord) : 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build_named("A B C");
    size_t blocks = phone->arena().blocks().size();
    c.fail(true);
    open_switcher(c.idle);
    phone->settle();
    c.fail(false);
    EXPECT_EQ(mode(), 0);
    EXPECT_EQ(switcher(), nullptr);
    EXPECT_EQ(upper(), "I A B C");
    EXPECT_EQ(front_task(), "C");
    EXPECT_EQ(phone->arena().blocks().size(), blocks);
    EXPECT_EQ(*var<uint32_t>("nltop"), 0u);
    EXPECT_TRUE(phone->faults().empty());

    open_switcher(c.idle);
    if (c.idle == 0) {
      EXPECT_EQ(mode(), -1);
      press(kKeyRightSoft);
    }
    phone->settle();
    EXPECT_EQ(mode(), 0);
    EXPECT_EQ(upper(), c.idle ? "A B C I" : "I A B C");
  }
}

TEST_P(Switcher, WindowMethodsKeepTheStateByte) {
  uint32_t record = phone->alloc_firmware(sizeof(GuiRecord), "GUI record");
  GuiRecord* g = at<GuiRecord>(record);
  struct Case {
    const char* method;
    uint8_t before;
    uint8_t after;
  } cases[] = {
      {"method1", 0, 1}, {"method1", 2, 1}, {"method2", 1, 0}, {"method2", 2, 0},
      {"method3", 0, 2}, {"method3", 1, 2}, {"method4", 0, 0}, {"method4", 1, 1},
      {"method4", 2, 1}, {"method5", 2, 2}, {"method8", 1, 1}, {"method9", 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " from " + std::to_string(c.before));
    std::memset(g, 0, sizeof *g);
    g->state = c.before;
    uint32_t r = call(c.method, record);
    EXPECT_EQ(g->state, c.after);
    for (unsigned i = 0; i < sizeof *g; ++i) {
      if (i != 12) {
        EXPECT_EQ(at<uint8_t>(record)[i], 0) << "byte " << i;
      }
    }
    std::string m = c.method;
    if (m == "method5" || m == "method8" || m == "method9") {
      EXPECT_EQ(r, 0u);
    }
  }

  // Slot 7 hands the record to the routine it is given and returns its result.
  std::vector<uint32_t> seen;
  uint32_t routine = phone->add_routine("test routine", [&](const uint32_t* a) {
    seen.push_back(a[0]);
    return 0x5A5Au;
  });
  EXPECT_EQ(call("method7", record, routine), 0x5A5Au);
  EXPECT_EQ(seen, (std::vector<uint32_t>{record}));
  phone->free_firmware(record);
}

KORVI_BOTH_IMAGES(Switcher);

}  // namespace
}  // namespace korvi::test
