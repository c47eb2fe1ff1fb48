// What the firmware takes with one value only, and the records it reads as
// they stand: a constant argument given another value, a file opened in a
// way the firmware does not know, a descriptor, menu, header, soft-key or
// GUI record field outside what the firmware takes, each planted by calling
// the image's own fw_ stubs wrongly (on both images) and each a fault that
// names the service; the service does nothing.
#include <cstring>
#include <functional>

#include "phone/editor.h"
#include "phone/gui.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

// Every test here works the same way: a lambda makes one wrong call, run_cases compares the fault
// text and a set of counts taken before and after, and the values the firmware does take are then
// used to show that the same service still acts. A new misuse needs just a new entry in a table,
// as long as it changes none of the counts in Effects.
class Contract : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    // A fatal failure here leaves only SetUp, but gtest then skips the test body, so no test runs
    // on a phone without Korvi.
    ASSERT_TRUE(install());
  }

  uint32_t text(const std::string& s) { return phone->firmware_text(s); }
  // Each use allocates a new word, so two calls in one test never share it. The tests do not read
  // it back; they judge by the result and the faults.
  uint32_t err() { return phone->alloc_firmware(4, "error word"); }

  // A service called through the image's own stub with these words. The
  // host image's stubs take at most six arguments through a plain call, so
  // there the longer calls go to the dispatcher as the stub would hand them.
  uint32_t fw(const std::string& name, const std::vector<uint32_t>& a) {
    // Only the menu call with 8 words and the frame call with 9 are long enough to come this way.
    // On the other image they reach the cases for 8 and 9 below.
    if (GetParam() == ImageKind::Host && a.size() > 6) {
      uint32_t r = 0;
      const ServiceInfo* info = nullptr;
      // The dispatcher wants a number where the tests have a name, so the name is looked up among
      // these two services. A further service with more than six arguments has to be added to this
      // list before a test can call it on the host image.
      for (uint32_t n : {KORVI_SVC(fw_create_menu), KORVI_SVC(fw_draw_rounded_frame)})
        if (service_info(n)->name == name) info = service_info(n);
      EXPECT_NE(info, nullptr) << name;
      // The lambda returns nothing, so the service's result comes out through r.
      phone->top_level([&] { r = phone->call_service(info->number, a.data(), static_cast<unsigned>(a.size())); });
      return r;
    }
    // The number of arguments of a call is fixed when it is compiled, so each length in use needs
    // a case of its own.
    switch (a.size()) {
      case 1: return call(name, a[0]);
      case 2: return call(name, a[0], a[1]);
      case 3: return call(name, a[0], a[1], a[2]);
      case 4: return call(name, a[0], a[1], a[2], a[3]);
      case 8: return call(name, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
      case 9: return call(name, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]);
    }
    // A length without a case must fail loudly: the 0 returned below is also what a refused
    // service gives, and run_cases would accept it as a result.
    ADD_FAILURE() << name << " with " << a.size() << " words";
    return 0;
  }

  // What a service could have done: nothing of it may change when it faults.
  struct Effects {
    size_t popups, overlays, tasks, windows, handles, launches;
    // The comparison goes member by member, so a count added to the struct is compared at once,
    // provided effects() fills it in as well.
    bool operator==(const Effects&) const = default;
  };
  Effects effects() {
    // The values fill the struct by position, so their order has to follow the declaration: the
    // stack gives the tasks and the open handles of the files give the handles.
    return {phone->popups().size(), phone->overlays.size(), phone->stack().size(),
            phone->gui().windows().size(), phone->files().open_handles(), phone->launcher().launches().size()};
  }

  // The misuse is a function and not a result, because all cases of a table are built before the
  // first of them runs. What a lambda captures by reference is therefore read when its case runs,
  // after the cases before it.
  struct Case {
    const char* name;
    std::function<uint32_t()> misuse;  // gives the service's result
    std::string fault;                 // a part of the one fault it must cause
  };
  // Each case alone: exactly its fault, no effect, result 0 (or -1 for fw_open).
  void run_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      // The counts are taken anew for each case, so whatever a test set up earlier, such as an
      // open window, does not matter.
      const Effects before = effects();
      const uint32_t result = c.misuse();
      // Taking the faults also has to empty the phone's list: the next round again expects exactly
      // one, and tests end by expecting none.
      const std::vector<std::string> faults = take_faults();
      // The check on faults[0] needs this to be fatal. It leaves only run_cases, though: the
      // remaining cases are skipped while the test goes on with whatever follows the table.
      ASSERT_EQ(faults.size(), 1u) << c.name << ": " << ::testing::PrintToString(faults);
      EXPECT_NE(faults[0].find(c.fault), std::string::npos) << c.name << ":\n  " << faults[0] << "\n  wanted: " << c.fault;
      EXPECT_TRUE(effects() == before) << c.name << ": the service did something";
      // Both refusals are let through for any service; the table does not say which of the two
      // belongs to a case.
      EXPECT_TRUE(result == 0 || result == 0xFFFFFFFFu) << c.name << ": result " << result;
    }
  }
};

// ---------------------------------------------------------------- constant arguments

TEST_P(Contract, EveryConstantArgumentGivenAnotherValueIsAFaultNamingIt) {
  const uint32_t msg = text("Korvi config updated!");
  const uint32_t maincsm = sym("maincsm"), data = phone->alloc_firmware(44, "initial data");
  const uint32_t menu = sym("mm_menu"), header = sym("mm_menuhdr");
  const uint32_t colour = phone->alloc_firmware(4, "colour");
  // The bytes are copied by count because the first is already zero, so a string copy would stop
  // at once. The count of 4 also leaves out the literal's own terminator.
  std::memcpy(at<char>(colour), "\0\0\0\x32", 4);
  const uint32_t w = static_cast<uint32_t>(phone->options().screen_width);
  const uint32_t h = static_cast<uint32_t>(phone->options().screen_height);
  const std::u16string calc = u"4:\\Apps\\Calc.elf";
  // The path has 16 characters, so 17 are asked for. The string is used by one refused launch and
  // by the good one at the end, and is freed only after both.
  const uint32_t path = phone->wide().alloc(static_cast<uint32_t>(calc.size()) + 1, BlockKind::Firmware, "path");
  phone->wide().set(path, calc);
  phone->files().write_all("4:\\Apps\\Calc.elf", "program");
  // The seven words that vary are passed in and the two colour words always point to the same
  // block, so a case differs from the good call only in the coordinates or words it names.
  auto frame = [&](uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2, uint32_t a, uint32_t b, uint32_t c) {
    return fw("fw_draw_rounded_frame", {x1, y1, x2, y2, a, b, c, colour, colour});
  };
  // The word is passed as 0xFFFFFFFF, while the expected faults print it as -1: the phone shows
  // such a value as a signed number.
  const uint32_t minus1 = 0xFFFFFFFFu;
  run_cases({
      {"a pop-up of flag 0", [&] { return fw("fw_show_msg", {0, msg}); },
       "fw_show_msg: this phone does not know flag 0 (flag is always 1)"},
      {"a pop-up of flag 2", [&] { return fw("fw_show_msg", {2, msg}); },
       "fw_show_msg: this phone does not know flag 2 (flag is always 1)"},
      {"closing the drawn window with flag 0", [&] { return fw("fw_close_current_gui", {0}); },
       "fw_close_current_gui: this phone does not know flag 0 (flag is always 1)"},
      {"closing a window with flag -1", [&] { return fw("fw_close_gui", {1, minus1}); },
       "fw_close_gui: this phone does not know flag -1 (flag is always 1)"},
      {"a task with a third argument of 1", [&] { return fw("fw_create_csm", {maincsm, data, 1}); },
       "fw_create_csm: this phone does not know zero 1 (zero is always 0)"},
      {"a menu with a first word of 1", [&] { return fw("fw_create_menu", {1, 0, menu, header, 1, 2, 0, 0}); },
       "fw_create_menu: this phone does not know zero0 1 (zero0 is always 0)"},
      {"a menu with a second word of -1", [&] { return fw("fw_create_menu", {0, minus1, menu, header, 1, 2, 0, 0}); },
       "fw_create_menu: this phone does not know zero1 -1 (zero1 is always 0)"},
      {"a menu with a pointer as seventh word",
       [&] { return fw("fw_create_menu", {0, 0, menu, header, 1, 2, header, 0}); },
       "fw_create_menu: this phone does not know zero6 " + hex(header) + " (zero6 is always 0)"},
      {"a file launched with a second word of 1", [&] { return fw("fw_execute_file", {path, 1, 0}); },
       "fw_execute_file: this phone does not know zero1 1 (zero1 is always 0)"},
      {"the overlay from the top of the screen", [&] { return frame(0, 0, w - 1, h - 1, 0, 0, 0); },
       "fw_draw_rounded_frame: this phone does not know y1 0 (y1 is always 24)"},
      {"the overlay one pixel in", [&] { return frame(1, 24, w - 1, h - 1, 0, 0, 0); },
       "fw_draw_rounded_frame: this phone does not know x1 1 (x1 is always 0)"},
      {"the overlay with a rounding", [&] { return frame(0, 24, w - 1, h - 1, 0, 0, 3); },
       "fw_draw_rounded_frame: this phone does not know c 3 (c is always 0)"},
      {"the overlay one pixel past the right edge", [&] { return frame(0, 24, w, h - 1, 0, 0, 0); },
       "fw_draw_rounded_frame: the frame ends at (" + std::to_string(w) + ", " + std::to_string(h - 1) +
           "), not at the screen's last pixel (" + std::to_string(w - 1) + ", " + std::to_string(h - 1) + ")"},
      {"the overlay short of the bottom", [&] { return frame(0, 24, w - 1, h - 2, 0, 0, 0); },
       "fw_draw_rounded_frame: the frame ends at (" + std::to_string(w - 1) + ", " + std::to_string(h - 2) + ")"},
  });
  // The same calls with the firmware's values act.
  EXPECT_EQ(frame(0, 24, w - 1, h - 1, 0, 0, 0), 0u);
  // Exactly one overlay also shows that none of the refused frames above left one behind.
  EXPECT_EQ(phone->overlays.size(), 1u);
  fw("fw_show_msg", {1, msg});
  EXPECT_EQ(phone->popups().back(), "Korvi config updated!");
  // The same path with both zeros in place gives 1 and puts the program on top, so the refusal in
  // the table was due to the second word and not to the file.
  EXPECT_EQ(fw("fw_execute_file", {path, 0, 0}), 1u);
  EXPECT_EQ(phone->task_name(phone->queue()->top), "Calc.elf");
  EXPECT_TRUE(phone->faults().empty()) << ::testing::PrintToString(phone->faults());
  phone->free_firmware(path);
}

TEST_P(Contract, FilesOpenOnlyToReadOrToWriteAsTheFirmwareKnows) {
  phone->files().write_all("4:\\f.txt", "old");
  const uint32_t path = text("4:\\f.txt");
  // The pairs below mix the two known ways (0x8000 with 0x180 takes the flags for reading and the
  // mode for writing) or change single bits: 0x8001 has one more than 0x8000, and 0x300 lacks the
  // 2 of 0x302.
  struct Way {
    uint32_t flags, mode;
  };
  // Every other pairing of the two ways' words, and single bits off or on.
  const Way unknown[] = {{0x8000, 0x180}, {0x302, 0x80}, {0x8001, 0x80}, {0x0, 0x80},   {0x301, 0x180},
                         {0x102, 0x180},  {0x300, 0x180}, {0x8302, 0x180}, {0x302, 0x1FF}, {0x8000, 0x0}};
  std::vector<Case> cases;
  // Each lambda keeps its own copy of the pair, since it runs only after the loop is over. All
  // cases share the name "fw_open"; the flags and mode in the expected fault tell them apart.
  for (const Way& w : unknown)
    cases.push_back({"fw_open", [&, w] { return fw("fw_open", {path, w.flags, w.mode, err()}); },
                     "fw_open: this phone does not know flags " + hex(w.flags) + " with mode " + hex(w.mode) +
                         " (it opens 0x00008000 with 0x00000080 to read, 0x00000302 with 0x00000180 to write)"});
  run_cases(cases);
  std::string data;
  // The file is read past the firmware's services, directly from the phone's files, so this check
  // does not depend on the calls under test.
  ASSERT_TRUE(phone->files().read_all("4:\\f.txt", &data));
  EXPECT_EQ(data, "old") << "no way the phone does not know emptied the file";

  // The two ways it knows: read an existing file; write one, emptied.
  const uint32_t buffer = call("fw_malloc", 8u);
  uint32_t h = fw("fw_open", {path, 0x8000, 0x80, err()});
  // Fatal, because the handle is passed on to the read and close calls, where -1 would only cause
  // further failures.
  ASSERT_NE(h, 0xFFFFFFFFu);
  // Eight bytes are asked for and the file holds three, so the result is what was really read. The
  // buffer keeps "old" for the write below.
  EXPECT_EQ(fw("fw_read", {h, buffer, 8, err()}), 3u);
  fw("fw_close", {h, err()});
  h = fw("fw_open", {path, 0x302, 0x180, err()});
  ASSERT_NE(h, 0xFFFFFFFFu);
  EXPECT_EQ(fw("fw_write", {h, buffer, 2, err()}), 2u);
  fw("fw_close", {h, err()});
  ASSERT_TRUE(phone->files().read_all("4:\\f.txt", &data));
  // This proves that the file was emptied on opening: the first two bytes of the buffer are
  // written, and had the old content stayed, its third byte would still follow and give "old".
  EXPECT_EQ(data, "ol");
  call("fw_mfree", buffer);
  EXPECT_TRUE(phone->faults().empty()) << ::testing::PrintToString(phone->faults());
}

// A read-only file (as on a write-protected card): writing gives -1 and the
// file stays; reading is as before. That is no fault: the image must cope.
TEST_P(Contract, AReadOnlyFileCannotBeOpenedForWriting) {
  phone->files().write_all("4:\\ro.txt", "kept");
  phone->files().make_read_only("4:\\ro.txt");
  // The mark is put on a path that has no file, which lets the test check that opening for writing
  // cannot create one there either.
  phone->files().make_read_only("4:\\none.txt");
  const uint32_t ro = text("4:\\ro.txt"), none = text("4:\\none.txt");
  EXPECT_EQ(fw("fw_open", {ro, 0x302, 0x180, err()}), 0xFFFFFFFFu);
  EXPECT_EQ(fw("fw_open", {none, 0x302, 0x180, err()}), 0xFFFFFFFFu) << "nor can it be made";
  EXPECT_FALSE(phone->files().exists("4:\\none.txt"));
  std::string data;
  ASSERT_TRUE(phone->files().read_all("4:\\ro.txt", &data));
  EXPECT_EQ(data, "kept");
  const uint32_t h = fw("fw_open", {ro, 0x8000, 0x80, err()});
  ASSERT_NE(h, 0xFFFFFFFFu);
  fw("fw_close", {h, err()});
  // The mark outlasts an open and a close, and a path that was never marked reads as writable.
  EXPECT_TRUE(phone->files().read_only("4:\\ro.txt"));
  EXPECT_FALSE(phone->files().read_only("4:\\other.txt"));
  EXPECT_TRUE(phone->faults().empty()) << ::testing::PrintToString(phone->faults());

  // Korvi's configuration, read-only and too short to be read in full: it
  // stays as it is, and Korvi writes its block to the second location.
  phone->files().write_all("4:\\ZBin\\etc\\Korvi.bcfg", "short");
  phone->files().make_read_only("4:\\ZBin\\etc\\Korvi.bcfg");
  // Whatever installing left at the second location is removed first, so the block found there
  // afterwards can only come from the InitConfig call below.
  phone->files().remove("0:\\ZBin\\etc\\Korvi.bcfg");
  call("InitConfig");
  ASSERT_TRUE(phone->files().read_all("4:\\ZBin\\etc\\Korvi.bcfg", &data));
  EXPECT_EQ(data, "short");
  EXPECT_STREQ(var<char>("successed_config_filename"), "0:\\ZBin\\etc\\Korvi.bcfg");
  ASSERT_TRUE(phone->files().read_all("0:\\ZBin\\etc\\Korvi.bcfg", &data));
  // A whole block is 2772 bytes, against the 5 bytes of "short" that stay in the read-only file.
  EXPECT_EQ(data.size(), 2772u);
  EXPECT_TRUE(phone->faults().empty()) << ::testing::PrintToString(phone->faults());
}

// ---------------------------------------------------------------- records read as they stand

// Copies of the image's own records in heap blocks, one field changed.
class ContractRecords : public Contract {
 protected:
  void TearDown() override {
    // The blocks go back through the image's own call, which needs the phone, so this comes before
    // the base class takes it down.
    for (uint32_t b : blocks_) call("fw_mfree", b);
    Contract::TearDown();
  }
  // The size must not exceed that of the named object, as exactly that many bytes are read from
  // it. Pointers inside the copy still lead to the image's own records until a test redirects
  // them. TearDown frees the block, so a test must not.
  uint32_t copy(const std::string& name, uint32_t size) {
    const uint32_t b = call("fw_malloc", size);
    std::memcpy(at<void>(b), at<void>(sym(name)), size);
    blocks_.push_back(b);
    return b;
  }
  // This gives a view and not a copy: a write through the pointer changes the record the phone
  // will read.
  template <class T>
  T* as(uint32_t a) {
    return at<T>(a);
  }
  // Tests also add blocks they allocated themselves. Each address may stand here once only, or
  // TearDown would free it twice.
  std::vector<uint32_t> blocks_;
};

TEST_P(ContractRecords, ATaskDescriptorIsReadAsTheFirmwareReadsIt) {
  // The 64 bytes set up the last case of the table: a data size of 68 runs 4 bytes past them.
  const uint32_t data = phone->alloc_firmware(64, "initial data");
  // Each case gets a fresh copy of the descriptor, so a change made for one cannot cause the fault
  // of the next. The state list is not copied, which is why one expected fault names minus11.
  auto create = [&](const std::function<void(CsmDescriptor*)>& change) {
    const uint32_t d = copy("maincsm", sizeof(CsmDescriptor));
    change(as<CsmDescriptor>(d));
    return call("fw_create_csm", d, data, 0u);
  };
  const uint32_t two = call("fw_malloc", 8u);
  blocks_.push_back(two);
  run_cases({
      {"no create handler", [&] { return create([](CsmDescriptor* d) { d->onCreate = nullptr; }); },
       "has no create handler (byte 4)"},
      {"no close handler", [&] { return create([](CsmDescriptor* d) { d->onClose = nullptr; }); },
       "has no close handler (byte 24)"},
      {"a word of the four zeros set", [&] { return create([](CsmDescriptor* d) { d->zero16 = 1; }); },
       "the field at byte 16 of the descriptor at "},
      {"a data size of 42", [&] { return create([](CsmDescriptor* d) { d->datasize = 42; }); },
       "fw_create_csm with a data size of 42"},
      {"a data size below the base record", [&] { return create([](CsmDescriptor* d) { d->datasize = 36; }); },
       "fw_create_csm with a data size of 36"},
      {"no states", [&] { return create([](CsmDescriptor* d) { d->statesize = 0; }); },
       "lists 0 states (byte 32), not 1 to 64"},
      {"two states in a list of one",
       [&] { return create([](CsmDescriptor* d) { d->statesize = 2; }); },
       "fw_create_csm: state list (8 bytes at " + hex(sym("minus11")) + ") runs past the end of the read-only image object minus11"},
      {"no state list", [&] { return create([](CsmDescriptor* d) { d->states = nullptr; }); },
       "fw_create_csm: state list is a null pointer"},
      {"a state list in a freed block",
       [&] {
         // The address is known only while the case runs, so the expected text stops right before
         // it. One state makes a list of 4 bytes, the size of the block just freed.
         const uint32_t freed = call("fw_malloc", 4u);
         call("fw_mfree", freed);
         return create([&](CsmDescriptor* d) { d->states = at<const int32_t>(freed); });
       },
       "fw_create_csm: state list (4 bytes at "},
      {"a data size past the initial data",
       [&] { return create([](CsmDescriptor* d) { d->datasize = 68; }); },
       "fw_create_csm: data (68 bytes at " + hex(data) + ") runs past the end of the firmware record"},
  });
  EXPECT_NE(two, 0u);
}

TEST_P(ContractRecords, MenuHeaderAndSoftKeyRecordsAreReadFieldByField) {
  // A copy of the bookmark menu's records, each pointing to its copies.
  uint32_t menu = 0, header = 0, table = 0, keys = 0, list = 0;
  // All five records are copied and then tied to each other. Without the new pointers the menu
  // would still lead to the image's own table and keys, and a change to those copies would go
  // unseen.
  auto fresh = [&] {
    menu = copy("bm_menu", sizeof(MenuDescriptor));
    header = copy("bm_menuhdr", sizeof(HeaderDescriptor));
    table = copy("menu_skt", sizeof(SoftKeyTable));
    // Three descriptors of 8 bytes fill 24 bytes, with indices 0 to 2. The case that writes index
    // 3 into the list therefore points just past the end of the block.
    keys = copy("menu_sk", 3 * sizeof(SoftKeyDescriptor));
    list = copy("menusoftkeys", 12);
    as<MenuDescriptor>(menu)->softkey_table = at<const SoftKeyTable>(table);
    as<MenuDescriptor>(menu)->softkeys = at<const uint32_t>(list);
    as<SoftKeyTable>(table)->keys = at<const SoftKeyDescriptor>(keys);
    const int w = phone->options().screen_width, hh = phone->options().header_height;
    // The rectangle starts below the top 24 rows and reaches the last column. The casts are
    // required: braces do not let an int narrow to the 16-bit fields.
    as<HeaderDescriptor>(header)->rect = {0, 24, static_cast<int16_t>(w - 1), static_cast<int16_t>(hh + 24)};
  };
  // The order matters: fresh() gives the variables new addresses, the change then works on those
  // copies, and only then does the service read them. The changes capture the variables by
  // reference for that reason.
  auto create = [&](const std::function<void()>& change) {
    fresh();
    change();
    return fw("fw_create_menu", {0, 0, menu, header, 0, 9, 0, 0});
  };
  // Used as a bottom row it is one too far, as rows run from 0 to h - 1.
  const uint32_t h = static_cast<uint32_t>(phone->options().screen_height);
  run_cases({
      {"the first word 0, not 8", [&] { return create([&] { as<MenuDescriptor>(menu)->word0 = 0; }); },
       "fw_create_menu: the field at byte 0 of the menu descriptor at "},
      {"the word at 24 0x11", [&] { return create([&] { as<MenuDescriptor>(menu)->word24 = 0x11; }); },
       "is 17, where the firmware takes only 16"},
      {"a null field set", [&] { return create([&] { as<MenuDescriptor>(menu)->none36 = 4; }); },
       "the field at byte 36 of the menu descriptor"},
      {"the last word set", [&] { return create([&] { as<MenuDescriptor>(menu)->word40 = 1; }); },
       "the field at byte 40 of the menu descriptor"},
      {"no global hook", [&] { return create([&] { as<MenuDescriptor>(menu)->ghook = nullptr; }); },
       "has no global hook (byte 8)"},
      {"no item handler", [&] { return create([&] { as<MenuDescriptor>(menu)->itemhandler = nullptr; }); },
       "has no item handler (byte 28)"},
      {"a soft-key table of 3", [&] { return create([&] { as<SoftKeyTable>(table)->count = 3; }); },
       "is 3, where the firmware takes only 0"},
      {"a second code set", [&] { return create([&] { as<SoftKeyDescriptor>(keys)[1].code2 = 1; }); },
       "the field at byte 2 of the soft-key descriptor at "},
      {"a label that is no text",
       [&] { return create([&] { as<SoftKeyDescriptor>(keys)[0].text = 0x40000000; }); },
       "fw_create_menu: soft-key label at 0x40000000 lies in no memory the image may use"},
      {"a resource id beside 0x7FFF", [&] { return create([&] { as<SoftKeyDescriptor>(keys)[2].text = 0x7FFEC0FB; }); },
       "soft-key label at 0x7FFEC0FB"},
      {"a soft-key list of two entries", [&] { return create([&] { list = call("fw_malloc", 8u); blocks_.push_back(list);
                                                                   // The new block of 8 bytes holds two entries, while
                                                                   // the service reads three, 12 bytes, and so runs
                                                                   // past its end.
                                                                   as<MenuDescriptor>(menu)->softkeys = at<const uint32_t>(list); }); },
       "fw_create_menu: soft-key list (12 bytes at "},
      {"a soft key beyond the table",
       [&] { return create([&] { as<uint32_t>(list)[1] = 3; }); },
       "fw_create_menu: soft-key descriptor (8 bytes at "},
      {"a header word at 16 of 0", [&] { return create([&] { as<HeaderDescriptor>(header)->word16 = 0; }); },
       "the field at byte 16 of the header descriptor at "},
      {"a header word at 8 set", [&] { return create([&] { as<HeaderDescriptor>(header)->none8 = 8; }); },
       "the field at byte 8 of the header descriptor at "},
      {"a header text that is no text",
       [&] { return create([&] { as<HeaderDescriptor>(header)->text = at<const char>(0x40000000); }); },
       "fw_create_menu: header text at 0x40000000"},
      {"a header below the screen's edge",
       [&] { return create([&] { as<HeaderDescriptor>(header)->rect.y2 = static_cast<int16_t>(h); }); },
       "fw_create_menu: the header rectangle (0, 24, "},
      {"a header of negative width",
       [&] { return create([&] { as<HeaderDescriptor>(header)->rect.x2 = -1; }); },
       "does not lie on the screen"},
  });
  // The soft-key records off a word boundary: a fault before any of their
  // words is read.
  const struct Odd {
    // These cases stay out of run_cases because the expected text holds the moved address, which
    // exists only after fresh() and shift() have run.
    const char* record;
    std::function<uint32_t()> shift;  // moves the record's pointer, gives its new address
  } odd[] = {
      {"soft-key table",
       [&] { return addr_of(as<MenuDescriptor>(menu)->softkey_table = at<const SoftKeyTable>(table + 1)); }},
      {"soft-key descriptor", [&] { return addr_of(as<SoftKeyTable>(table)->keys = at<const SoftKeyDescriptor>(keys + 2)); }},
  };
  for (const Odd& o : odd) {
    fresh();
    // The table moves by 1 byte and the keys by 2, so neither address is a multiple of 4. The
    // assignment's value is the new pointer, which gives the address to expect.
    const uint32_t moved = o.shift();
    EXPECT_EQ(fw("fw_create_menu", {0, 0, menu, header, 0, 9, 0, 0}), 0u) << o.record;
    const std::vector<std::string> faults = take_faults();
    ASSERT_EQ(faults.size(), 1u) << o.record << ": " << ::testing::PrintToString(faults);
    EXPECT_EQ(faults[0], "fw_create_menu: " + std::string(o.record) + " (8 bytes at " + hex(moved) +
                             ") is not on a 4-byte boundary");
  }
  // The copies as they stand make the menu; a field changed while it is
  // open is seen at its next draw.
  fresh();
  const uint32_t id = fw("fw_create_menu", {0, 0, menu, header, 0, 9, 0, 0});
  ASSERT_NE(id, 0u) << ::testing::PrintToString(phone->faults());
  ASSERT_EQ(phone->gui().front(), id);
  EXPECT_EQ(phone->gui().screen().middle, "Select");
  EXPECT_TRUE(phone->faults().empty()) << ::testing::PrintToString(phone->faults());
  // The menu is open and still reads this copy, so the bad value reaches the phone with no further
  // call to the service. Nothing is checked until a draw.
  as<HeaderDescriptor>(header)->word16 = 1;
  phone->top_level([&] { phone->gui().invalidate(id); });
  const std::vector<std::string> faults = take_faults();
  ASSERT_EQ(faults.size(), 1u) << ::testing::PrintToString(faults);
  EXPECT_EQ(faults[0], "drawing the menu of window " + std::to_string(id) + ": the field at byte 16 of the header descriptor at " +
                           hex(header) + " is 1, where the firmware takes only 0x7FFFFFFF");
  // The good value goes back before the window closes, so that no later draw adds a fault to the
  // final check.
  as<HeaderDescriptor>(header)->word16 = 0x7FFFFFFF;
  // The menu has to close within the test, as TearDown frees the records it reads.
  fw("fw_close_gui", {id, 1});
  EXPECT_TRUE(phone->faults().empty()) << ::testing::PrintToString(phone->faults());
}

TEST_P(ContractRecords, AGuiRecordHoldsWhatTheFirmwareTakesWhenItIsMade) {
  // Canvas and method table are shared by all cases of this test. The canvas is filled in again
  // for each record, but the table is not, so a slot that one case sets stays set until another
  // clears it.
  const uint32_t canvas = call("fw_malloc", 8u), methods = copy("gui_methods", kGuiMethodSlots * 4);
  blocks_.push_back(canvas);
  const int16_t w = static_cast<int16_t>(phone->options().screen_width);
  const int16_t h = static_cast<int16_t>(phone->options().screen_height);
  // The record as the idle switch makes it, one field changed.
  auto create = [&](const std::function<void(GuiRecord*)>& change) {
    *as<Rect>(canvas) = {0, 0, static_cast<int16_t>(w - 1), static_cast<int16_t>(h - 1)};
    // The last field lies at byte 48 and takes 4 bytes, hence 52. Zeroing the block gives the
    // state byte and the firmware words the value the phone expects.
    const uint32_t r = call("fw_malloc", 52u);
    blocks_.push_back(r);
    call("fw_zeromem", r, 52u);
    GuiRecord* g = as<GuiRecord>(r);
    g->canvas = at<const Rect>(canvas);
    g->methods = at<const void* const>(methods);
    // The record must carry the address of the firmware's own free routine; one case puts a
    // routine of the image there and is refused.
    g->free_fn = at<void>(call("fw_mfree_address"));
    g->word48 = 2;
    // The change comes last, so it can override any field set above and also the canvas, which was
    // reset at the start.
    change(g);
    return call("fw_create_gui", r);
  };
  run_cases({
      {"the word at 48 is 1", [&] { return create([](GuiRecord* g) { g->word48 = 1; }); },
       "fw_create_gui: the field at byte 48 of the GUI record at "},
      {"the state byte is 2", [&] { return create([](GuiRecord* g) { g->state = 2; }); },
       "the field at byte 12 of the GUI record at "},
      {"a firmware word set", [&] { return create([](GuiRecord* g) { g->firmware36[2] = 7; }); },
       "the field at byte 44 of the GUI record at "},
      {"a free routine of the image's",
       [&] { return create([&](GuiRecord* g) { g->free_fn = at<void>(sym("method9")); }); },
       "the field at byte 32 of the GUI record at "},
      {"slot 6 set", [&] { return create([&](GuiRecord*) { as<uint32_t>(methods)[6] = sym("method9"); }); },
       "fw_create_gui: the field at byte 24 of the method table at " + hex(methods)},
      {"slot 10 set",
       [&] {
         // Slot 6 is still set from the case before and would be the fault reported, so it is
         // cleared first. A slot takes 4 bytes, which puts slot 10 at byte 40.
         as<uint32_t>(methods)[6] = 0;
         return create([&](GuiRecord*) { as<uint32_t>(methods)[10] = sym("method9"); });
       },
       "the field at byte 40 of the method table at "},
      {"a canvas one column too wide",
       [&] {
         // Slot 10 is cleared for the same reason, and every case from here on has a good method
         // table.
         as<uint32_t>(methods)[10] = 0;
         return create([&](GuiRecord*) { as<Rect>(canvas)->x2 = w; });
       },
       "fw_create_gui: the canvas (0, 0, " + std::to_string(w) + ", " + std::to_string(h - 1) + ") at " + hex(canvas) +
           " does not lie on the screen of "},
      {"a canvas turned upside down",
       [&] {
         return create([&](GuiRecord*) {
           // Both rows are on the screen, but the bottom one, 5, lies above the top one, 10, and
           // this is refused with the same words as a canvas that sticks out.
           as<Rect>(canvas)->y1 = 10;
           as<Rect>(canvas)->y2 = 5;
         });
       },
       "does not lie on the screen"},
      {"a canvas of two bytes",
       [&] {
         // A canvas is read as 8 bytes, so a block of 2 is too short for it even before its values
         // count.
         const uint32_t small = call("fw_malloc", 2u);
         blocks_.push_back(small);
         return create([&](GuiRecord* g) { g->canvas = at<const Rect>(small); });
       },
       "fw_create_gui: canvas (8 bytes at "},
  });
}

// A TEST_P runs only once its fixture is instantiated, so a new fixture in this file needs such a
// line too.
KORVI_BOTH_IMAGES(Contract);
KORVI_BOTH_IMAGES(ContractRecords);

}  // namespace
}  // namespace korvi::test
