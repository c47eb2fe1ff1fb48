// Files handed to the firmware: fw_execute_file's path rules, programs, and
// the configuration editor (its model, its window and keys, the one-shot
// change of an item in Korvi's file).
#include <sstream>

#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "tests/config_block.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

// Each test starts from a default configuration file at the first location and an idle task whose
// messages are recorded. Tests open the editor through fw_execute_file or directly through the
// launcher, drive it by keys, typed text or calls to the model, and then compare the file with a
// block built from Settings. The announced list shows whether Korvi was told of a change.
class Editor : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_TRUE(install());
    // With no file left, InitConfig has to write the defaults, and so the tests may take
    // make_block() without arguments as the file's content at the start.
    remove_config_files(phone->files());
    call("InitConfig");  // the defaults, written at the first location
    ASSERT_STREQ(var<char>("successed_config_filename"), kFirstConfig);
    // The probe comes last, so it wraps the handler that is in place once Korvi is installed, and
    // announced holds nothing from the setup.
    probe_idle();
  }
  void TearDown() override {
    // SetUp may have stopped before there was a phone or a probe, hence both checks. The
    // descriptor goes back before the phone is taken down, because the probe uses this fixture's
    // members.
    if (phone && original_idle_desc_) phone->idle()->base.desc = at<const CsmDescriptor>(original_idle_desc_);
    PhoneTest::TearDown();
  }

  // The idle task's messages pass a probe first (then its handler, as before).
  void probe_idle() {
    original_idle_desc_ = addr_of(phone->idle()->base.desc);
    uint32_t copy = phone->alloc_firmware(sizeof(CsmDescriptor), "probed idle descriptor");
    // The whole descriptor is copied, so only the message handler differs and the original stays
    // untouched for TearDown.
    std::memcpy(at<void>(copy), at<void>(original_idle_desc_), sizeof(CsmDescriptor));
    // The handler must be read before the descriptor is replaced. Read afterwards it would be the
    // probe itself, which would then call itself without end.
    uint32_t handler = addr_of(phone->idle()->base.desc->onMessage);
    uint32_t probe = phone->add_routine("idle probe", [this, handler](const uint32_t* a) {
      const Message* m = at<Message>(a[1]);
      // The path is copied into a string before the handler sees the message, so the record does
      // not depend on what the handler does with the text.
      if (m->code == kMsgReconfigure) announced.push_back(at<const char>(m->data0));
      // The handler gets the same two words and its result is passed back, so the idle task
      // behaves as it would without the probe.
      return phone->invoke(handler, a[0], a[1]);
    });
    at<CsmDescriptor>(copy)->onMessage = at<int(CsmRecord*, Message*)>(probe);
    // The descriptor is swapped only when the copy is complete, so the idle task never has one
    // with a half-set handler.
    phone->idle()->base.desc = at<const CsmDescriptor>(copy);
  }

  void put(const std::string& path, const std::string& data) { ASSERT_TRUE(phone->files().write_all(path, data)); }
  // A file that cannot be read fails the test without ending it; the caller then goes on with what
  // data holds.
  std::string file(const std::string& path) {
    std::string data;
    EXPECT_TRUE(phone->files().read_all(path, &data)) << path;
    return data;
  }
  // fw_execute_file as the image calls it, with a wide string made here.
  uint32_t execute(const std::u16string& path, uint32_t arg1 = 0, uint32_t arg2 = 0) {
    uint32_t ws = phone->wide().alloc(static_cast<uint32_t>(path.size()) + 1, BlockKind::Firmware, "path");
    phone->wide().set(ws, path);
    return execute_addr(ws, arg1, arg2);
  }
  // Any address can be passed here, also 0 or that of a narrow text, which the version taking a
  // string cannot do.
  uint32_t execute_addr(uint32_t ws, uint32_t arg1 = 0, uint32_t arg2 = 0) {
    uint32_t args[3] = {ws, arg1, arg2};
    uint32_t r = 0;
    phone->top_level([&] { r = phone->call_service(KORVI_SVC(fw_execute_file), args, 3); });
    return r;
  }
  Launcher& launcher() { return phone->launcher(); }
  Screen screen() { return phone->gui().screen(); }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::stringstream ss(screen().body);
    // Every item takes one line, so 22 lines mean the items alone and 23 mean a message below
    // them. A newline at the very end would add no empty line.
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  }
  void press(uint32_t key) { phone->keypad().press(key); }
  uint32_t editor_task() { return launcher().editor_task(); }

  std::vector<std::string> announced;  // paths of 0xDEAF messages to the idle task
  // It stays 0 until the probe is in place, which is how TearDown knows whether there is something
  // to put back.
  uint32_t original_idle_desc_ = 0;
};

TEST_P(Editor, ExecuteFileStartsWhatTheFileIs) {
  phone->files().make_dirs("4:\\Apps");
  put("4:\\Apps\\game.elf", "program");
  // The phone stores file names in cp1251, while the path passed below is UTF-16 and the task name
  // comes back as UTF-8, so this case goes through both conversions.
  put(utf8_to_cp1251("4:\\Apps\\Игра.elf"), "program");
  put("4:\\ZBin\\etc\\Other.BCFG", make_block());
  struct Case {
    const char* name;
    // The path with a NUL inside is built with its length, 16 characters, the NUL and the x, 18 in
    // all. Without the length it would end at the NUL and be the good path of the first case.
    std::u16string path;
    Launch::Outcome outcome;
    std::string task;  // the name of the task started on top, "" for none
  } cases[] = {
      {"a program", u"4:\\Apps\\game.elf", Launch::Outcome::Program, "game.elf"},
      {"a program with a cp1251 name", u"4:\\Apps\\Игра.elf", Launch::Outcome::Program, "Игра.elf"},
      {"Korvi's configuration file", u"4:\\ZBin\\etc\\Korvi.bcfg", Launch::Outcome::Editor, "editor"},
      {"a .BCFG file in capitals", u"4:\\ZBin\\etc\\Other.BCFG", Launch::Outcome::Editor, "editor"},
      {"a missing configuration file", u"4:\\ZBin\\etc\\none.bcfg", Launch::Outcome::Missing, ""},
      {"a missing program", u"0:\\Apps\\game.elf", Launch::Outcome::Missing, ""},
      {"the empty path", u"", Launch::Outcome::Missing, ""},
      {"a folder", u"4:\\Apps", Launch::Outcome::Missing, ""},
      {"a path through ..", u"4:\\Apps\\..\\Apps\\game.elf", Launch::Outcome::Missing, ""},
      {"no drive", u"game.elf", Launch::Outcome::Missing, ""},
      {"forward slashes", u"4:/Apps/game.elf", Launch::Outcome::Missing, ""},
      {"a character cp1251 cannot hold", u"4:\\Apps\\game\u4E00.elf", Launch::Outcome::Missing, ""},
      {"a NUL inside", std::u16string(u"4:\\Apps\\game.elf\0x", 18), Launch::Outcome::Missing, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left an editor open. It is closed before the tasks are counted, or
    // the counts below would be off.
    launcher().close_editor();
    launcher().clear_launches();
    // Programs started by earlier cases stay on the stack, so the number of tasks is counted anew
    // each time.
    size_t tasks = phone->stack().size();
    size_t popups = phone->popups().size();
    uint32_t result = execute(c.path);
    ASSERT_EQ(launcher().launches().size(), 1u);
    const Launch& l = launcher().launches()[0];
    EXPECT_EQ(l.outcome, c.outcome) << launch_outcome_name(l.outcome);
    // A missing file is the one outcome the phone tells the user about.
    if (c.outcome == Launch::Outcome::Missing) {
      ASSERT_EQ(phone->popups().size(), popups + 1);
      EXPECT_EQ(phone->popups().back(), "File not found");
      EXPECT_EQ(screen().popup, "File not found");
    } else {
      EXPECT_EQ(phone->popups().size(), popups);
    }
    // The service gives 1 exactly when a task was started, and 0 for each missing file.
    EXPECT_EQ(result, c.task.empty() ? 0u : 1u);
    if (c.task.empty()) {
      EXPECT_EQ(l.task, 0u);
      EXPECT_EQ(phone->stack().size(), tasks);
    } else {
      ASSERT_NE(l.task, 0u);
      // The back of the stack is its top, so this checks that the new task came up above all
      // others.
      EXPECT_EQ(phone->stack().back()->id, l.task);
      EXPECT_EQ(phone->task_name(phone->stack().back()), c.task);
    }
  }
  launcher().close_editor();
}

TEST_P(Editor, ExecuteFileTakesOnlyAWideStringAndTwoZeros) {
  // The text names an existing file, so only its being narrow can cause the refusal.
  uint32_t text = phone->firmware_text("4:\\ZBin\\etc\\Korvi.bcfg");
  EXPECT_EQ(execute_addr(text), 0u);
  EXPECT_EQ(execute_addr(0), 0u);
  EXPECT_EQ(execute(u"4:\\ZBin\\etc\\Korvi.bcfg", 1, 0), 0u);
  EXPECT_EQ(execute(u"4:\\ZBin\\etc\\Korvi.bcfg", 0, 0x20000000), 0u);
  std::vector<std::string> faults = take_faults();
  // The faults stand in the order of the four calls. The second, for the null address, is counted
  // but its wording is left open.
  ASSERT_EQ(faults.size(), 4u);
  EXPECT_NE(faults[0].find("is not a wide string"), std::string::npos) << faults[0];
  EXPECT_NE(faults[2].find("fw_execute_file: this phone does not know zero1 1 (zero1 is always 0)"), std::string::npos)
      << faults[2];
  EXPECT_NE(faults[3].find("fw_execute_file: this phone does not know zero2 0x20000000 (zero2 is always 0)"),
            std::string::npos)
      << faults[3];
  // The last two calls named a file the editor can open, so the wrong words alone must have
  // stopped them.
  EXPECT_EQ(editor_task(), 0u);
}

TEST_P(Editor, ReadsTheItemHeadersAndWritesWhatWasChanged) {
  std::string error;
  ASSERT_NE(launcher().open_editor(kFirstConfig, &error), 0u) << error;
  // The reference, and items below, are good only while the editor is open; nothing uses them
  // after save_and_close.
  ConfigEditor& ed = *launcher().editor();
  const auto& items = ed.items();
  // Four items come first and then a name and a file for each of nine bookmarks, 4 + 18. Bookmark
  // n has its name at 2n + 2 and its file at 2n + 3, so bookmark 9's file is item 21.
  ASSERT_EQ(items.size(), 22u);
  EXPECT_EQ(items[0].name, "CSM list file");
  EXPECT_EQ(items[0].type, 2u);
  EXPECT_EQ(items[0].value(), "4:\\ZBin\\etc\\CSMlist.txt");
  EXPECT_EQ(items[2].name, "Red button mode");
  EXPECT_EQ(items[2].labels, (std::vector<std::string>{"As in FW", "Classic", "Hide all tasks"}));
  EXPECT_EQ(items[2].value(), "As in FW");
  EXPECT_EQ(items[3].name, "Enable if keyboard locked");
  EXPECT_EQ(items[4].name, "Bookmark 1 name");
  EXPECT_EQ(items[4].type, 4u);
  EXPECT_EQ(items[21].name, "Bookmark 9 file");
  // The offset is that of the item's header: 44 bytes of header and 128 of value lead from 2600 to
  // 2772, the end of the block.
  EXPECT_EQ(items[21].offset, 2600u);

  ASSERT_TRUE(ed.set(2, "Hide all tasks", &error)) << error;
  // A choice can be set by its number as well as by its label, as with item 2 above.
  ASSERT_TRUE(ed.set(ed.find("Enable hello message"), "1", &error)) << error;
  ASSERT_TRUE(ed.set(ed.find("Bookmark 1 name"), "Почта", &error)) << error;
  ASSERT_TRUE(ed.set(ed.find("Bookmark 9 file"), "4:\\Apps\\mail.elf", &error)) << error;
  ASSERT_TRUE(ed.set(ed.find("CSM list file"), "", &error)) << error;
  ASSERT_TRUE(launcher().save_and_close(&error)) << error;

  Settings s;
  // Choices are stored by their position from 0, so "Hide all tasks" is 2.
  s.red = 2;
  s.hello = 1;
  s.names[0] = utf8_to_cp1251("Почта");
  s.files[8] = "4:\\Apps\\mail.elf";
  s.csm_list = "";
  // Comparing the whole file also shows that saving left the headers and all other values as they
  // were.
  EXPECT_EQ(file(kFirstConfig), make_block(s));
  EXPECT_EQ(editor_task(), 0u);
  EXPECT_TRUE(announced.empty());  // the announcement is the next event
  // Settling lets the waiting message reach the idle task, where the probe records it.
  phone->settle();
  EXPECT_EQ(announced, (std::vector<std::string>{kFirstConfig}));
}

TEST_P(Editor, RefusesValuesThatDoNotFitTheirItem) {
  std::string error;
  ASSERT_NE(launcher().open_editor(kFirstConfig, &error), 0u) << error;
  ConfigEditor& ed = *launcher().editor();
  struct Case {
    const char* item;
    std::string value;
    // The rows build on each other: a refused value must leave what the last accepted row put
    // there. After 31 letters are taken, 32 are refused and the 31 still show. For the choice,
    // numbers run from 0 to 2, so "3" is one too many.
    bool accepted;
    std::string shown;  // the value shown afterwards
  } cases[] = {
      {"Red button mode", "Maybe", false, "As in FW"},
      {"Red button mode", "3", false, "As in FW"},
      {"Red button mode", "-1", false, "As in FW"},
      {"Red button mode", "Classic", true, "Classic"},
      {"Red button mode", "2", true, "Hide all tasks"},
      {"Bookmark 2 name", std::string(31, 'n'), true, std::string(31, 'n')},
      {"Bookmark 2 name", std::string(32, 'n'), false, std::string(31, 'n')},
      {"Bookmark 2 file", std::string(127, 'f'), true, std::string(127, 'f')},
      {"Bookmark 2 file", std::string(128, 'f'), false, std::string(127, 'f')},
      {"Bookmark 3 name", "Mail \u4E00", false, ""},
      {"Bookmark 3 name", "Почта", true, "Почта"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.item) + " = " + c.value);
    int i = ed.find(c.item);
    // A negative index means that no item has this name; it must not reach the list below.
    ASSERT_GE(i, 0);
    // The check two lines on takes an empty text as a sign of success, so the reason from the row
    // before has to go.
    error.clear();
    EXPECT_EQ(ed.set(i, c.value, &error), c.accepted);
    EXPECT_EQ(error.empty(), c.accepted) << error;
    EXPECT_EQ(ed.items()[i].value(), c.shown);
  }
  launcher().close_editor();
  EXPECT_EQ(file(kFirstConfig), make_block());  // closed without saving
}

TEST_P(Editor, WindowChoosesItemsChangesChoicesAndSaves) {
  execute(u"4:\\ZBin\\etc\\Korvi.bcfg");
  ASSERT_NE(editor_task(), 0u);
  Screen s = screen();
  EXPECT_EQ(s.kind, WindowKind::PhoneOwned);
  EXPECT_EQ(s.owner, editor_task());
  EXPECT_EQ(s.header, "Korvi.bcfg");
  EXPECT_EQ(s.left, "Save");
  EXPECT_EQ(s.right, "Back");
  ASSERT_EQ(lines().size(), 22u);
  EXPECT_EQ(lines()[0], "> CSM list file: 4:\\ZBin\\etc\\CSMlist.txt");

  struct Step {
    // The steps form one walk through the window, each starting where the last one ended, so a
    // step put in the middle shifts all that follow. The selection wraps at both ends, from 0 up
    // to 21 and back, and so do the choices. A digit picks the choice of that number; 7 has none
    // and changes nothing.
    uint32_t key;
    int line;           // the selected line afterwards
    std::string shown;  // its text afterwards
  } steps[] = {
      {kKeyNavDown, 1, "> Enable hello message: No"},
      {kKeyNavDown, 2, "> Red button mode: As in FW"},
      {kKeyNavRight, 2, "> Red button mode: Classic"},
      {kKeyNavRight, 2, "> Red button mode: Hide all tasks"},
      {kKeyNavRight, 2, "> Red button mode: As in FW"},
      {kKeyNavLeft, 2, "> Red button mode: Hide all tasks"},
      {kKeyDigit0 + 1, 2, "> Red button mode: Classic"},
      {kKeyDigit0 + 7, 2, "> Red button mode: Classic"},
      {kKeyNavUp, 1, "> Enable hello message: No"},
      {kKeyNavUp, 0, "> CSM list file: 4:\\ZBin\\etc\\CSMlist.txt"},
      {kKeyNavUp, 21, "> Bookmark 9 file: "},
      {kKeyNavRight, 21, "> Bookmark 9 file: "},  // a path is no choice
      {kKeyNavDown, 0, "> CSM list file: 4:\\ZBin\\etc\\CSMlist.txt"},
  };
  for (const Step& st : steps) {
    press(st.key);
    ASSERT_EQ(lines().size(), 22u);
    EXPECT_EQ(lines()[st.line], st.shown) << key_name(st.key);
  }
  EXPECT_TRUE(phone->files().exists(kFirstConfig));
  EXPECT_EQ(file(kFirstConfig), make_block());  // nothing written before Save
  // The number is kept because the launcher gives 0 once the editor has closed, and the checks
  // below ask about this very task.
  uint32_t task = editor_task();

  press(kKeyLeftSoft);
  Settings saved;
  saved.red = 1;
  EXPECT_EQ(file(kFirstConfig), make_block(saved));
  // No settling is needed here: by the time the key press returns, the message has arrived.
  EXPECT_EQ(announced, (std::vector<std::string>{kFirstConfig}));
  EXPECT_FALSE(phone->is_live(task));
  EXPECT_EQ(editor_task(), 0u);
  EXPECT_NE(screen().owner, task);

  // Back leaves the file as it was.
  execute(u"4:\\ZBin\\etc\\Korvi.bcfg");
  press(kKeyNavDown);
  // This sets the hello message to Yes, so there is a real change for Back to throw away.
  press(kKeyDigit0 + 1);
  press(kKeyRightSoft);
  EXPECT_EQ(editor_task(), 0u);
  EXPECT_EQ(file(kFirstConfig), make_block(saved));
  // The one entry is from the save before; leaving with Back announces nothing.
  EXPECT_EQ(announced.size(), 1u);
}

TEST_P(Editor, TextEntrySelectsTheItemAndSetsItsText) {
  execute(u"4:\\ZBin\\etc\\Korvi.bcfg");
  ASSERT_NE(editor_task(), 0u);
  std::string error;
  // Items 4 and 5 are bookmark 1's name and file.
  ASSERT_TRUE(launcher().enter(4, "Калькулятор", &error)) << error;
  // Entering text moves the selection to the item, though no key was pressed.
  EXPECT_EQ(launcher().selected(), 4);
  ASSERT_EQ(lines().size(), 22u);
  EXPECT_EQ(lines()[4], "> Bookmark 1 name: Калькулятор");
  EXPECT_EQ(lines()[0], "  CSM list file: 4:\\ZBin\\etc\\CSMlist.txt");

  // Refused: a name beyond the field, an item past the last, no editor. The
  // item keeps its text and the window says why.
  EXPECT_FALSE(launcher().enter(4, std::string(32, 'x'), &error));
  ASSERT_EQ(lines().size(), 23u);
  EXPECT_EQ(lines()[4], "> Bookmark 1 name: Калькулятор");
  // The same reason appears in the window's last line and in the error given to the caller.
  EXPECT_EQ(lines()[22], error);
  // Items end at 21, so 22 is the first index that does not exist.
  EXPECT_FALSE(launcher().enter(22, "x", &error));
  EXPECT_NE(error.find("no item 22"), std::string::npos) << error;

  ASSERT_TRUE(launcher().enter(5, "4:\\ZBin\\Calc.elf", &error)) << error;
  EXPECT_EQ(lines().size(), 22u);  // the reason is gone with the next entry
  press(kKeyLeftSoft);
  EXPECT_EQ(editor_task(), 0u);
  const std::string saved = file(kFirstConfig);
  // In cp1251 the name takes one byte per letter, 11 and a closing zero, hence 12. The field at
  // 584 is 32 bytes long and the next item's header 44, which puts the file's path at 660.
  EXPECT_EQ(saved.substr(584, 12), utf8_to_cp1251("Калькулятор") + std::string(1, '\0'));
  EXPECT_EQ(saved.substr(660, 17), std::string("4:\\ZBin\\Calc.elf") + std::string(1, '\0'));
  EXPECT_EQ(announced, (std::vector<std::string>{kFirstConfig}));
  // Saving closed the editor, so even a good index is refused now.
  EXPECT_FALSE(launcher().enter(0, "x", &error));
  EXPECT_EQ(error, "no editor is open");
}

// The entry line of a text or path item: phone keys and the phone's text
// input, step by step, with the selected line and the soft keys after each.
TEST_P(Editor, EntryLineEditsTextItemsWithPhoneKeysAndTypedCharacters) {
  execute(u"4:\\ZBin\\etc\\Korvi.bcfg");
  ASSERT_NE(editor_task(), 0u);
  // The first item is selected on opening, so four steps down lead to item 4.
  for (int i = 0; i < 4; ++i) press(kKeyNavDown);  // Bookmark 1 name
  std::string error;
  EXPECT_FALSE(launcher().type("x", &error)) << "no entry line is open yet";
  EXPECT_NE(error.find("no entry line"), std::string::npos) << error;

  // Like the keys themselves, the steps follow on from each other. In the expected line the
  // brackets mark an open entry line and the bar the cursor, so "[Поч|т]" has the cursor before
  // the last letter. While the line is open the right soft key deletes and a digit key inserts.
  struct Step {
    const char* what;
    // A key of 0 with no typed text marks the long press, which has no column of its own.
    uint32_t key;       // a key pressed, or 0
    std::string typed;  // else characters typed
    std::string line;   // the selected line afterwards
    const char* left;   // the soft keys afterwards
    std::string status = "";  // the window's last line, "" when it has none
  } steps[] = {
      {"Enter opens the entry line", kKeyEnter, "", "> Bookmark 1 name: [|]", "OK"},
      {"typed characters go in at the cursor", 0, "Почт", "> Bookmark 1 name: [Почт|]", "OK"},
      {"left", kKeyNavLeft, "", "> Bookmark 1 name: [Поч|т]", "OK"},
      {"typed in the middle", 0, "x", "> Bookmark 1 name: [Почx|т]", "OK"},
      {"Clear deletes before the cursor", kKeyRightSoft, "", "> Bookmark 1 name: [Поч|т]", "OK"},
      {"down: to the end", kKeyNavDown, "", "> Bookmark 1 name: [Почт|]", "OK"},
      {"a", 0, "а", "> Bookmark 1 name: [Почта|]", "OK"},
      {"up: to the start", kKeyNavUp, "", "> Bookmark 1 name: [|Почта]", "OK"},
      {"right", kKeyNavRight, "", "> Bookmark 1 name: [П|очта]", "OK"},
      {"a digit key inserts its digit", kKeyDigit0 + 7, "", "> Bookmark 1 name: [П7|очта]", "OK"},
      {"Clear", kKeyRightSoft, "", "> Bookmark 1 name: [П|очта]", "OK"},
      {"Clear at the start does nothing", kKeyNavUp, "", "> Bookmark 1 name: [|Почта]", "OK"},
      {"", kKeyRightSoft, "", "> Bookmark 1 name: [|Почта]", "OK"},
      {"a character cp1251 cannot hold", 0, "\u4E00", "> Bookmark 1 name: [|Почта]", "OK",
       "\"\u4E00\" cannot be written in cp1251"},
      {"a control character", 0, "\t", "> Bookmark 1 name: [|Почта]", "OK", "the byte 0x09 cannot be written in cp1251"},
      {"the message goes with the next key", kKeyNavDown, "", "> Bookmark 1 name: [Почта|]", "OK"},
      {"Enter accepts", kKeyEnter, "", "> Bookmark 1 name: Почта", "Save"},
      {"Enter again reopens it with the value", kKeyEnter, "", "> Bookmark 1 name: [Почта|]", "OK"},
      {"", 0, "!", "> Bookmark 1 name: [Почта!|]", "OK"},
      {"a long press of Clear cancels", 0, "", "> Bookmark 1 name: Почта", "Save"},
      {"", kKeyEnter, "", "> Bookmark 1 name: [Почта|]", "OK"},
      {"", kKeyRightSoft, "", "> Bookmark 1 name: [Почт|]", "OK"},
      {"the red key cancels", kKeyRed, "", "> Bookmark 1 name: Почта", "Save"},
      {"", kKeyNavDown, "", "> Bookmark 1 file: ", "Save"},
      {"", kKeyEnter, "", "> Bookmark 1 file: [|]", "OK"},
      {"", 0, "4:\\Apps\\mail.elf", "> Bookmark 1 file: [4:\\Apps\\mail.elf|]", "OK"},
      {"the left soft key accepts, and does not save", kKeyLeftSoft, "", "> Bookmark 1 file: 4:\\Apps\\mail.elf", "Save"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.what) + " " + (st.key ? key_name(st.key) : "type " + st.typed));
    // This step is known only by its text, so rewording it in the table means rewording it here;
    // otherwise the loop would type an empty string.
    if (std::string(st.what) == "a long press of Clear cancels") {
      phone->keypad().hold(kKeyRightSoft);
    } else if (st.key) {
      press(st.key);
    } else {
      ASSERT_TRUE(launcher().type(st.typed, &error)) << error;
    }
    ASSERT_NE(editor_task(), 0u);
    std::vector<std::string> l = lines();
    ASSERT_GE(l.size(), 22u);
    // The steps move from bookmark 1's name to its file, so the line is looked up by the current
    // selection.
    EXPECT_EQ(l[static_cast<size_t>(launcher().selected())], st.line);
    EXPECT_EQ(screen().left, st.left);
    EXPECT_EQ(screen().right, std::string(st.left) == "OK" ? "Clear" : "Back");
    EXPECT_EQ(l.size() == 23 ? l[22] : "", st.status);
  }
  EXPECT_EQ(file(kFirstConfig), make_block()) << "nothing is written before Save";
  // With the entry line closed the left soft key is Save again; a step before, it only accepted
  // the text.
  press(kKeyLeftSoft);
  Settings saved;
  saved.names[0] = utf8_to_cp1251("Почта");
  saved.files[0] = "4:\\Apps\\mail.elf";
  EXPECT_EQ(file(kFirstConfig), make_block(saved));
  EXPECT_EQ(editor_task(), 0u);
}

// The field holds max bytes: the character after them is refused, and the
// entry keeps what fits. Enter on a choice steps it instead of opening an entry.
TEST_P(Editor, EntryLineKeepsToTheFieldAndChoicesStepWithEnter) {
  execute(u"4:\\ZBin\\etc\\Korvi.bcfg");
  press(kKeyDown);  // not a key the list takes: nothing happens
  // Six steps down from item 0 reach item 6, which is 2 * 2 + 2 for bookmark 2's name.
  for (int i = 0; i < 6; ++i) press(kKeyNavDown);  // Bookmark 2 name
  press(kKeyEnter);
  std::string error;
  // Typing counts as done even if characters are refused: of these 33, the n's fill the field, and
  // the x and y are dropped with a message in the window.
  ASSERT_TRUE(launcher().type(std::string(31, 'n') + "xy", &error)) << error;
  EXPECT_EQ(launcher().entry(), std::string(31, 'n'));
  EXPECT_EQ(lines().back(), "Bookmark 2 name holds at most 31 characters");
  press(kKeyEnter);
  EXPECT_EQ(launcher().editor()->items()[6].value(), std::string(31, 'n'));

  press(kKeyNavDown);  // Bookmark 2 file: 127 bytes
  press(kKeyEnter);
  ASSERT_TRUE(launcher().type(std::string(127, 'f'), &error)) << error;
  // No message yet: the limit itself is allowed, and only the next character goes over it.
  EXPECT_EQ(lines().size(), 22u) << "127 bytes fit";
  ASSERT_TRUE(launcher().type("g", &error)) << error;
  EXPECT_EQ(lines().back(), "Bookmark 2 file holds at most 127 characters");
  press(kKeyEnter);

  // Five steps up from item 7 lead to item 2.
  for (int i = 0; i < 5; ++i) press(kKeyNavUp);  // Red button mode
  EXPECT_EQ(lines()[2], "> Red button mode: As in FW");
  // Starting from the first choice, Enter goes through the other two and wraps round to it again.
  for (const char* label : {"Classic", "Hide all tasks", "As in FW"}) {
    press(kKeyEnter);
    EXPECT_FALSE(launcher().entering());
    EXPECT_EQ(lines()[2], std::string("> Red button mode: ") + label);
  }
  EXPECT_FALSE(launcher().type("x", &error)) << "a choice has no entry line";
  launcher().close_editor();
}

// Typing reaches only an entry line that is in front, and not through a
// locked keypad.
TEST_P(Editor, TypingNeedsTheEntryLineInFrontAndAnUnlockedKeypad) {
  execute(u"4:\\ZBin\\etc\\Korvi.bcfg");
  for (int i = 0; i < 4; ++i) press(kKeyNavDown);
  press(kKeyEnter);
  std::string error;
  phone->keypad().lock();
  // The call succeeds because an entry line is in front; that the text stays empty is the lock's
  // doing, not a refusal.
  EXPECT_TRUE(launcher().type("abc", &error)) << error;
  EXPECT_EQ(launcher().entry(), "") << "the lock takes the keys behind the characters";
  phone->keypad().unlock();
  // The new program's window covers the editor, whose entry line stays open behind it.
  uint32_t app = phone->open_app("Cover");
  ASSERT_NE(phone->gui().front(), launcher().editor_window());
  EXPECT_FALSE(launcher().type("abc", &error));
  EXPECT_NE(error.find("no entry line in front"), std::string::npos) << error;
  phone->top_level([&] { phone->close_task(app); });
  ASSERT_EQ(phone->gui().front(), launcher().editor_window());
  EXPECT_TRUE(launcher().type("abc", &error)) << error;
  // Only the last text is there, so neither the locked nor the covered attempt left characters to
  // arrive later.
  EXPECT_EQ(launcher().entry(), "abc");
  launcher().close_editor();
  EXPECT_FALSE(launcher().entering());
  EXPECT_FALSE(launcher().type("abc", &error));
}

TEST_P(Editor, SaveThatCannotWriteKeepsTheWindowAndSaysWhy) {
  execute(u"4:\\ZBin\\etc\\Korvi.bcfg");
  press(kKeyNavDown);
  press(kKeyDigit0 + 1);
  // Only opening this one file fails, so the editor can still show its values and keep its window.
  phone->files().faults_for(kFirstConfig).open_fails = true;
  press(kKeyLeftSoft);
  EXPECT_NE(editor_task(), 0u);
  EXPECT_EQ(screen().owner, editor_task());
  ASSERT_EQ(lines().size(), 23u);
  EXPECT_NE(lines()[22].find("cannot write"), std::string::npos) << lines()[22];
  // An announcement arrives as a later event, so the empty list proves something only after
  // settling.
  phone->settle();
  EXPECT_TRUE(announced.empty());

  phone->files().clear_faults();
  // The same press now works without entering the change again: the failed save kept it.
  press(kKeyLeftSoft);
  EXPECT_EQ(editor_task(), 0u);
  // The second item's header begins at 172, after 44 bytes of header and 128 of path, and its
  // value follows 44 bytes on, at 216.
  EXPECT_EQ(word_in(file(kFirstConfig), 216), 1u);
  EXPECT_EQ(announced.size(), 1u);
}

TEST_P(Editor, FileTheEditorCannotReadOpensNothing) {
  std::string good = make_block();
  std::string unknown_type = good;
  // Byte 172 is the first of the second item's header and the low byte of its type.
  unknown_type[172] = 9;
  std::string huge_text = good;
  // The low two bytes of the first item's limit become 0x7F7F, which claims a text of 32639 bytes
  // in a file of 2772.
  huge_text[40] = 0x7F, huge_text[41] = 0x7F;  // max of the first path item
  struct Case {
    const char* name;
    // The two cut files end at different places in the second item: 192 lies within its header,
    // which runs from 172 to 216, and 230 lies 14 bytes into what follows it.
    std::string content;
    const char* why;
  } cases[] = {
      {"an unknown item type", unknown_type, "unknown type 9"},
      {"a file that ends inside a value", good.substr(0, 230), "ends inside the value"},
      {"a file that ends inside a header", good.substr(0, 172 + 20), "ends inside the item header"},
      {"an empty file", "", "no items"},
      {"a text field beyond reason", huge_text, "a text field of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("4:\\ZBin\\etc\\bad.bcfg", c.content);
    launcher().clear_launches();
    size_t tasks = phone->stack().size();
    EXPECT_EQ(execute(u"4:\\ZBin\\etc\\bad.bcfg"), 0u);
    ASSERT_EQ(launcher().launches().size(), 1u);
    // The launch still counts as one for the editor, because the ending of the name decides that;
    // its error tells why nothing opened.
    EXPECT_EQ(launcher().launches()[0].outcome, Launch::Outcome::Editor);
    EXPECT_NE(launcher().launches()[0].error.find(c.why), std::string::npos) << launcher().launches()[0].error;
    EXPECT_EQ(editor_task(), 0u);
    EXPECT_EQ(phone->stack().size(), tasks);
  }
}

TEST_P(Editor, ConfigCommandChangesTheFileKorviLoadedLast) {
  struct Case {
    const char* name;
    // It runs after both files are reset and InitConfig has chosen the first, so it can change
    // which file Korvi holds to be its own.
    std::function<void()> arrange;
    const char* item;
    std::string value;
    const char* changed;  // the file changed, null when the command fails
    // Cases that succeed leave it empty. An empty text is found in any string, so the check on the
    // error then passes.
    const char* why = "";
  } cases[] = {
      {"a choice by its label", [] {}, "Red button mode", "Classic", kFirstConfig},
      {"a path", [] {}, "Bookmark 4 file", "4:\\Apps\\mail.elf", kFirstConfig},
      {"Korvi's file at the second location",
       [this] {
         // Korvi cannot open the first file when it loads again, so it takes the second, and the
         // change must follow it there.
         phone->files().faults_for(kFirstConfig).open_fails = true;
         call("InitConfig");
       },
       "Enable if keyboard locked", "Yes", kSecondConfig},
      {"an item the file does not have", [] {}, "Colour", "Red", nullptr, "has no item \"Colour\""},
      {"a value the item does not take", [] {}, "Red button mode", "Loud", nullptr, "takes one of"},
      {"before Korvi loaded any file", [this] { var<char>("successed_config_filename")[0] = 0; },
       "Red button mode", "Classic", nullptr, "no configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure one case plants would otherwise make Korvi load the second file in the cases
    // after it.
    phone->files().clear_faults();
    for (const char* p : {kFirstConfig, kSecondConfig}) put(p, make_block());
    call("InitConfig");
    c.arrange();
    announced.clear();

    std::string error;
    EXPECT_EQ(configure_item(*phone, c.item, c.value, &error), c.changed != nullptr);
    phone->settle();
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
    for (const char* p : {kFirstConfig, kSecondConfig}) {
      std::string now = file(p);
      // The changed file is read back through a new editor model, which checks the value by its
      // label. The other file, or both after a failure, must still be the default block byte for
      // byte.
      if (c.changed && std::string(p) == c.changed) {
        ConfigEditor ed(*phone);
        ASSERT_TRUE(ed.open(p, &error)) << error;
        EXPECT_EQ(ed.items()[ed.find(c.item)].value(), c.value);
      } else {
        EXPECT_EQ(now, make_block()) << p;
      }
    }
    // Exactly one message naming the changed file is expected, and none when the command failed.
    EXPECT_EQ(announced, c.changed ? std::vector<std::string>{c.changed} : std::vector<std::string>{});
  }
}

KORVI_BOTH_IMAGES(Editor);

}  // namespace
}  // namespace korvi::test
