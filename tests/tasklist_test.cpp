// The task list: enumeration, naming, the list itself and SwapCSMs.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "tests/switcher_fixture.h"
#include "tests/task_stack.h"

namespace korvi::test {
namespace {

class TaskList : public TaskStackTest {
 protected:
  int enumerate() { return static_cast<int>(call("GetNumberOfDialogs")); }

  // Heap blocks and wide strings alive now.
  size_t owned_blocks() {
    size_t n = 0;
    for (auto& [addr, b] : phone->arena().blocks())
      if (b.kind != BlockKind::Firmware) ++n;
    return n;
  }

  // Replaces each "{NAME}" by the list key of that task ("{name}" in lower
  // case: the key written in lower-case hexadecimal).
  std::string fill(std::string text, const std::map<std::string, CsmRecord*>& tasks) {
    for (auto& [name, rec] : tasks) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (auto [tag, upper_case] : {std::pair{"{" + name + "}", true}, std::pair{"{" + lower + "}", false}}) {
        if (tag == "{" + lower + "}" && lower == name) continue;
        for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag))
          text.replace(at, tag.size(), key(rec, upper_case));
      }
    }
    return text;
  }

  // A task whose list key holds a hexadecimal letter, so that the key in
  // lower case differs from it: the arena is shifted until one does.
  CsmRecord* open_lettered(const std::string& name, const std::string& marker) {
    for (int tries = 0; tries < 256; ++tries) {
      CsmRecord* r = open(name, marker);
      if (key(r).find_first_of("ABCDEF") != std::string::npos) return r;
      close(r);
      phone->alloc_firmware(8, "padding");
    }
    ADD_FAILURE() << "no descriptor address with a hexadecimal letter";
    return open(name, marker);
  }

  const NameListEntry* entry_for(const std::vector<NameListEntry>& list, const CsmRecord* r) {
    for (const NameListEntry& e : list)
      if (e.csm == addr_of(r)) return &e;
    return nullptr;
  }
};

// Display names: the idle task, the marker, the list file and its rules,
// the fallback. X carries the marker; Y is a second task the text names.
TEST_P(TaskList, TasksAreNamedByMarkerListFileOrFallback) {
  const std::string n70(70, 'n'), n63(63, 'n'), m64(64, 'm'), m65(65, 'm');
  struct Case {
    const char* name;
    std::string marker;  // UTF-8, empty: none
    std::string text;    // UTF-8 list text with {X} {x} {Y} {I} keys
    const char* x;       // X's expected name (UTF-8), null: not listed
    const char* y = nullptr;  // Y's expected name, when checked
    int spoilt = 0;      // 1 or 2: that word of X's marker (bytes 44, 48) is made wrong
  } cases[] = {
      {"the list file names tasks", "", "{Y} Other\r\n{X} Mail\r\n", "Mail", "Other"},
      {"a marker wins over the list file", "Плеер", "{X} Player\r\n", "Плеер"},
      {"a marker of 64 characters", m64, "", m64.c_str()},
      {"a marker over 64 characters is not used", m65, "{X} Listed\r\n", "Listed"},
      {"a long marker and no list name", m65 + m65, "", "Unknown {X}!"},
      {"a marker whose first word is wrong is none", "Плеер", "{X} Player\r\n", "Player", nullptr, 1},
      {"a marker whose second word is wrong is none", "Плеер", "{X} Player\r\n", "Player", nullptr, 2},
      {"!SKIP! hides the task", "", "{X} !SKIP!hidden\r\n", nullptr},
      {"!SKIP! alone hides the task", "", "{X} !SKIP!", nullptr},
      {"!skip! in lower case does not", "", "{X} !skip!shown\r\n", "!skip!shown"},
      {"five characters of !SKIP! do not", "", "{X} !SKIP\r\n", "!SKIP"},
      {"a key in lower case never matches", "", "{x} Lower\r\n", "Unknown {X}!"},
      {"no list text", "", "", "Unknown {X}!"},
      {"a name is cut to 63 bytes", "", "{X} " + n70 + "\r\n", n63.c_str()},
      {"63 bytes stay whole", "", "{X} " + n63, n63.c_str()},
      {"bytes 0x80 to 0xFF stay", "", "{X} Ђ№Яя Почта\r\n", "Ђ№Яя Почта"},
      {"a TAB ends the name", "", "{X} Tab\tmore\r\n", "Tab"},
      {"a CR ends the name", "", "{X} Line\rmore", "Line"},
      {"byte 0x1F ends the name", "", "{X} Unit\x1Fmore", "Unit"},
      {"percent signs are plain text", "", "{X} 100% %t %%\r\n", "100% %t %%"},
      {"a key that is the last 9 bytes", "", "{Y} Other\r\n{X} ", "", "Other"},
      {"the first occurrence wins, inside an earlier line", "", "{Y} Holds {X} Inner\r\n{X} Real\r\n", "Inner",
       "Holds {X} Inner"},
      {"the idle task is never named by the list", "", "{I} !SKIP!\r\n{X} Mail\r\n", "Mail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = build("");
    t["X"] = open_lettered("X", utf8_to_cp1251(c.marker));
    if (c.spoilt) at<uint32_t>(addr_of(t["X"]->desc) + kNameMarkerOffset)[c.spoilt] ^= 1;
    t["Y"] = open("Y");
    t["S"] = open_pivot();
    set_list_text(fill(utf8_to_cp1251(c.text), t) + fill("\r\n{S} !SKIP!switcher\r\n", t));

    int count = enumerate();
    std::vector<NameListEntry> list = entries();
    EXPECT_EQ(count, static_cast<int>(list.size()));
    EXPECT_EQ(header(), "Korvi2.0: " + std::to_string(count) + " dialogs");
    EXPECT_EQ(entry_for(list, t["S"]), nullptr);
    const NameListEntry* idle = entry_for(list, t["I"]);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(name_of(*idle), "IDLE Screen");

    const NameListEntry* x = entry_for(list, t["X"]);
    if (!c.x) {
      EXPECT_EQ(x, nullptr);
      EXPECT_EQ(count, 2);
    } else {
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(name_of(*x), fill(c.x, t));
      EXPECT_EQ(count, 3);
    }
    if (c.y) {
      const NameListEntry* y = entry_for(list, t["Y"]);
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(name_of(*y), fill(c.y, t));
    }
    call("ClearNL");
    EXPECT_TRUE(take_faults().empty());
  }
}

TEST_P(TaskList, ListRunsFromTheTopmostTaskAndIsReplacedByEachEnumeration) {
  auto t = build("A B C S");
  set_list_text(fill("{B} Bee\r\n{S} !SKIP!\r\n", t));
  size_t baseline = owned_blocks();
  std::strcpy(var<char>("mmenu_hdr_txt"), "stale");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(enumerate(), 4);
    std::vector<NameListEntry> list = entries();
    ASSERT_EQ(list.size(), 4u);
    std::vector<uint32_t> csms;
    for (const NameListEntry& e : list) csms.push_back(e.csm);
    EXPECT_EQ(csms, (std::vector<uint32_t>{addr_of(t["C"]), addr_of(t["B"]), addr_of(t["A"]), addr_of(t["I"])}));
    EXPECT_EQ(names(), (std::vector<std::string>{"Unknown " + key(t["C"]) + "!", "Bee",
                                                 "Unknown " + key(t["A"]) + "!", "IDLE Screen"}));
    EXPECT_EQ(header(), "Korvi2.0: 4 dialogs");
    // One entry and one wide string per listed task; the earlier list is gone.
    EXPECT_EQ(owned_blocks(), baseline + 8);

    uint32_t e = addr_of(*var<NameListEntry*>("nltop"));
    for (int i = 0; i < 4; ++i, e = at<NameListEntry>(e)->next) EXPECT_EQ(call("get_nlitem", i), e) << i;
    for (int i : {4, 5, -1, INT_MIN}) EXPECT_EQ(call("get_nlitem", i), 0u) << i;
  }
  call("ClearNL");
  EXPECT_EQ(addr_of(*var<NameListEntry*>("nltop")), 0u);
  EXPECT_EQ(owned_blocks(), baseline);
  EXPECT_EQ(call("get_nlitem", 0), 0u);
}

// AddNL takes its name over, null or not: the name is the new head's, or
// freed when no entry can be had (the list then stays as it was), and
// ClearNL frees every entry and the names there are.
TEST_P(TaskList, AddNlTakesItsNameOverAndClearNlFreesWhatThereIs) {
  struct Case {
    const char* name;
    bool named;
    bool memory;  // the entry's allocation succeeds
  } cases[] = {
      {"a name, an entry", true, true},
      {"no name, an entry", false, true},
      {"a name, no entry", true, false},
      {"no name, no entry", false, false},
  };
  build("A");
  const size_t baseline = owned_blocks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(enumerate(), 2);
    const std::vector<std::string> before = names();
    const uint32_t old_head = addr_of(*var<NameListEntry*>("nltop"));
    const uint32_t name = c.named ? phone->wide().alloc(8, BlockKind::WideString, "test name") : 0;
    if (!c.memory) phone->fail_malloc_nth(1);
    call("AddNL", name);
    phone->fail_malloc_nth(0);
    std::vector<NameListEntry> list = entries();
    if (c.memory) {
      ASSERT_EQ(list.size(), 3u);
      EXPECT_EQ(list[0].name, name);
      EXPECT_EQ(list[0].csm, 0u) << "the caller sets it";
      EXPECT_EQ(list[0].next, old_head);
      EXPECT_EQ(owned_blocks(), baseline + 4 + 1 + (c.named ? 1 : 0));
    } else {
      EXPECT_EQ(names(), before);
      EXPECT_EQ(owned_blocks(), baseline + 4) << "the name is freed";
    }
    call("ClearNL");
    EXPECT_EQ(*var<NameListEntry*>("nltop"), nullptr);
    EXPECT_EQ(owned_blocks(), baseline);
    EXPECT_TRUE(take_faults().empty());
  }
}

// find_name: the text right after the first "%08X " key of the task's
// descriptor in csm_text, or the fallback, which the next miss overwrites.
TEST_P(TaskList, FindNameGivesTheTextAfterTheKeyOrTheFallback) {
  auto t = build("A B C");
  const std::string text = fill("{B} Bee\r\n{A} Ay\r\n", t);
  set_list_text(text);
  const uint32_t csm_text = sym("csm_text");
  struct Case {
    const char* task;
    uint32_t at;  // 0: the fallback
  } cases[] = {
      {"A", csm_text + static_cast<uint32_t>(text.find(key(t["A"]))) + 9},
      {"B", csm_text + 9},
      {"C", 0},
      {"I", 0},
  };
  uint32_t fallback = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    const uint32_t got = call("find_name", addr_of(t[c.task]));
    if (c.at) {
      EXPECT_EQ(got, c.at);
      continue;
    }
    if (fallback) {
      EXPECT_EQ(got, fallback) << "one buffer for every miss";
    }
    fallback = got;
    EXPECT_EQ(std::string(at<char>(got)), "Unknown " + key(t[c.task]) + "!");
  }
  EXPECT_TRUE(take_faults().empty());
}

// get_nlitem gives the entry at the index whatever it was asked before: the
// menu asks for its items in order, Enter for any one, and no change of the
// list (AddNL, ClearNL, a new enumeration) leaves a stale answer behind.
TEST_P(TaskList, GetNlitemGivesTheEntryAtTheIndexWhateverWasAskedBefore) {
  auto t = build("A B C D E");
  auto ask = [&](std::initializer_list<int> indices, const char* what) {
    SCOPED_TRACE(what);
    std::vector<uint32_t> list;  // entry addresses, topmost first
    for (uint32_t e = addr_of(*var<NameListEntry*>("nltop")); e && list.size() < 100; e = at<NameListEntry>(e)->next)
      list.push_back(e);
    for (int i : indices) {
      uint32_t expected = i >= 0 && static_cast<size_t>(i) < list.size() ? list[static_cast<size_t>(i)] : 0;
      EXPECT_EQ(call("get_nlitem", static_cast<uint32_t>(i)), expected) << "index " << i;
    }
  };
  ASSERT_EQ(enumerate(), 6);
  ask({0, 1, 2, 3, 4, 5, 6, 0, 1, 2, 3, 4, 5}, "in order, twice, and past the end");
  ask({5, 4, 3, 2, 1, 0, -1, 0}, "backwards");
  ask({2, 2, 5, 1, 4, INT_MAX, 3, INT_MIN, 0, 6, 5}, "jumps");

  // Each change below comes right after index i was given, and the first
  // index asked after it is i + 1, which the old list would have at hand.
  // AddNL puts a new head in front: every index moves on by one.
  ask({2}, "before AddNL");
  uint32_t name = phone->wide().alloc(8, BlockKind::WideString, "test name");
  call("AddNL", name);
  ask({3, 4, 0, 6, 7}, "after AddNL");

  // A new enumeration over a stack with one task fewer.
  ask({2}, "before the enumeration");
  close(t["C"]);
  ASSERT_EQ(enumerate(), 5);
  ask({3, 4, 5, 0, 4}, "after the enumeration");

  // ClearNL: nothing at any index; then a list again.
  ask({1}, "before ClearNL");
  call("ClearNL");
  ask({2, -1, 0}, "after ClearNL");
  ask({1}, "before the next enumeration");
  ASSERT_EQ(enumerate(), 5);
  ask({2, 3, 1}, "after the next enumeration");
}

// The head of the list changes only between taking and releasing the
// scheduler lock, and nothing is allocated or freed while it is held.
TEST_P(TaskList, ListHeadChangesOnlyUnderTheSchedulerLock) {
  build("A B S");
  NameListEntry** nltop = var<NameListEntry*>("nltop");
  std::vector<std::string> problems;
  NameListEntry* last = *nltop;
  uint32_t last_number = 0;
  int locks = 0;
  phone->on_trace = [&](const TraceEntry& e) {
    if (*nltop != last && !(last_number == KORVI_SVC(fw_lock_sched) && e.number == KORVI_SVC(fw_unlock_sched)))
      problems.push_back("head changed outside the lock, before service " + std::to_string(e.number));
    bool memory = e.number == KORVI_SVC(fw_malloc) || e.number == KORVI_SVC(fw_mfree) ||
                  e.number == KORVI_SVC(fw_alloc_ws) || e.number == KORVI_SVC(fw_free_ws);
    if (memory && phone->lock_depth() != 0) problems.push_back("allocation or free under the lock");
    locks += e.number == KORVI_SVC(fw_lock_sched);
    last = *nltop;
    last_number = e.number;
  };
  int count = enumerate();  // over an empty list
  enumerate();              // frees the first list
  call("ClearNL");
  phone->on_trace = nullptr;
  EXPECT_EQ(*nltop, last);
  EXPECT_EQ(*nltop, nullptr);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(locks, 2 * (count + 1) + 1);  // each AddNL and ClearNL once
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_P(TaskList, SwapBringsTheTargetBelowTheSwitcherOrDoesNothing) {
  struct Case {
    const char* name;
    const char* stack;
    const char* hidden;   // besides S
    int silent;
    const char* target;   // "": null
    const char* order;    // the upper stack afterwards
    bool overlay;
    int count;
    bool close_target = false;  // the target closes after the list was built
    bool pivot_gone = false;    // my_csm_id names a closed task
  } cases[] = {
      {"a task", "A B S", "", 0, "A", "B I A S", true, 3},
      {"the idle screen", "A B C S", "", 0, "I", "A B C I S", true, 4},
      {"silent", "A B S", "", 1, "I", "A B I S", false, 3},
      {"the task directly below the switcher", "A B S", "", 0, "B", "I A B S", true, 3},
      {"one listed task, hidden tasks between", "A B S", "A B", 0, "I", "I A B S", false, 1},
      {"only the idle task and the switcher", "S", "", 0, "I", "I S", false, 1},
      {"no target", "A B S", "", 0, "", "I A B S", false, 3},
      {"a target closed since the list was built", "A B S", "", 0, "A", "I B S", false, 2, true},
      {"a target above the switcher", "A S X", "", 0, "X", "I A S X", false, 3},
      {"the switcher itself", "A S", "", 0, "S", "I A S", false, 2},
      {"the switcher task is gone", "A B S", "", 0, "A", "I A B S", false, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = build(c.stack);
    *var<int>("my_csm_id") = static_cast<int>(t["S"]->id);
    std::string text = "{S} !SKIP!\r\n";
    for (const char* h = c.hidden; *h; ++h)
      if (*h != ' ') text += std::string("{") + *h + "} !SKIP!\r\n";
    set_list_text(fill(text, t));
    std::strcpy(var<char>("mmenu_hdr_txt"), "stale");
    CsmRecord* target = *c.target ? t[c.target] : nullptr;
    if (c.close_target) {
      enumerate();
      close(target);
    }
    if (c.pivot_gone) {
      uint32_t gone = phone->open_app("Z");
      *var<int>("my_csm_id") = static_cast<int>(gone);
      phone->top_level([&] { phone->close_task(gone); });
    }
    // What the list will show: the stack before the switch, topmost first.
    std::vector<uint32_t> listed;
    for (CsmRecord* r = under_idle()->next; r; r = r->next) {
      std::string n = phone->task_name(r);
      bool hide = r == t["S"] || (n.size() == 1 && std::strchr(c.hidden, n[0]));
      if (!hide) listed.insert(listed.begin(), addr_of(r));
    }
    phone->overlays.clear();

    call("SwapCSMs", c.silent, target);

    EXPECT_EQ(upper(), c.order);
    EXPECT_EQ(header(), "Korvi2.0: " + std::to_string(c.count) + " dialogs");
    std::vector<uint32_t> csms;
    for (const NameListEntry& e : entries()) csms.push_back(e.csm);
    EXPECT_EQ(csms, listed);
    EXPECT_EQ(static_cast<int>(csms.size()), c.count);
    if (c.overlay) {
      ASSERT_EQ(phone->overlays.size(), 1u);
      const Overlay& o = phone->overlays[0];
      EXPECT_EQ(std::vector<int>({o.x1, o.y1, o.x2, o.y2, o.a, o.b, o.c}),
                std::vector<int>({0, 24, 131, 175, 0, 0, 0}));
      for (const uint8_t* colour : {o.pen, o.brush})
        EXPECT_EQ(std::vector<uint8_t>(colour, colour + 4), std::vector<uint8_t>({0, 0, 0, 0x32}));
    } else {
      EXPECT_TRUE(phone->overlays.empty());
    }
    call("ClearNL");
    EXPECT_TRUE(take_faults().empty());
  }
}

// Whichever allocation of an enumeration fails, that one task is left out
// whole: nothing leaks, nothing faults, and the count matches the list.
TEST_P(TaskList, AllocationFailureLeavesOutOneTaskWhole) {
  build("");
  std::map<std::string, CsmRecord*> t{{"I", &phone->idle()->base}};
  t["M"] = open("M", "Marked");
  t["L"] = open("L");
  t["N"] = open("N");
  t["H"] = open("H");
  t["S"] = open_pivot();
  set_list_text(fill("{L} Listed\r\n{H} !SKIP!\r\n{S} !SKIP!\r\n", t));
  const std::vector<std::string> bottom_up{"IDLE Screen", "Marked", "Listed", "Unknown " + key(t["N"]) + "!"};

  size_t baseline = owned_blocks();
  uint64_t before = phone->malloc_count();
  ASSERT_EQ(enumerate(), 4);
  uint64_t allocations = phone->malloc_count() - before;
  EXPECT_EQ(allocations, 8u);
  call("ClearNL");

  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of an enumeration fails");
    std::vector<std::string> expected = bottom_up;
    expected.erase(expected.begin() + static_cast<long>((n - 1) / 2));
    std::reverse(expected.begin(), expected.end());

    phone->fail_malloc_nth(n);
    int count = enumerate();
    phone->fail_malloc_nth(0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(owned_blocks(), baseline + 2 * static_cast<size_t>(count));
    call("ClearNL");
    EXPECT_EQ(owned_blocks(), baseline);
    EXPECT_TRUE(take_faults().empty());
  }

  // The same inside a switch: the rotation still happens.
  for (uint64_t n = 1; n <= allocations; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of a switch fails");
    phone->fail_malloc_nth(n);
    call("SwapCSMs", 0, t["I"]);
    phone->fail_malloc_nth(0);
    EXPECT_EQ(t["S"]->prev, t["I"]);
    EXPECT_EQ(entries().size(), 3u);
    call("ClearNL");
    EXPECT_EQ(owned_blocks(), baseline);
    EXPECT_TRUE(take_faults().empty());
  }
}

KORVI_BOTH_IMAGES(TaskList);

class TaskListWithSwitcher : public SwitcherTest {};

// The real switcher task is left out by its descriptor, before the list
// file is consulted: naming it there does not list it.
TEST_P(TaskListWithSwitcher, TheSwitcherTaskIsNeverListedNorCounted) {
  auto t = build("A");
  char maincsm[16];
  std::snprintf(maincsm, sizeof maincsm, "%08X", sym("maincsm"));
  write_list(std::string(maincsm) + " Switcher\r\n" + line(t["A"], "Ay"));
  open_switcher(0);
  SwitcherCsmRecord* s = switcher();
  ASSERT_NE(s, nullptr);
  uint32_t id = s->base.id;
  ASSERT_EQ(addr_of(s->base.desc), sym("maincsm"));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the switcher's own enumeration, then another
    std::vector<uint32_t> csms;
    for (const NameListEntry& e : entries()) csms.push_back(e.csm);
    EXPECT_EQ(csms, (std::vector<uint32_t>{addr_of(t["A"]), addr_of(t["I"])}));
    EXPECT_EQ(names(), (std::vector<std::string>{"Ay", "IDLE Screen"}));
    EXPECT_EQ(header(), "Korvi2.0: 2 dialogs");
    if (round == 0) {
      EXPECT_EQ(call("GetNumberOfDialogs"), 2u);
    }
  }
  press(kKeyRightSoft);
  EXPECT_FALSE(phone->is_live(id));
}

KORVI_BOTH_IMAGES(TaskListWithSwitcher);

}  // namespace
}  // namespace korvi::test
