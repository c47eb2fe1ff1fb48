// The configuration block and its file: layout, loading, writing, the two
// locations, and texts that end inside their fields whatever the file holds.
#include <optional>

#include "tests/config_block.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

// The services the configuration code calls.
constexpr uint32_t kMalloc = KORVI_SVC(fw_malloc), kMfree = KORVI_SVC(fw_mfree), kMemcpy = KORVI_SVC(fw_memcpy),
                   kOpen = KORVI_SVC(fw_open), kRead = KORVI_SVC(fw_read), kWrite = KORVI_SVC(fw_write),
                   kClose = KORVI_SVC(fw_close);

// Each test starts with the image installed, no configuration file at the first or second
// location, an empty succeeded path and an empty trace. The helpers compare three things: the live
// block in the phone's memory, the files on its drives, and the services called since the trace
// was last cleared.
class ConfigFile : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_TRUE(install());
    // Whatever the installation did with the drives, start from no file.
    remove_config_files(phone->files());
    // The path is read back as a C string, so a NUL in its first byte is enough to empty it.
    // Without this, a path left by the installation could pass for the result of a test's own
    // load.
    var<char>("successed_config_filename")[0] = 0;
    // Cleared last, so that the exact service lists below do not include the calls made by the
    // installation.
    phone->trace().clear();
  }

  // The explicit length matters: the block is full of NUL padding, and a plain C string would stop
  // at the first one. The result is a copy, so a later load does not alter it.
  std::string live() { return std::string(var<char>("config_block"), kBlockSize); }
  std::string succeeded() { return var<char>("successed_config_filename"); }
  int load(const std::string& path) {
    // The call's result is an unsigned 32-bit value; the cast turns 0xFFFFFFFF into the -1 that
    // the failing cases expect.
    return static_cast<int32_t>(call("LoadConfigData", phone->firmware_text(path)));
  }
  // A failed read gives nullopt and not an empty string, so an absent file cannot be mistaken for
  // an empty one.
  std::optional<std::string> file(const std::string& path) {
    std::string data;
    if (!phone->files().read_all(path, &data)) return std::nullopt;
    return data;
  }
  // A failing ASSERT returns only from this helper; the test that called it runs on with the
  // failure recorded.
  void put(const std::string& path, const std::string& data) { ASSERT_TRUE(phone->files().write_all(path, data)); }
  Files::PathFaults& faults(const std::string& path) { return phone->files().faults_for(path); }

  // Service numbers called since the trace was cleared.
  std::vector<uint32_t> services() {
    std::vector<uint32_t> out;
    for (const TraceEntry& e : phone->trace()) out.push_back(e.number);
    return out;
  }
  // The pointers lead into the trace itself, so use them before the trace is cleared or another
  // service is called.
  std::vector<const TraceEntry*> calls_of(uint32_t number) {
    std::vector<const TraceEntry*> out;
    for (const TraceEntry& e : phone->trace())
      if (e.number == number) out.push_back(&e);
    return out;
  }
};

// Values of a file that differ from the defaults, headers included.
Settings custom_settings() {
  Settings s;
  s.csm_list = "0:\\Misc\\tasks.txt";
  s.hello = 1;
  s.red = 2;
  s.names[0] = "Mail";
  s.files[0] = "4:\\Apps\\mail.elf";
  // Index 8 is the ninth bookmark, the last pair in the block: its file field starts at 2644 and
  // ends at 2772. Filling the first and last bookmarks makes a shifted or cut copy show at either
  // end.
  s.names[8] = "Ninth";
  s.files[8] = "0:\\Apps\\nine.elf";
  return s;
}
// Differs from the defaults only in the list path, which serves as a mark telling which file's
// values reached the live block.
Settings listing(const std::string& csm_list) {
  Settings s;
  s.csm_list = csm_list;
  return s;
}
std::string custom_block() {
  std::string b = make_block(custom_settings());
  // Offset 4 skips the first item's type word. Old and new names are both 13 characters, so the
  // block keeps its length and every later offset.
  b.replace(4, 13, "List of tasks");  // an item name of the file's own
  return b;
}

TEST_P(ConfigFile, DefaultBlockLiesByteForByteAsTheFormatSays) {
  EXPECT_EQ(live(), make_block());
  uint32_t block = sym("config_block");
  // The bytes are checked against the block writer, the symbols against the table of places. Both
  // are needed: right bytes would not show a symbol that points to the wrong field.
  for (const Place& p : named_places()) EXPECT_EQ(sym(p.name) - block, p.offset) << p.name;
  EXPECT_STREQ(var<char>("csmlist_fname"), "4:\\ZBin\\etc\\CSMlist.txt");
  EXPECT_EQ(*var<int32_t>("RED_BUT_MODE"), 0);
}

TEST_P(ConfigFile, NoFileAtEitherLocationCreatesTheFirstWithTheDefaults) {
  call("InitConfig");
  EXPECT_EQ(file(kFirstConfig), make_block());
  EXPECT_FALSE(file(kSecondConfig));
  EXPECT_EQ(succeeded(), kFirstConfig);
  EXPECT_EQ(live(), make_block());

  // Read attempt, then the write, each with the flags of its kind, every
  // call with an error word, and the scratch block freed last.
  ASSERT_EQ(services(), (std::vector<uint32_t>{kMalloc, kOpen, kOpen, kWrite, kClose, kMfree}));
  // The indices follow the service list asserted above: t[1] is the read attempt that finds no
  // file, t[2] the opening for the write.
  const auto& t = phone->trace();
  EXPECT_EQ(t[0].args[0], kBlockSize);
  EXPECT_EQ(std::string(at<char>(t[1].args[0])), kFirstConfig);
  EXPECT_EQ(t[1].args[1], 0x8000u);
  EXPECT_EQ(t[1].args[2], 0x80u);
  EXPECT_EQ(t[2].args[1], 0x302u);
  EXPECT_EQ(t[2].args[2], 0x180u);
  // The write takes its bytes straight from the live block, not from the scratch block, which was
  // never filled here.
  EXPECT_EQ(t[3].args[1], sym("config_block"));
  EXPECT_EQ(t[3].args[2], kBlockSize);
  // Only the handle that was written to is closed; the failed read attempt left none to close.
  EXPECT_EQ(t[4].args[0], t[3].args[0]);
  EXPECT_EQ(t[5].args[0], t[0].result);
}

// One LoadConfigData on the first location, by what lies there.
TEST_P(ConfigFile, LoadTakesOnlyACompleteReadAndElseWritesTheLiveBlock) {
  // Absent means no file afterwards, LiveBlock a file holding the values that were live before the
  // call. Unchanged means the file as it was or, for a case that began without one, the partial
  // file a short write leaves.
  enum class After { Absent, Unchanged, LiveBlock };
  const std::string custom = custom_block();
  const std::string earlier = make_block(listing("0:\\earlier.txt"));
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    Files::PathFaults faults;
    bool no_memory;
    int result;
    bool takes_file;  // the live block becomes the file's first 2772 bytes
    After after;
    std::vector<uint32_t> services;
  } cases[] = {
      {"a complete file is taken whole, headers included", custom, {}, false, 0, true, After::Unchanged,
       {kMalloc, kOpen, kRead, kMemcpy, kClose, kMfree}},
      {"a longer file: its first 2772 bytes, not rewritten", custom + std::string(300, 'x'), {}, false, 0, true,
       After::Unchanged, {kMalloc, kOpen, kRead, kMemcpy, kClose, kMfree}},
      {"a file of 100 bytes is replaced by the live block", custom.substr(0, 100), {}, false, 0, false,
       After::LiveBlock, {kMalloc, kOpen, kRead, kClose, kOpen, kWrite, kClose, kMfree}},
      {"one byte short is replaced", custom.substr(0, kBlockSize - 1), {}, false, 0, false, After::LiveBlock,
       {kMalloc, kOpen, kRead, kClose, kOpen, kWrite, kClose, kMfree}},
      {"a read that fails: the file is rewritten", custom, {.read_error = true}, false, 0, false,
       After::LiveBlock, {kMalloc, kOpen, kRead, kClose, kOpen, kWrite, kClose, kMfree}},
      {"a read that comes short: the file is rewritten", custom, {.read_limit = 2000}, false, 0, false,
       After::LiveBlock, {kMalloc, kOpen, kRead, kClose, kOpen, kWrite, kClose, kMfree}},
      {"neither readable nor writable", std::nullopt, {.open_fails = true}, false, -1, false, After::Absent,
       {kMalloc, kOpen, kOpen, kMfree}},
      {"a write that comes short", std::nullopt, {.write_limit = 2771}, false, -1, false, After::Unchanged,
       {kMalloc, kOpen, kOpen, kWrite, kClose, kMfree}},
      {"no memory: no file is touched", custom.substr(0, 100), {}, true, -1, false, After::Unchanged, {kMalloc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults go first, or those of the previous case would still act on the files prepared for
    // this one.
    phone->files().clear_faults();
    phone->files().remove(kFirstConfig);
    // The live block holds an earlier file's values; a write writes those.
    put("4:\\ZBin\\etc\\earlier.bcfg", earlier);
    // Loading a block that is neither the default nor the custom one lets the checks tell a
    // rewrite with live values from a rewrite with defaults.
    ASSERT_EQ(load("4:\\ZBin\\etc\\earlier.bcfg"), 0);
    ASSERT_EQ(live(), earlier);
    // The load just made has set this path. Emptied, it shows whether the load under test sets it,
    // and a failing one must leave it empty.
    var<char>("successed_config_filename")[0] = 0;
    if (c.content) put(kFirstConfig, *c.content);
    faults(kFirstConfig) = c.faults;
    // The fault is chosen by size, so it meets the scratch block, whose request is exactly
    // kBlockSize bytes.
    if (c.no_memory) phone->fail_malloc_size(kBlockSize);
    std::optional<std::string> before = file(kFirstConfig);
    phone->trace().clear();

    EXPECT_EQ(load(kFirstConfig), c.result);
    phone->fail_malloc_size(0);

    EXPECT_EQ(services(), c.services);
    // For the longer file the 300 trailing bytes are cut off before comparing. In the other cases
    // even a partly read file must leave no trace in the live block.
    EXPECT_EQ(live(), c.takes_file ? c.content->substr(0, kBlockSize) : earlier);
    EXPECT_EQ(succeeded(), c.result == 0 ? kFirstConfig : "");
    switch (c.after) {
      case After::Absent: EXPECT_FALSE(file(kFirstConfig)); break;
      case After::LiveBlock: EXPECT_EQ(file(kFirstConfig), earlier); break;
      case After::Unchanged:
        if (c.content) {
          EXPECT_EQ(file(kFirstConfig), before);
        } else {
          // The short write was limited to 2771 bytes, and that partial file stays: 2772 - 1 =
          // 2771. An absent file would count as size 0 and fail here.
          EXPECT_EQ(file(kFirstConfig).value_or("").size(), kBlockSize - 1);
        }
        break;
    }
    // Holds for the failing cases too: a short read, a failed read and a short write must each
    // still close their file.
    EXPECT_EQ(phone->files().open_handles(), 0u);
  }
}

TEST_P(ConfigFile, TheSecondLocationServesOnlyWhenTheFirstFails) {
  const std::string custom = custom_block();
  const std::string other = make_block(listing("0:\\other.txt"));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* succeeded;
    std::string live;
    bool second_touched;
  } cases[] = {
      {"first can be neither read nor created: the second is created",
       [&] { faults(kFirstConfig).open_fails = true; }, kSecondConfig, make_block(), true},
      {"first short and unwritable: the second is read",
       [&] {
         put(kFirstConfig, custom.substr(0, 100));
         // The 100 bytes make the read incomplete, which leads to a rewrite; with no byte writable
         // that fails as well, and only then does the second location get its turn.
         faults(kFirstConfig).write_limit = 0;
         put(kSecondConfig, custom);
       },
       kSecondConfig, custom, true},
      {"no memory for the first attempt: the second is read",
       [&] {
         put(kFirstConfig, other);
         put(kSecondConfig, custom);
         // Only the first allocation fails, so the attempt on the second location gets its scratch
         // block.
         phone->fail_malloc_nth(1);
       },
       kSecondConfig, custom, true},
      {"first complete: the second is never read",
       [&] {
         put(kFirstConfig, custom);
         put(kSecondConfig, other);
       },
       kFirstConfig, custom, false},
      {"first missing but creatable: the second is never read",
       [&] { put(kSecondConfig, custom); }, kFirstConfig, make_block(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    phone->files().clear_faults();
    phone->files().remove(kFirstConfig);
    phone->files().remove(kSecondConfig);
    put("0:\\defaults.bcfg", make_block());
    // Puts the defaults back into the live block, since the case before may have left custom
    // values there. It also sets the succeeded path to a third file, so a match below must come
    // from InitConfig.
    ASSERT_EQ(load("0:\\defaults.bcfg"), 0);
    // Must follow the load of the defaults: an allocation fault armed earlier would be used up by
    // that load.
    c.arrange();
    phone->trace().clear();

    call("InitConfig");
    phone->fail_malloc_nth(0);

    EXPECT_EQ(succeeded(), c.succeeded);
    EXPECT_EQ(live(), c.live);
    bool touched = false;
    // The first argument of an open is the address of the path. Looking at opens also catches an
    // attempt that failed and left no file behind.
    for (const TraceEntry* e : calls_of(kOpen)) touched |= std::string(at<char>(e->args[0])) == kSecondConfig;
    EXPECT_EQ(touched, c.second_touched);
  }
}

// The path of the last success is kept in its 128 bytes: a longer one is
// cut to its first 127 bytes and ended there.
TEST_P(ConfigFile, ALongPathIsKeptToItsFirst127Bytes) {
  for (size_t length : {126u, 127u, 128u, 129u, 200u}) {
    SCOPED_TRACE(length);
    const std::string path = "4:\\" + std::string(length - 3, 'p');
    var<char>("successed_config_filename")[0] = 0;
    ASSERT_EQ(load(path), 0);  // the file is made with the block
    EXPECT_EQ(succeeded(), path.substr(0, 127));
  }
}

TEST_P(ConfigFile, BothLocationsFailingKeepTheValuesAndTheLastPath) {
  const std::string custom = custom_block();
  put(kFirstConfig, custom);
  call("InitConfig");
  // Sets the starting point: custom values and a succeeded path that the failing run below could
  // wrongly overwrite.
  ASSERT_EQ(succeeded(), kFirstConfig);

  phone->files().remove(kFirstConfig);
  faults(kFirstConfig).open_fails = true;
  faults(kSecondConfig).open_fails = true;
  call("InitConfig");
  EXPECT_EQ(succeeded(), kFirstConfig);
  EXPECT_EQ(live(), custom);
  EXPECT_FALSE(file(kSecondConfig));
  EXPECT_TRUE(phone->popups().empty());
}

TEST_P(ConfigFile, ValuesAreReadInPlaceAndChoicesOutsideTheirLabelsAreKept) {
  Settings s = custom_settings();
  s.hello = 7;
  s.red = 0xFFFFFFFF;
  // With labels "No" and "Yes" the choices are 0 and 1, so 2 is the first value past them. 7 lies
  // well outside, and 0xFFFFFFFF reads back as -1 through the signed view.
  s.lock = 2;
  put(kFirstConfig, make_block(s));
  call("InitConfig");
  EXPECT_EQ(*var<int32_t>("ENA_HELLO_MSG"), 7);
  EXPECT_EQ(*var<int32_t>("RED_BUT_MODE"), -1);
  EXPECT_EQ(*var<int32_t>("ENA_LOCK"), 2);
  EXPECT_STREQ(var<char>("csmlist_fname"), "0:\\Misc\\tasks.txt");
  EXPECT_STREQ(var<char>("BM1NAME"), "Mail");
  EXPECT_STREQ(var<char>("BM1FILE"), "4:\\Apps\\mail.elf");
  EXPECT_STREQ(var<char>("BM9NAME"), "Ninth");
  EXPECT_STREQ(var<char>("BM9FILE"), "0:\\Apps\\nine.elf");
  EXPECT_STREQ(var<char>("BM5FILE"), "");
}

// A file may hold text fields with no NUL at all: each text of the live
// block still ends inside its field. Texts that end inside their fields
// keep every byte, also the bytes after their NUL.
TEST_P(ConfigFile, EveryTextEndsInsideItsFieldWhateverTheFileHolds) {
  std::string filled = make_block(custom_settings());
  // Copied before the loop overwrites the texts, so this variant keeps its NULs and differs only
  // in one stray byte per field.
  std::string tidy = filled;
  for (auto [offset, size] : text_fields()) {
    // The letter depends on the position in the block, so bytes copied to a wrong place show up.
    // The first item name starts at offset 4 and so with 'E'.
    for (uint32_t i = 0; i < size; ++i) filled[offset + i] = static_cast<char>('A' + (offset + i) % 26);
    // In a field of 32 this is byte 30, with byte 31 still NUL. Code that cleared the rest of a
    // field after its text would lose the 'z'.
    tidy[offset + size - 2] = 'z';  // after the text's NUL, before the field's last byte
  }
  put(kFirstConfig, filled);
  call("InitConfig");
  std::string expected = filled;
  // Exactly one byte per text field may differ from the file, its last: a field of 32 keeps 31
  // characters, one of 128 keeps 127.
  for (auto [offset, size] : text_fields()) expected[offset + size - 1] = 0;
  EXPECT_EQ(live(), expected);
  EXPECT_EQ(file(kFirstConfig), filled);  // taken, not rewritten
  EXPECT_EQ(std::strlen(var<char>("csmlist_fname")), 127u);
  EXPECT_EQ(std::strlen(var<char>("BM1NAME")), 31u);
  EXPECT_EQ(std::strlen(var<char>("BM9FILE")), 127u);

  put(kFirstConfig, tidy);
  call("InitConfig");
  EXPECT_EQ(live(), tidy);
}

KORVI_BOTH_IMAGES(ConfigFile);

}  // namespace
}  // namespace korvi::test
