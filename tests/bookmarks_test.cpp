// Bookmarks: the fields by index, launching, the bookmark menu's items and
// keys, and closing the task-list menu after a launch or "Config".
#include <climits>

#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "tests/config_block.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

class Bookmarks : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_TRUE(install());
    // As the installation anchors the upper stack.
    *var<CsmRecord*>("under_idle") = phone->idle()->base.prev;
    var<char>("successed_config_filename")[0] = 0;
  }

  void put(const std::string& path, const std::string& data) { ASSERT_TRUE(phone->files().write_all(path, data)); }
  // The configuration file, loaded as every opening of the switcher loads it.
  void configure(const Settings& s) {
    put(kFirstConfig, make_block(s));
    call("InitConfig");
  }
  void press(uint32_t key) { phone->keypad().press(key); }
  Screen screen() { return phone->gui().screen(); }
  const std::vector<Launch>& launches() { return phone->launcher().launches(); }
  int mode() { return *var<int32_t>("mode"); }
  uint32_t switcher() { return static_cast<uint32_t>(*var<int32_t>("my_csm_id")); }

  // Opens the switcher in list mode and the bookmark menu over it.
  void open_bookmark_menu() {
    call("do_gui", 0u);
    phone->settle();
    ASSERT_TRUE(phone->is_live(switcher()));
    press(kKeyDigit0);
    ASSERT_EQ(screen().header, "Bookmarks...");
  }

  size_t position(uint32_t number, size_t from = 0) {
    const auto& t = phone->trace();
    for (size_t i = from; i < t.size(); ++i)
      if (t[i].number == number) return i;
    return SIZE_MAX;
  }

  // Korvi's menus must not outlive the image: "Close" each one in front.
  void close_menus() {
    for (int i = 0; i < 5 && screen().kind == WindowKind::Menu; ++i) press(kKeyRightSoft);
    EXPECT_NE(screen().kind, WindowKind::Menu);
  }

  // Ends the tasks that launches started.
  void close_launched() {
    for (const Launch& l : launches())
      if (l.task && phone->is_live(l.task)) phone->top_level([&] { phone->close_task(l.task); });
    phone->launcher().clear_launches();
  }
};

TEST_P(Bookmarks, FieldsByIndexAndIndicesThatNameNone) {
  for (int i = 0; i < 9; ++i) {
    std::string n = std::to_string(i + 1);
    EXPECT_EQ(call("bm_name", i), sym("BM" + n + "NAME")) << i;
    EXPECT_EQ(call("bm_file", i), sym("BM" + n + "FILE")) << i;
  }
  // With every file field set, only the index can make RunBM give 0.
  for (int i = 0; i < 9; ++i) std::strcpy(var<char>("BM" + std::to_string(i + 1) + "FILE"), "4:\\Apps\\x.elf");
  for (int i : {9, -1, 10, INT_MIN, INT_MAX}) {
    EXPECT_EQ(call("bm_name", i), 0u) << i;
    EXPECT_EQ(call("bm_file", i), 0u) << i;
    EXPECT_EQ(call("RunBM", i), 0u) << i;
  }
  EXPECT_TRUE(launches().empty());
}

TEST_P(Bookmarks, RunBMHandsTheFileToTheFirmware) {
  phone->files().make_dirs("4:\\Apps");
  put("4:\\Apps\\one.elf", "program");
  put("4:\\Apps\\nine.elf", "program");
  const std::string longest = "4:\\Apps\\" + std::string(119, 'p');
  struct Case {
    const char* name;
    int index;
    std::string bm_name, bm_file;
    uint32_t result;
    Launch::Outcome outcome;  // when launched
  } cases[] = {
      {"bookmark 1, the digit key 1", 0, "One", "4:\\Apps\\one.elf", 1, Launch::Outcome::Program},
      {"bookmark 9, the digit key 9", 8, "Nine", "4:\\Apps\\nine.elf", 1, Launch::Outcome::Program},
      {"no name: launched all the same", 3, "", "4:\\Apps\\one.elf", 1, Launch::Outcome::Program},
      {"a missing file is handed over all the same", 2, "Gone", "4:\\Apps\\gone.elf", 1, Launch::Outcome::Missing},
      {"a path of 127 bytes is handed over whole", 5, "Long", longest, 1, Launch::Outcome::Missing},
      {"a name and no path: nothing", 4, "Named", "", 0, Launch::Outcome::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close_launched();
    std::string n = std::to_string(c.index + 1);
    std::strcpy(var<char>("BM" + n + "NAME"), c.bm_name.c_str());
    std::strcpy(var<char>("BM" + n + "FILE"), c.bm_file.c_str());
    phone->trace().clear();
    EXPECT_EQ(call("RunBM", c.index), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(launches().empty());
      EXPECT_EQ(position(KORVI_SVC(fw_execute_file)), SIZE_MAX);
      continue;
    }
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_EQ(launches()[0].path, c.bm_file);
    EXPECT_EQ(launches()[0].outcome, c.outcome);
    if (c.outcome == Launch::Outcome::Program) {
      EXPECT_EQ(phone->task_name(phone->find_task(launches()[0].task)), c.bm_file.substr(c.bm_file.rfind('\\') + 1));
    }
    // A wide string of 150, the path converted to at most 128 characters,
    // handed over with 0, 0, and freed.
    size_t alloc = position(KORVI_SVC(fw_alloc_ws)), convert = position(KORVI_SVC(fw_str_to_ws)),
           execute = position(KORVI_SVC(fw_execute_file)), free = position(KORVI_SVC(fw_free_ws));
    ASSERT_LT(alloc, convert);
    ASSERT_LT(convert, execute);
    ASSERT_LT(execute, free);
    const auto& t = phone->trace();
    EXPECT_EQ(t[alloc].args[0], 150u);
    EXPECT_EQ(t[convert].args, (std::vector<uint32_t>{t[alloc].result, sym("BM" + n + "FILE"), 128}));
    EXPECT_EQ(t[execute].args, (std::vector<uint32_t>{t[alloc].result, 0, 0}));
    EXPECT_EQ(t[free].args[0], t[alloc].result);
  }
  close_launched();
}

TEST_P(Bookmarks, MenuShowsNamesOrEmptyOrError) {
  Settings s;
  s.names[0] = "Mail";
  s.files[1] = "4:\\Apps\\two.elf";  // a path and no name
  s.names[2] = utf8_to_cp1251("Почта");
  s.names[3] = std::string(31, 'n');
  s.names[4] = "50% %t";
  s.names[8] = "Ninth";
  configure(s);

  phone->trace().clear();
  call("ShowBMmenu");
  size_t create = position(KORVI_SVC(fw_create_menu));
  ASSERT_NE(create, SIZE_MAX);
  EXPECT_EQ(phone->trace()[create].args,
            (std::vector<uint32_t>{0, 0, sym("bm_menu"), sym("bm_menuhdr"), 0, 9, 0, 0}));
  // The header rectangle is set before the menu is made.
  EXPECT_LT(position(KORVI_SVC(fw_header_height)), create);
  const Rect& rect = var<HeaderDescriptor>("bm_menuhdr")->rect;
  EXPECT_EQ(rect.y1, 24);
  EXPECT_EQ(rect.x2, phone->options().screen_width - 1);
  EXPECT_EQ(rect.y2, phone->options().header_height + 24);

  Screen sc = screen();
  EXPECT_EQ(sc.header, "Bookmarks...");
  EXPECT_EQ(sc.items, (std::vector<std::string>{"Mail", "Empty", "Почта", std::string(31, 'n'), "50% %t", "Empty",
                                                "Empty", "Empty", "Ninth"}));
  EXPECT_EQ(sc.selected, 0);
  EXPECT_EQ(sc.left, "Config");
  EXPECT_EQ(sc.right, "Close");
  EXPECT_EQ(sc.middle, Gui::resource_name(0x7FFFC0FB));
  // Each text gets a wide string of exactly its length ("Empty": 10).
  std::vector<uint32_t> capacities;
  for (const TraceEntry& e : phone->trace())
    if (e.number == KORVI_SVC(fw_alloc_menu_ws)) capacities.push_back(e.args[1]);
  EXPECT_EQ(capacities, (std::vector<uint32_t>{4, 10, 5, 31, 6, 10, 10, 10, 5}));

  // Asked for an index that names no bookmark, the item handler shows
  // "error", in a wide string of 10 like "Empty"; with no wide string to be
  // had it leaves the item as it was.
  uint32_t args[8] = {0, 0, sym("bm_menu"), sym("bm_menuhdr"), 0, 10, 0, 0};
  phone->trace().clear();
  phone->top_level([&] { phone->call_service(KORVI_SVC(fw_create_menu), args, 8); });
  ASSERT_EQ(screen().items.size(), 10u);
  EXPECT_EQ(screen().items[9], "error");
  capacities.clear();
  for (const TraceEntry& e : phone->trace())
    if (e.number == KORVI_SVC(fw_alloc_menu_ws)) capacities.push_back(e.args[1]);
  EXPECT_EQ(capacities, (std::vector<uint32_t>{4, 10, 5, 31, 6, 10, 10, 10, 5, 10}));
  const uint32_t handle = phone->gui().window(screen().window)->handle;
  phone->fail_malloc_nth(2);  // the item, then its text
  phone->top_level([&] { phone->invoke(sym("bm_menu_iconhndl"), handle, 9u); });
  phone->fail_malloc_nth(0);
  EXPECT_TRUE(take_faults().empty());
  EXPECT_EQ(screen().items[9], "error");
  close_menus();
}

// Without a wide string for its text (the item's record was had), an item
// is left as it was, whatever it would show: nothing is set, nothing leaks.
TEST_P(Bookmarks, AnItemWithoutAWideStringIsLeftAsItWas) {
  struct Case {
    const char* name;
    int index;
    const char* shows;  // what the item showed before, and still shows
  } cases[] = {
      {"a name", 0, "Mail"},
      {"no name", 1, "Empty"},
      {"an index that names no bookmark", 9, "error"},
  };
  Settings s;
  s.names[0] = "Mail";
  configure(s);
  uint32_t args[8] = {0, 0, sym("bm_menu"), sym("bm_menuhdr"), 0, 10, 0, 0};
  phone->top_level([&] { phone->call_service(KORVI_SVC(fw_create_menu), args, 8); });
  const Window* menu = phone->gui().front_window();
  ASSERT_NE(menu, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t i = static_cast<size_t>(c.index);
    ASSERT_EQ(screen().items.at(i), c.shows);
    const uint32_t shown = menu->shown_text.at(i), handle = menu->handle;
    phone->fail_malloc_nth(2);  // the item's record, then its wide string
    phone->top_level([&] { phone->invoke(sym("bm_menu_iconhndl"), handle, static_cast<uint32_t>(c.index)); });
    phone->fail_malloc_nth(0);
    EXPECT_EQ(menu->shown_text.at(i), shown);
    EXPECT_EQ(screen().items.at(i), c.shows);
    EXPECT_TRUE(take_faults().empty());
  }
  close_menus();
}

// The bookmark menu over the task-list menu of a real switcher task.
TEST_P(Bookmarks, KeysOfTheBookmarkMenu) {
  phone->files().make_dirs("4:\\Apps");
  put("4:\\Apps\\three.elf", "program");
  put("4:\\Apps\\two.elf", "program");
  enum class Then { BothClose, BothStay, BackToTaskList };
  struct Case {
    const char* name;
    std::function<void(Settings&)> settings;
    int downs;
    uint32_t key;
    std::string launched;  // "" for none
    Then then;
  } cases[] = {
      {"the middle key launches the selected bookmark",
       [](Settings& s) { s.names[2] = "Three", s.files[2] = "4:\\Apps\\three.elf"; }, 2, kKeyEnter,
       "4:\\Apps\\three.elf", Then::BothClose},
      {"a name and no path: nothing happens", [](Settings& s) { s.names[0] = "Named"; }, 0, kKeyEnter, "",
       Then::BothStay},
      {"an empty name and a path: launched", [](Settings& s) { s.files[1] = "4:\\Apps\\two.elf"; }, 1, kKeyEnter,
       "4:\\Apps\\two.elf", Then::BothClose},
      {"Config with every bookmark empty, whatever is selected", [](Settings&) {}, 5, kKeyLeftSoft, kFirstConfig,
       Then::BothClose},
      {"Close is left to the firmware", [](Settings& s) { s.files[0] = "4:\\Apps\\two.elf"; }, 0, kKeyRightSoft, "",
       Then::BackToTaskList},
      {"a digit is left to the firmware", [](Settings& s) { s.files[4] = "4:\\Apps\\two.elf"; }, 4, kKeyDigit0 + 5,
       "", Then::BothStay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.settings(s);
    configure(s);
    open_bookmark_menu();
    uint32_t bookmark_menu = screen().window;
    uint32_t task_list = at<SwitcherCsmRecord>(addr_of(phone->find_task(switcher())))->gui_id;
    for (int i = 0; i < c.downs; ++i) press(kKeyNavDown);
    ASSERT_EQ(screen().selected, c.downs);
    phone->trace().clear();

    press(c.key);

    // The selection is read first, whatever the key.
    ASSERT_NE(position(KORVI_SVC(fw_get_cur_menu_item)), SIZE_MAX);
    if (!c.launched.empty()) {
      EXPECT_LT(position(KORVI_SVC(fw_get_cur_menu_item)), position(KORVI_SVC(fw_alloc_ws)));
    }
    if (c.launched.empty()) {
      EXPECT_TRUE(launches().empty());
    } else {
      ASSERT_EQ(launches().size(), 1u);
      EXPECT_EQ(launches()[0].path, c.launched);
      EXPECT_NE(launches()[0].task, 0u);
    }
    switch (c.then) {
      case Then::BothClose:
        // The file first, then the task-list window through gui_id; the
        // switcher task ends with it.
        ASSERT_LT(position(KORVI_SVC(fw_execute_file)), position(KORVI_SVC(fw_close_gui)));
        EXPECT_EQ(phone->trace()[position(KORVI_SVC(fw_close_gui))].args, (std::vector<uint32_t>{task_list, 1}));
        EXPECT_FALSE(phone->gui().window(bookmark_menu));
        EXPECT_FALSE(phone->gui().window(task_list));
        EXPECT_FALSE(phone->is_live(switcher()));
        EXPECT_EQ(mode(), 0);
        break;
      case Then::BothStay:
        EXPECT_EQ(screen().window, bookmark_menu);
        EXPECT_TRUE(phone->gui().window(task_list));
        break;
      case Then::BackToTaskList:
        EXPECT_FALSE(phone->gui().window(bookmark_menu));
        EXPECT_EQ(screen().window, task_list);
        EXPECT_EQ(mode(), -1);
        break;
    }
    EXPECT_EQ(position(KORVI_SVC(fw_close_gui)) == SIZE_MAX, c.then != Then::BothClose);

    // Leave nothing open for the next case.
    close_launched();
    for (int i = 0; i < 3 && phone->is_live(switcher()); ++i) press(kKeyRightSoft);
    ASSERT_EQ(mode(), 0);
  }
}

TEST_P(Bookmarks, ConfigBeforeAnyFileHandsOverTheEmptyPath) {
  phone->files().faults_for(kFirstConfig).open_fails = true;
  phone->files().faults_for(kSecondConfig).open_fails = true;
  open_bookmark_menu();
  ASSERT_STREQ(var<char>("successed_config_filename"), "");
  press(kKeyLeftSoft);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].path, "");
  EXPECT_EQ(launches()[0].outcome, Launch::Outcome::Missing);
  EXPECT_FALSE(phone->is_live(switcher()));
  EXPECT_EQ(mode(), 0);
}

// A launch from a bookmark menu with no switcher task under my_csm_id
// closes no window: there is no task-list window to close.
TEST_P(Bookmarks, NoSwitcherTaskClosesNoWindow) {
  phone->files().make_dirs("4:\\Apps");
  put("4:\\Apps\\one.elf", "program");
  Settings s;
  s.files[0] = "4:\\Apps\\one.elf";
  configure(s);
  uint32_t app = phone->open_app("Notes");
  struct Case {
    const char* name;
    uint32_t my_csm_id;
  } cases[] = {{"before any switcher task", 0}, {"an id no task has", 0x7FFF}, {"a task that is no switcher", app}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *var<int32_t>("my_csm_id") = static_cast<int32_t>(c.my_csm_id);
    call("ShowBMmenu");
    uint32_t menu = screen().window;
    size_t windows = phone->gui().windows().size();
    phone->trace().clear();
    press(kKeyEnter);
    ASSERT_EQ(launches().size(), 1u);
    EXPECT_EQ(position(KORVI_SVC(fw_close_gui)), SIZE_MAX);
    EXPECT_FALSE(phone->gui().window(menu));
    // Only the bookmark menu went, and the program came.
    EXPECT_EQ(phone->gui().windows().size(), windows);
    EXPECT_TRUE(phone->is_live(app));
    close_launched();
  }
}

// With no wide string for the path nothing is handed over: RunBM gives 0
// and the menus stay open, for a bookmark and for "Config" alike.
TEST_P(Bookmarks, WithoutAWideStringNothingIsHandedOver) {
  phone->files().make_dirs("4:\\Apps");
  put("4:\\Apps\\one.elf", "program");
  Settings s;
  s.files[0] = "4:\\Apps\\one.elf";
  configure(s);
  phone->fail_malloc_nth(1);
  EXPECT_EQ(call("RunBM", 0), 0u);
  EXPECT_TRUE(launches().empty());

  open_bookmark_menu();
  uint32_t menu = screen().window;
  for (uint32_t key : {kKeyEnter, kKeyLeftSoft}) {
    SCOPED_TRACE(key_name(key));
    phone->fail_malloc_nth(1);
    phone->keypad().key(key, kKeyDown);
    phone->settle();
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(screen().window, menu);
    EXPECT_TRUE(phone->is_live(switcher()));
  }
  phone->fail_malloc_nth(0);
  for (int i = 0; i < 3 && phone->is_live(switcher()); ++i) press(kKeyRightSoft);
  EXPECT_EQ(mode(), 0);
}

// The key handler's result is what the firmware acts on: 1 after a launch
// or "Config" (the firmware closes the menu), -1 when nothing could be
// handed over (the menu stays), 0 for every other soft-key code (the
// firmware's own handling). Called as the firmware calls it, on the
// bookmark menu over a live switcher task.
TEST_P(Bookmarks, KeyHandlerResults) {
  phone->files().make_dirs("4:\\Apps");
  put("4:\\Apps\\two.elf", "program");
  struct Case {
    const char* name;
    uint32_t keys;  // the code the menu key message reports
    bool file;      // bookmark 2, the one selected, has a file
    bool no_memory; // no wide string can be had for the path
    int32_t result;
    const char* launched;  // null: nothing
  } cases[] = {
      {"Config", kSoftCodeLeft, false, false, 1, kFirstConfig},
      {"Config without a wide string", kSoftCodeLeft, true, true, -1, nullptr},
      {"the middle key on a bookmark with a file", kSoftCodeMiddle, true, false, 1, "4:\\Apps\\two.elf"},
      {"the middle key on a bookmark without", kSoftCodeMiddle, false, false, -1, nullptr},
      {"the middle key without a wide string", kSoftCodeMiddle, true, true, -1, nullptr},
      {"Close", kSoftCodeRight, true, false, 0, nullptr},
      {"a digit's code", kKeyDigit0 + 2, true, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    if (c.file) s.files[1] = "4:\\Apps\\two.elf";
    configure(s);
    open_bookmark_menu();
    press(kKeyNavDown);
    ASSERT_EQ(screen().selected, 1);
    const Window* w = phone->gui().window(screen().window);
    ASSERT_NE(w, nullptr);
    const uint32_t handle = w->handle;
    uint32_t m = phone->alloc_firmware(sizeof(Message), "key message");
    uint32_t k = phone->alloc_firmware(sizeof(MenuKeyMessage), "menu key message");
    at<Message>(m)->code = kKeyDown;
    at<Message>(m)->subcode = c.keys;
    at<MenuKeyMessage>(k)->keys = static_cast<int16_t>(c.keys);
    at<MenuKeyMessage>(k)->message = at<Message>(m);
    if (c.no_memory) phone->fail_malloc_nth(1);
    uint32_t r = 0;
    phone->top_level([&] { r = phone->invoke(sym("bm_menu_onkey"), handle, k); });
    phone->fail_malloc_nth(0);
    phone->free_firmware(k);
    phone->free_firmware(m);

    EXPECT_EQ(static_cast<int32_t>(r), c.result);
    if (c.launched) {
      ASSERT_EQ(launches().size(), 1u);
      EXPECT_EQ(launches()[0].path, c.launched);
    } else {
      EXPECT_TRUE(launches().empty());
    }
    // The task-list menu goes with a launch, and the switcher task with it.
    phone->settle();
    EXPECT_EQ(phone->is_live(switcher()), c.launched == nullptr);

    close_launched();
    for (int i = 0; i < 3 && phone->is_live(switcher()); ++i) press(kKeyRightSoft);
    close_menus();
    ASSERT_EQ(mode(), 0);
  }
}

// Fields a file leaves without a NUL are read only up to their last byte.
TEST_P(Bookmarks, UnterminatedFieldsEndAtTheirLastByte) {
  std::string block = make_block();
  const std::string path = "4:\\Apps\\" + std::string(120, 'b');  // 128 bytes, no NUL
  block.replace(584, 32, std::string(32, 'N'));
  block.replace(660, 128, path);
  put(kFirstConfig, block);
  call("InitConfig");
  phone->files().make_dirs("4:\\Apps");
  put(path.substr(0, 127), "program");

  EXPECT_EQ(call("RunBM", 0), 1u);
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].path, path.substr(0, 127));
  EXPECT_EQ(launches()[0].outcome, Launch::Outcome::Program);
  close_launched();

  call("ShowBMmenu");
  EXPECT_EQ(screen().items[0], std::string(31, 'N'));
  close_menus();
}

KORVI_BOTH_IMAGES(Bookmarks);

}  // namespace
}  // namespace korvi::test
