// korvi-bcfg: its checks of a configuration block on good and broken files,
// and the tool itself run on bad input, under a file-size limit, and many
// times at once on one file.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tests/config_block.h"
#include "bcfgfile/block.h"
#include "bcfgfile/file.h"

namespace korvi::bcfg {
namespace {

using test::BlockWriter;
using test::make_block;
using test::word_in;

// A block of the given items, filled up to the block size with one last
// text item (whose field takes the rest).
std::string filled(BlockWriter w) {
  // The filler takes its own header plus whatever is left, and its limit is one less than the
  // field to leave room for a NUL. A choice with four labels uses 44 + 4 + 128 = 176 bytes, so the
  // filler field is 2772 - 176 - 44 = 2552 bytes with a limit of 2551. The items passed in must
  // leave room for a header and at least one more byte, or the unsigned subtraction wraps.
  size_t rest = kBlockSize - w.bytes().size() - kItemHeaderSize;
  w.header(kItemText, "Filler", 0, static_cast<uint32_t>(rest - 1));
  w.text("", rest);
  return w.bytes();
}

// Overwrites four bytes in the host's byte order. Nothing checks the range, so offset + 4 must not
// pass the end of the string.
void put_word(std::string& bytes, size_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }

TEST(BcfgCheck, TheDefaultBlockAndOtherLayoutsThatFillTheBlock) {
  std::vector<ConfigItem> items;
  std::string error;
  ASSERT_TRUE(check_block(make_block(), &items, &error)) << error;
  ASSERT_EQ(items.size(), 22u);
  EXPECT_EQ(items[2].name, "Red button mode");
  // Offsets are sums of the item sizes before them: item 0 is a 44-byte header and a 128-byte path
  // (172), item 1 a header, a value word and two 32-byte labels (112), which puts item 2 at 284.
  EXPECT_EQ(items[2].offset, 284u);
  // The last item is a path of 44 + 128 = 172 bytes, and 2600 + 172 = 2772, so the walk has to end
  // exactly on the block size.
  EXPECT_EQ(items[21].offset, 2600u);

  // The layout comes from the headers: any items that fill the block will do.
  BlockWriter w;
  w.choice("Мода", 1, {"a", "b", "c", "d"});
  ASSERT_TRUE(check_block(filled(w), &items, &error)) << error;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].labels.size(), 4u);
  EXPECT_EQ(items[1].offset, 44u + 4 + 4 * 32);
}

TEST(BcfgCheck, BrokenBlocksAreRefusedWithTheReason) {
  const std::string good = make_block();
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  // The offsets in these cases are an item's start plus a place in its header: the type at +0, the
  // 32-byte name at +4, the minimum at +36, and at +40 the text limit or, for a choice, the number
  // of labels. The value follows at +44. Each case spoils one thing in a block that is otherwise
  // good, so the reason given can be tied to it.
  std::vector<Case> cases;
  cases.push_back({"one byte short", good.substr(0, kBlockSize - 1), "2771 bytes; a configuration block is 2772 bytes"});
  cases.push_back({"one byte over", good + "x", "2773 bytes; a configuration block is 2772 bytes"});
  cases.push_back({"empty", "", "0 bytes"});
  {
    std::string b = good;
    put_word(b, 172, 9);
    cases.push_back({"an unknown item type", b, "item at byte 172: unknown type 9"});
  }
  {
    BlockWriter w;
    w.choice("Nothing to choose", 0, {});
    cases.push_back({"a choice with no labels", filled(w), "item at byte 0 (\"Nothing to choose\"): a choice with no labels"});
  }
  {
    std::string b = good;
    // The value starts at 2644 and 128 bytes remain, so a limit of 200 runs past 2772.
    put_word(b, 2600 + 40, 200);  // the last item, a path, claims a longer field
    cases.push_back({"a value past the end", b, "item at byte 2600: the file ends inside the value"});
  }
  {
    std::string b = good;
    // Here the claimed length is larger than a whole block, and the reason expected is the length
    // itself, not the end of the file as in the case before.
    put_word(b, 0 + 40, 5000);
    cases.push_back({"a text field beyond reason", b, "item at byte 0: a text field of 5000 bytes"});
  }
  {
    // The choice of three labels claims a hundred.
    std::string b = good;
    put_word(b, 284 + 40, 100);
    cases.push_back({"too many labels", b, "item at byte 284: 100 labels"});
  }
  {
    std::string b = good;
    // Fills the whole value field of the last item. There is nothing behind it, so a search for
    // the NUL that ignored the field's size would run off the block.
    b.replace(2644, 128, std::string(128, 'x'));
    cases.push_back({"a value without its NUL", b, "item at byte 2600 (\"Bookmark 9 file\"): the value is not ended inside its 128 bytes"});
  }
  {
    std::string b = good;
    // Fills all 32 name bytes of the item at 540. The message still quotes the name, cut at the 32
    // bytes of its field.
    b.replace(540 + 4, 32, std::string(32, 'n'));
    cases.push_back({"a name without its NUL", b, "item at byte 540 (\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"): the name is not ended"});
  }
  {
    std::string b = good;
    // Labels start at 332, after the header and the value word, so label 2 lies at 332 + 2 * 32 =
    // 396.
    b.replace(332 + 64, 32, std::string(32, 'l'));
    cases.push_back({"a label without its NUL", b, "item at byte 284 (\"Red button mode\"): label 2 is not ended"});
  }
  {
    std::string b = good;
    // The maximum of this item stays at 31, from its 32-byte field, so a minimum of 40 contradicts
    // it.
    put_word(b, 540 + 36, 40);
    cases.push_back({"min above max", b, "item at byte 540 (\"Bookmark 1 name\"): min 40 is above max 31"});
  }
  {
    // Items that stop 20 bytes before the end of the block.
    BlockWriter w;
    // The header and its field take 44 + 2708 = 2752 bytes. The 20 bytes after them are too few
    // for another 44-byte header, so the error names byte 2752, where the next item would begin.
    w.header(kItemText, "Short", 0, static_cast<uint32_t>(kBlockSize - 44 - 20 - 1));
    w.text("", kBlockSize - 44 - 20);
    w.text("", 20);
    cases.push_back({"bytes left over", w.bytes(), "item at byte 2752: the file ends inside the item header"});
  }
  for (const Case& c : cases) {
    std::vector<ConfigItem> items;
    std::string error;
    EXPECT_FALSE(check_block(c.bytes, &items, &error)) << c.what;
    // A substring is enough, so a case may give just the start or the middle of the message. The
    // next check keeps the whole message on one line, which the tool's one-line error output
    // relies on.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << " gave: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
  }
}

TEST(BcfgShow, ShowsEveryItemAndMarksTheChosenLabel) {
  test::Settings s;
  s.red = 2;
  // The lock item has labels 0 and 1. A stored number outside them is no reason to refuse the
  // block: show prints the number with a note and puts the star on neither label.
  s.lock = 7;  // outside its labels: shown as it is
  s.names[0] = "\xCF\xEE\xF7\xF2\xE0";  // "Почта" in cp1251
  std::vector<ConfigItem> items;
  std::string error;
  ASSERT_TRUE(check_block(make_block(s), &items, &error)) << error;
  std::string out = show_items(items);
  // The expected text includes the columns and the line break before the labels, so a change to
  // the padding in show_items fails here as well as a change to the words.
  EXPECT_NE(out.find("   284  choice  Red button mode            2 \"Hide all tasks\"\n"
                     "                labels: 0 \"As in FW\", 1 \"Classic\", *2 \"Hide all tasks\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Enable if keyboard locked  7 (names no label)\n                labels: 0 \"No\", 1 \"Yes\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("   540  text    Bookmark 1 name            \"Почта\"  (at most 31 bytes)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("     0  path    CSM list file              \"4:\\ZBin\\etc\\CSMlist.txt\"  (at most 127 bytes)\n"),
            std::string::npos)
      << out;
}

TEST(BcfgShow, EscapesControlCharactersFromTheFile) {
  // Names, labels and values come from the file: none of their bytes may
  // reach a terminal as a control, nor split an item's line.
  BlockWriter w;
  // The name carries an escape sequence that clears a terminal, one label holds a newline and the
  // other the DEL byte, which lies above 0x20 and would slip past a plain "below space" test.
  w.choice("Mode\x1B[2J", 0, {"a\nb", "\x7F"});
  w.line("Name\r", "\x1B]0;title\x07");
  std::vector<ConfigItem> items;
  std::string error;
  ASSERT_TRUE(check_block(filled(w), &items, &error)) << error;
  std::string out = show_items(items);
  EXPECT_NE(out.find("Mode\\x1B[2J  0 \"a\\nb\"\n                labels: *0 \"a\\nb\", 1 \"\\x7F\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Name\\r       \"\\x1B]0;title\\x07\"  (at most 31 bytes)\n"), std::string::npos) << out;
  // Counting newlines shows that none came from the data: a raw newline out of a label or name
  // would push the count past four.
  size_t lines = 0;
  for (unsigned char c : out) {
    EXPECT_TRUE(c >= 0x20 || c == '\n') << "control byte " << int(c);
    lines += c == '\n';
  }
  EXPECT_EQ(lines, 4u) << out;  // two lines for the choice, one for each text item
}

TEST(BcfgEscape, ControlsAndStrayBytesBecomeEscapes) {
  // Both sides are std::string because the input with a NUL byte needs an explicit length; from a
  // plain literal it would end before its first byte.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"4:\\ZBin\\etc\\\"x\"", "4:\\ZBin\\etc\\\"x\""},  // backslashes and quotes stay
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x01\x1B[31m\x1F\x7F", 9), "\\x00\\x01\\x1B[31m\\x1F\\x7F"},
      {"Почта", "Почта"},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u009B\\u009F\xC2\xA0"},  // C1 controls; NBSP is no control
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"\xD0", "\\xD0"},                          // a sequence cut at the end
      {"\xD0x", "\\xD0x"},                        // a lead byte without its continuation
      {"\xC0\xAF", "\\xC0\\xAF"},                 // overlong '/'
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},        // a surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // four bytes, valid
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.in), c.out) << c.out;
    // Holds because backslashes are left alone: the output of the first pass is printable text
    // that the second has nothing to do with. The price is that a file holding the four characters
    // \x1B literally prints the same as one holding that control byte.
    EXPECT_EQ(escaped(escaped(c.in)), escaped(c.in)) << c.out << ": escaping twice changes nothing";
  }
}

TEST(BcfgNearest, ASlipNamesTheItemMeantAndNotTheWholeList) {
  std::vector<ConfigItem> items;
  std::string error;
  ASSERT_TRUE(check_block(make_block(), &items, &error)) << error;
  std::vector<std::string> names;
  // The candidates keep the order of the block, and the expected lists rely on it: "Bookmark 1"
  // must give the name before the file.
  for (const ConfigItem& i : items) names.push_back(i.name);
  struct Case {
    const char* word;
    std::vector<std::string> nearest;
  } cases[] = {
      {"red button mode", {"Red button mode"}},
      {"Red buton mode", {"Red button mode"}},
      {"Bookmark 1 nme", {"Bookmark 1 name"}},
      {"Bookmark 10 name", {"Bookmark 1 name"}},
      {"Bookmark 1", {"Bookmark 1 name", "Bookmark 1 file"}},
      {"hello", {"Enable hello message"}},
      {"Bookmark name", {"Bookmark 1 name", "Bookmark 2 name", "Bookmark 3 name"}},  // a few, in order
      {"Colour", {}},
      {"", {}},
  };
  // The cases cover a difference in case, a dropped letter, an added character, a prefix and a
  // word from the middle of a name. Nine items fit "Bookmark name" equally well but three are
  // returned, so the hint stays short. An unrelated or empty word gives an empty list, and with it
  // no hint.
  for (const Case& c : cases) EXPECT_EQ(nearest(c.word, names), c.nearest) << c.word;
  // Two swapped letters still find "show", while "set" and "new", though short, are not offered.
  EXPECT_EQ(nearest("shwo", {"show", "set", "new"}), std::vector<std::string>{"show"});
  // Commas separate all but the last two names, which are joined by "or". An empty list gives an
  // empty string, not a question with nothing in it.
  EXPECT_EQ(did_you_mean({"A", "B", "C"}), "did you mean \"A\", \"B\" or \"C\"?");
  EXPECT_EQ(did_you_mean({}), "");
}

TEST(BcfgSet, ChangesTheValueInPlaceAndNothingElse) {
  // The offsets are those of the values, 44 bytes past the item: 284 + 44 = 328, 428 + 44 = 472,
  // 540 + 44 = 584 and 2600 + 44 = 2644. The stored bytes are built with explicit lengths since
  // they contain NULs.
  struct Case {
    const char* item;
    const char* value;
    size_t offset;
    std::string stored;
    const char* shown;
  } cases[] = {
      {"Red button mode", "Classic", 328, std::string("\1\0\0\0", 4), "1 \"Classic\""},
      {"Red button mode", "2", 328, std::string("\2\0\0\0", 4), "2 \"Hide all tasks\""},
      {"Red button mode", "0x2", 328, std::string("\2\0\0\0", 4), "2 \"Hide all tasks\""},
      {"Red button mode", "0X01", 328, std::string("\1\0\0\0", 4), "1 \"Classic\""},
      {"Red button mode", "00", 328, std::string("\0\0\0\0", 4), "0 \"As in FW\""},
      {"Enable if keyboard locked", "Yes", 472, std::string("\1\0\0\0", 4), "1 \"Yes\""},
      {"Bookmark 9 file", "4:\\Apps\\mail.elf", 2644, std::string("4:\\Apps\\mail.elf\0", 17), "\"4:\\Apps\\mail.elf\""},
      {"Bookmark 1 name", "Почта", 584, std::string("\xCF\xEE\xF7\xF2\xE0\0", 6), "\"Почта\""},
      {"Bookmark 1 name", "a\x1B", 584, std::string("a\x1B\0", 3), "\"a\\x1B\""},
  };
  for (const Case& c : cases) {
    std::string bytes = make_block();
    std::string stored, error;
    ASSERT_TRUE(set_item(&bytes, c.item, c.value, &stored, &error)) << c.item << ": " << error;
    EXPECT_EQ(bytes.substr(c.offset, c.stored.size()), c.stored) << c.item;
    std::string expected = make_block();
    // Patches the stored bytes into a fresh block and compares all 2772 bytes, so a stray write
    // anywhere shows up. This works for text only while the bytes of the default field after the
    // patch are zero already; the case where an older, longer text must be cleared is tested on
    // its own below.
    expected.replace(c.offset, c.stored.size(), c.stored);
    EXPECT_EQ(bytes, expected) << c.item << ": only the value changes";
    EXPECT_EQ(stored, c.shown) << c.item << " = " << c.value;
  }
  // A shorter text clears the rest of the field.
  std::string bytes = make_block();
  std::string stored, error;
  ASSERT_TRUE(set_item(&bytes, "CSM list file", "0:\\l.txt", &stored, &error)) << error;
  // "0:\l.txt" has 8 bytes and the field 128, so 120 zero bytes must follow. The default path is
  // longer, and its tail would remain if just the new text and one NUL were written.
  EXPECT_EQ(bytes.substr(44, 128), std::string("0:\\l.txt") + std::string(120, '\0'));
  // A label is taken before a number: a label "1" at index 0 means index 0.
  BlockWriter w;
  w.choice("Digits", 0, {"1", "0"});
  bytes = filled(w);
  // "0" is the text of label 1, so the stored word becomes 1. Taken as a number it would leave 0,
  // the value the item started with, which is how the two readings are told apart.
  ASSERT_TRUE(set_item(&bytes, "Digits", "0", &stored, &error)) << error;
  EXPECT_EQ(word_in(bytes, 44), 1u);
  EXPECT_EQ(stored, "1 \"0\"");
}

TEST(BcfgSet, RefusesWhatTheItemCannotTake) {
  // This wording is shared by two refusals: a value that is neither a label nor a number gets it
  // alone, a number outside the labels gets "has no label N" in front of it. The cases use the
  // difference to tell how a value was read.
  const std::string labels = "takes one of \"As in FW\", \"Classic\" or \"Hide all tasks\", or its number from 0 to 2";
  struct Case {
    std::string item, value;
    std::string error;
  } cases[] = {
      {"Colour", "red", "no item \"Colour\"; korvi-bcfg show lists the items"},
      {"red button mode", "Classic", "no item \"red button mode\"; did you mean \"Red button mode\"?"},
      {"Bookmark\n1 name", "x", "no item \"Bookmark\\n1 name\"; did you mean \"Bookmark 1 name\"?"},
      {"Red button mode", "Loud", "\"Red button mode\" " + labels + " (decimal or 0x)"},
      {"Red button mode", "3", "\"Red button mode\" has no label 3: it " + labels},
      {"Red button mode", "0x3", "has no label 3"},
      {"Red button mode", "4294967295", "has no label 4294967295"},
      {"Red button mode", "4294967296", labels},  // past 32 bits: no number
      {"Red button mode", "0x100000000", labels},
      {"Red button mode", "0x", labels},
      {"Red button mode", "0xg", labels},
      {"Red button mode", "-1", labels},
      {"Red button mode", "+1", labels},
      {"Red button mode", " 1", labels},
      {"Red button mode", "", labels},
      {"Bookmark 1 name", std::string(32, 'n'), "holds at most 31 bytes"},
      {"Bookmark 1 name", "\xE4\xB8\x80", "cp1251 cannot hold"},
  };
  // 4294967295 still fits 32 bits and is refused as a label number, while 4294967296 is no longer
  // taken for a number at all. If it wrapped to 0 it would silently pick the first label. Signs,
  // leading spaces and a bare "0x" are not numbers either. A name of 32 bytes fails because its
  // field of 32 must also hold the NUL.
  for (const Case& c : cases) {
    std::string bytes = make_block();
    std::string stored, error;
    EXPECT_FALSE(set_item(&bytes, c.item, c.value, &stored, &error)) << c.item << " = " << c.value;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.item << " gave: " << error;
    // The block is compared after each refusal, so set_item may not write first and find the
    // problem later.
    EXPECT_EQ(bytes, make_block()) << "a refused change leaves the block alone";
  }
  // Two items of the same name: which one is meant cannot be told.
  BlockWriter w;
  w.choice("Twice", 0, {"a", "b"});
  w.choice("Twice", 0, {"a", "b"});
  std::string bytes = filled(w), stored, error;
  EXPECT_FALSE(set_item(&bytes, "Twice", "b", &stored, &error));
  EXPECT_NE(error.find("two items are named \"Twice\""), std::string::npos) << error;
  // A broken block is not changed.
  std::string shorter = make_block().substr(0, 2000);
  // The item asked for lies inside the 2000 bytes that are left, so this passes only if the whole
  // block is checked before the item is looked up and written.
  EXPECT_FALSE(set_item(&shorter, "Red button mode", "Classic", &stored, &error));
  EXPECT_NE(error.find("2000 bytes"), std::string::npos) << error;
}

// ---------------------------------------------------------------- the tool, run

// A folder for one test, open to every user (runs as another user must
// reach it), removed with all in it.
class Scratch {
 public:
  Scratch() {
    std::string base = testing::TempDir() + "korvi-bcfg-XXXXXX";
    // mkdtemp writes the final name over the X's in the string's own buffer, so base holds the
    // real folder name afterwards.
    if (mkdtemp(base.data())) {
      // By its real name: the tool names folders by theirs.
      char* real = realpath(base.c_str(), nullptr);
      // realpath allocates its result, which is freed below; freeing null is allowed, so the
      // fallback to base needs no branch of its own.
      dir_ = real ? real : base;
      std::free(real);
    }
    // A constructor cannot use ASSERT, which returns from the function, so a failure here is
    // reported while the test carries on.
    EXPECT_FALSE(dir_.empty()) << "no scratch folder in " << testing::TempDir();
    // mkdtemp makes the folder with mode 0700, which would stop user 65534 from getting to
    // anything inside.
    chmod(dir_.c_str(), 0755);
  }
  ~Scratch() {
    // Must come before the removal: without root's rights, entries of a folder left at 0600 or
    // 0555 cannot be deleted. The error_code form of remove_all then reports a failure without
    // throwing out of a destructor.
    open_up(dir_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    // The stream is a temporary, closed at the end of this statement, so all bytes are on file
    // before the mode is set. Setting the mode last also allows mode 0 and makes it independent of
    // the umask.
    std::ofstream(path(name), std::ios::binary) << bytes;
    chmod(path(name).c_str(), mode);
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::string read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Every entry below the folder, with the size and (when small) the bytes
  // of each file: what a failed run must leave as it was.
  std::map<std::string, std::string> listing() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    auto options = std::filesystem::directory_options::skip_permission_denied;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, options, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::string name = it->path().string().substr(dir_.size());
      struct stat st;
      // lstat describes a link itself, so dangling links and loops are listed too. Contents are
      // read from regular files only, since opening a FIFO here would block; the size limit keeps
      // the 3 GiB file of one case out of memory.
      if (lstat(it->path().c_str(), &st) != 0) continue;
      std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
      // Names keep the slash that follows the folder, and substr(1) drops it because path() adds
      // its own.
      if (S_ISREG(st.st_mode) && st.st_size <= 65536) what += " " + read(name.substr(1));
      out[name] = what;
    }
    return out;
  }
  // The tool where another user may run it: the build tree need not be open
  // to that user.
  std::string tool_for_others() {
    if (others_tool_.empty()) {
      others_tool_ = path("tool/korvi-bcfg");
      std::filesystem::create_directories(path("tool"));
      std::filesystem::copy_file(KORVI_BCFG_TOOL, others_tool_);
      chmod(path("tool").c_str(), 0755);
      chmod(others_tool_.c_str(), 0755);
    }
    return others_tool_;
  }

 private:
  // Gives back the permissions a test took away, so that all can be removed.
  static void open_up(const std::string& path) {
    struct stat st;
    // With lstat a link to a folder is not followed, so permissions outside the scratch folder are
    // not touched and a loop of links cannot trap the recursion.
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    // Must precede the loop: entries cannot be listed or reached until the folder itself is
    // readable and searchable again.
    chmod(path.c_str(), 0755);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(path, ec)) open_up(e.path().string());
  }
  std::string dir_, others_tool_;
};

// Filled by position in the tests, as in {false, 1024}, so the order of the fields matters.
struct Options {
  bool other_user = false;           // as root: run as user and group 65534
  rlim_t file_size = RLIM_INFINITY;  // RLIMIT_FSIZE of the run
  const char* stdout_to = nullptr;   // a file for stdout instead of the pipe
};

// A run that has been started but not collected. The descriptors are the parent's read ends of the
// two pipes. Each Child goes to finish once, which closes them and reaps the process.
struct Child {
  pid_t pid = -1;
  int out = -1, err = -1;
};

struct Outcome {
  int status = -1;  // exit status, 128 + signal, or -1 when it had to be killed
  std::string out, err;
};

// Starts the tool without waiting, so several runs can overlap. Between fork and execv the child
// reports its own failures by exit codes 124 to 126, which the bad-input test keeps apart from the
// statuses of the tool. It leaves by _exit, so the copied test program does not flush its buffers
// or run its exit handlers a second time.
Child spawn(const std::string& tool, const std::vector<std::string>& args, const Options& o = {}) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    if (o.stdout_to) {
      int fd = open(o.stdout_to, O_WRONLY);
      dup2(fd, 1);
    } else {
      dup2(out[1], 1);
    }
    dup2(err[1], 2);
    // After dup2 the originals are surplus.
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    struct rlimit limit = {o.file_size, o.file_size};
    if (o.file_size != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
    // The order is fixed: groups first, then the group id, then the user id, because once the user
    // id is given up the process may no longer change the others. When the tests are not run as
    // root the switch is skipped and the run keeps the current user.
    if (o.other_user && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(125);
    std::vector<char*> argv = {const_cast<char*>(tool.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(126);
  }
  // The parent's write ends must go, or the reads in finish would not see end of file after the
  // child exits. Closing them here, before another spawn, also keeps the next child from
  // inheriting them and holding this pipe open.
  close(out[1]), close(err[1]);
  return {pid, out[0], err[0]};
}

// Collects the child's output and status; a child that runs past 30 s is
// killed (a run that waits on a FIFO would be one).
Outcome finish(Child c) {
  Outcome r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both pipes are watched together. Reading one to its end first could hang, with the child
  // blocked on the other once that is full.
  struct pollfd fds[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // Computed afresh on each turn, so the 30 s cover the whole collection and a child that keeps
    // printing cannot extend them.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(c.pid, SIGKILL);
      killed = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A pipe closed with nothing left in it may report POLLHUP alone; the read then returns 0
      // and the descriptor is retired. Setting it to -1 makes poll skip it, and the loop ends when
      // both are gone.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (const pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  // Runs after a kill too, so no zombie stays behind. The status stays -1 in that case, which no
  // exit status or signal can give.
  waitpid(c.pid, &status, 0);
  // A run ended by a signal gets 128 plus its number, for example 139 for signal 11, so a crash
  // cannot be mistaken for a refusal with status 1 or 2.
  if (!killed) r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Outcome bcfg(const std::vector<std::string>& args, const Options& o = {}) { return finish(spawn(KORVI_BCFG_TOOL, args, o)); }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty: it would match at every step and the loop would
  // not end.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// One bad input: what is set up in the folder, the arguments ({D} stands
// for the folder), the exit status and the start of the one line on stderr.
struct BadInput {
  // Also becomes part of the test's name, so it must be unique in the table and made of letters
  // and digits.
  const char* name;
  // Called when the folder already holds a good K.bcfg, which a setup may overwrite. Cases that
  // need nothing more use that file as it is.
  std::function<void(Scratch&)> setup;
  std::vector<std::string> args;
  int status;
  std::string first_words;
  Options options = {};
};

// By its name in test names and messages, not as bytes.
void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

void nothing(Scratch&) {}
// The mode is set last because a folder of 0600 or 0555 would refuse the new file to an ordinary
// user. The file inside is open to everyone, so a refusal can come from the folder's mode alone.
void folder(Scratch& d, const char* name, mode_t mode) {
  mkdir(d.path(name).c_str(), 0755);
  d.write(std::string(name) + "/K.bcfg", make_block(), 0666);
  chmod(d.path(name).c_str(), mode);
}
std::string block_with_controls() {
  BlockWriter w;
  w.choice("Mode\x1B[2J", 0, {"a\nb", "c"});
  return filled(w);
}

// Root passes permission checks, so the "permission denied" cases would succeed without the switch
// to another user. This constant, kLong and long_path() are used to initialise the table below and
// have to stay above it.
const Options kOtherUser = {true};
// 300 characters, more than the 255 that Linux file systems commonly allow for one name.
const std::string kLong(300, 'a');

// Each added part is 8 characters long, a valid name, so the length of the whole is what fails:
// the loop stops at 3 + 556 * 9 = 5007 characters, past the 4096 that Linux takes for a path.
std::string long_path() {
  std::string p = "{D}";
  while (p.size() < 5000) p += "/aaaaaaaa";
  return p;
}

// Each row is one run that must be refused. The FIFO rows would hang on a plain open for reading,
// as no writer exists, and the 30 s limit of finish would catch that. The huge file is sparse, so
// its 3 << 30 = 3221225472 bytes take hardly any disk, and its size does not fit a signed 32-bit
// number. /dev/full accepts an open but fails each write with "No space left on device", so the
// show that reads its file well must still report failure.
const BadInput kBadInputs[] = {
    // Arguments: exit status 2.
    {"NoSubcommand", nothing, {}, 2, "a subcommand is needed: show, set or new"},
    {"UnknownSubcommand", nothing, {"fold", "{D}/K.bcfg"}, 2, "unknown subcommand \"fold\"; the subcommands are show, set and new"},
    {"MisspeltSubcommand", nothing, {"shwo", "{D}/K.bcfg"}, 2, "unknown subcommand \"shwo\"; did you mean \"show\"?"},
    {"MissingArgument", nothing, {"set", "{D}/K.bcfg", "Red button mode"}, 2, "VALUE is required"},
    {"UnknownOption", nothing, {"show", "--colour", "{D}/K.bcfg"}, 2, "The following argument was not expected: --colour"},
    {"EmptyFileName", nothing, {"show", ""}, 2, "the file name is empty"},
    // Files that cannot be read or are no block: exit status 1.
    {"Folder", nothing, {"show", "{D}"}, 1, "{D}: is a folder, not a configuration file"},
    {"MissingFile", nothing, {"show", "{D}/none.bcfg"}, 1,
     "{D}/none.bcfg: no such file (korvi-bcfg new {D}/none.bcfg writes one with the defaults)"},
    {"MissingFolder", nothing, {"set", "{D}/none/K.bcfg", "Red button mode", "1"}, 1, "{D}/none/K.bcfg: the folder {D}/none does not exist"},
    {"DanglingLink", [](Scratch& d) { symlink("none.bcfg", d.path("link.bcfg").c_str()); }, {"show", "{D}/link.bcfg"}, 1,
     "{D}/link.bcfg: a symbolic link to a file that does not exist"},
    {"PathThroughAFile", nothing, {"show", "{D}/K.bcfg/K.bcfg"}, 1, "{D}/K.bcfg/K.bcfg: a part of the path is not a folder"},
    {"SymlinkLoop", [](Scratch& d) { symlink("loop", d.path("loop").c_str()); }, {"show", "{D}/loop"}, 1,
     "{D}/loop: a loop of symbolic links"},
    {"UnreadableFile", [](Scratch& d) { d.write("secret.bcfg", make_block(), 0); }, {"show", "{D}/secret.bcfg"}, 1,
     "{D}/secret.bcfg: cannot be read: permission denied", kOtherUser},
    {"UnsearchableFolder", [](Scratch& d) { folder(d, "closed", 0600); }, {"show", "{D}/closed/K.bcfg"}, 1,
     "{D}/closed/K.bcfg: a folder on the way cannot be searched (permission denied)", kOtherUser},
    {"CharacterDevice", nothing, {"show", "/dev/zero"}, 1, "/dev/zero: is a character device, not a configuration file"},
    {"Fifo", [](Scratch& d) { mkfifo(d.path("fifo").c_str(), 0644); }, {"show", "{D}/fifo"}, 1,
     "{D}/fifo: is a named pipe (FIFO), not a configuration file"},
    {"FifoSet", [](Scratch& d) { mkfifo(d.path("fifo").c_str(), 0644); }, {"set", "{D}/fifo", "Red button mode", "1"}, 1,
     "{D}/fifo: is a named pipe (FIFO), not a configuration file"},
    {"HugeFile", [](Scratch& d) { EXPECT_EQ(truncate64(d.path("K.bcfg").c_str(), 3LL << 30), 0); }, {"show", "{D}/K.bcfg"}, 1,
     "{D}/K.bcfg: not a valid configuration block: 3221225472 bytes; a configuration block is 2772 bytes"},
    {"ShortFile", [](Scratch& d) { d.write("K.bcfg", "too short"); }, {"set", "{D}/K.bcfg", "Red button mode", "1"}, 1,
     "{D}/K.bcfg: not a valid configuration block: 9 bytes; a configuration block is 2772 bytes"},
    {"BrokenBlock", [](Scratch& d) { std::string b = make_block(); put_word(b, 172, 9); d.write("K.bcfg", b); },
     {"set", "{D}/K.bcfg", "Red button mode", "1"}, 1, "{D}/K.bcfg: not a valid configuration block: item at byte 172: unknown type 9"},
    {"OutputToAFullDisk", nothing, {"show", "{D}/K.bcfg"}, 1, "cannot write the output: No space left on device",
     Options{false, RLIM_INFINITY, "/dev/full"}},
    // Values the item cannot take: exit status 1.
    {"UnknownItem", nothing, {"set", "{D}/K.bcfg", "red button mode", "1"}, 1,
     "{D}/K.bcfg: no item \"red button mode\"; did you mean \"Red button mode\"?"},
    {"UnknownLabel", nothing, {"set", "{D}/K.bcfg", "Red button mode", "Loud"}, 1,
     "{D}/K.bcfg: \"Red button mode\" takes one of \"As in FW\", \"Classic\" or \"Hide all tasks\", or its number from 0 to 2"},
    {"LabelNumberOutOfRange", nothing, {"set", "{D}/K.bcfg", "Red button mode", "0x3"}, 1,
     "{D}/K.bcfg: \"Red button mode\" has no label 3: it takes one of"},
    {"TextTooLong", nothing, {"set", "{D}/K.bcfg", "Bookmark 1 name", std::string(32, 'n')}, 1,
     "{D}/K.bcfg: \"Bookmark 1 name\" holds at most 31 bytes"},
    {"ControlsInNamesAndArguments", [](Scratch& d) { d.write("K.bcfg", block_with_controls()); },
     {"set", "{D}/K.bcfg", "Mode\x1B", "x\ny"}, 1, "{D}/K.bcfg: no item \"Mode\\x1B\"; did you mean \"Mode\\x1B[2J\"?"},
    {"ControlsInLabels", [](Scratch& d) { d.write("K.bcfg", block_with_controls()); },
     {"set", "{D}/K.bcfg", "Mode\x1B[2J", "x"}, 1, "{D}/K.bcfg: \"Mode\\x1B[2J\" takes one of \"a\\nb\" or \"c\""},
    // Files that cannot be written: exit status 1, the file as it was.
    {"ReadOnlyFile", [](Scratch& d) { folder(d, "open", 0777); chmod(d.path("open/K.bcfg").c_str(), 0444); },
     {"set", "{D}/open/K.bcfg", "Red button mode", "1"}, 1,
     "{D}/open/K.bcfg: cannot be changed: the file is read-only (permission denied)", kOtherUser},
    {"FolderNotWritable", [](Scratch& d) { folder(d, "keep", 0555); }, {"set", "{D}/keep/K.bcfg", "Red button mode", "1"}, 1,
     "{D}/keep/K.bcfg: cannot be written: no new file can be made in the folder {D}/keep (permission denied)", kOtherUser},
    // new: never replaces, never follows a path it cannot reach.
    {"NewOverAFile", nothing, {"new", "{D}/K.bcfg"}, 1, "{D}/K.bcfg: exists already; korvi-bcfg new writes only a new file"},
    {"NewOverAFolder", nothing, {"new", "{D}"}, 1, "{D}: exists already"},
    {"NewOverADanglingLink", [](Scratch& d) { symlink("none.bcfg", d.path("link.bcfg").c_str()); }, {"new", "{D}/link.bcfg"}, 1,
     "{D}/link.bcfg: exists already"},
    {"NewNameTooLong", nothing, {"new", "{D}/" + kLong}, 1, "{D}/" + kLong + ": the name is too long"},
    {"NewPathTooLong", nothing, {"new", long_path()}, 1, long_path() + ": the name is too long"},
    {"NewThroughASymlinkLoop", [](Scratch& d) { symlink("loop", d.path("loop").c_str()); }, {"new", "{D}/loop/K.bcfg"}, 1,
     "{D}/loop/K.bcfg: a loop of symbolic links"},
    {"NewInAMissingFolder", nothing, {"new", "{D}/none/K.bcfg"}, 1, "{D}/none/K.bcfg: the folder {D}/none does not exist"},
    {"NewInAnUnsearchableFolder", [](Scratch& d) { folder(d, "closed", 0600); }, {"new", "{D}/closed/N.bcfg"}, 1,
     "{D}/closed/N.bcfg: a folder on the way cannot be searched (permission denied)", kOtherUser},
    {"NewInAFolderNotWritable", [](Scratch& d) { folder(d, "keep", 0555); }, {"new", "{D}/keep/N.bcfg"}, 1,
     "{D}/keep/N.bcfg: cannot be written: no new file can be made in the folder {D}/keep (permission denied)", kOtherUser},
};

class BcfgBadInput : public testing::TestWithParam<BadInput> {};

TEST_P(BcfgBadInput, OneLineTheRightStatusAndNothingChanged) {
  const BadInput& c = GetParam();
  Scratch d;
  d.write("K.bcfg", make_block());
  c.setup(d);
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(replace_all(a, "{D}", d.dir()));
  // Picked before the first listing is taken: the copy for other users is placed in the scratch
  // folder and would otherwise count as a change made by the run.
  std::string tool = c.options.other_user && geteuid() == 0 ? d.tool_for_others() : KORVI_BCFG_TOOL;
  auto before = d.listing();
  Outcome r = finish(spawn(tool, args, c.options));
  // These two stop the test early, since with a run that hung or did not reach the tool the checks
  // below would only report misleading differences.
  ASSERT_NE(r.status, -1) << "the run did not end";
  ASSERT_LT(r.status, 124) << "the run could not be set up";
  EXPECT_EQ(r.status, c.status) << r.err;
  std::string expected = "korvi-bcfg: " + replace_all(c.first_words, "{D}", d.dir());
  // Just the start is compared, so a row may leave out the rest of a long message.
  EXPECT_EQ(r.err.substr(0, expected.size()), expected);
  // One newline in all, and that one at the end, means exactly one complete line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  for (unsigned char ch : r.err) EXPECT_TRUE(ch >= 0x20 || ch == '\n') << "control byte " << int(ch) << " in " << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(d.listing(), before) << "a refused run changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, BcfgBadInput, testing::ValuesIn(kBadInputs),
                         [](const testing::TestParamInfo<BadInput>& info) { return std::string(info.param.name); });

TEST(BcfgTool, AFailedWriteLeavesTheFileByteForByte) {
  // A file-size limit of 1024 bytes: the write of the new block fails half
  // done (EFBIG), as on a full disk.
  Scratch d;
  // These values differ from the defaults, so a file rebuilt from defaults after the failure would
  // not pass for the original. Both values tried below, 2 and 0, differ from the stored 1, so each
  // run has something to write.
  test::Settings s;
  s.red = 1;
  s.names[0] = "Mail";
  const std::string original = make_block(s);
  d.write("K.bcfg", original, 0640);
  auto before = d.listing();
  for (const char* value : {"Hide all tasks", "0"}) {
    // Going past RLIMIT_FSIZE also raises SIGXFSZ, which by default ends the process. Status 1
    // with a message means the run has to survive the signal and report the error from the write.
    // 1024 is under the 2772 bytes of a block, so the write cannot complete.
    Outcome r = bcfg({"set", d.path("K.bcfg"), "Red button mode", value}, {false, 1024});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "korvi-bcfg: " + d.path("K.bcfg") + ": cannot be written: File too large; the file is unchanged\n");
    EXPECT_EQ(d.read("K.bcfg"), original);
    // The listing covers more than the file: it would show a leftover beside it or a mode other
    // than 0640.
    EXPECT_EQ(d.listing(), before) << "no temporary file left behind";
  }
  // new under the same limit leaves nothing under the name, nor beside it.
  Outcome r = bcfg({"new", d.path("N.bcfg")}, {false, 1024});
  EXPECT_EQ(r.status, 1) << r.err;
  // Unlike for set, the message says nothing of an unchanged file, as there was none before.
  EXPECT_EQ(r.err, "korvi-bcfg: " + d.path("N.bcfg") + ": cannot be written: File too large\n");
  EXPECT_EQ(d.listing(), before);
  // Without the limit both go through.
  r = bcfg({"set", d.path("K.bcfg"), "Red button mode", "Hide all tasks"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(word_in(d.read("K.bcfg"), 328), 2u);
  EXPECT_EQ(bcfg({"new", d.path("N.bcfg")}).status, 0);
  EXPECT_EQ(d.read("N.bcfg").size(), kBlockSize);
}

TEST(BcfgTool, SetKeepsTheModeAndOwnerAndFollowsALink) {
  Scratch d;
  // An unusual mode: with a common umask a newly made file would not get 0604 by chance, so
  // finding it afterwards means it was carried over.
  d.write("K.bcfg", make_block(), 0604);
  // Run as root, the file of another user stays his.
  bool owner = geteuid() == 0;
  // Giving a file away needs root, so the owner is checked in that case alone.
  if (owner) {
    ASSERT_EQ(chown(d.path("K.bcfg").c_str(), 65534, 65534), 0);
  }
  symlink("K.bcfg", d.path("link.bcfg").c_str());
  struct stat old_file;
  ASSERT_EQ(stat(d.path("K.bcfg").c_str(), &old_file), 0);
  Outcome r = bcfg({"set", d.path("link.bcfg"), "Bookmark 2 name", "Mail"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The answer names the path as it was given, the link, though the file behind it is what
  // changed.
  EXPECT_EQ(r.out, d.path("link.bcfg") + ": \"Bookmark 2 name\" = \"Mail\"\n");
  struct stat link, file;
  // lstat looks at the link itself. A rename onto the given path instead of its target would have
  // put a regular file here.
  ASSERT_EQ(lstat(d.path("link.bcfg").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays a link";
  ASSERT_EQ(stat(d.path("K.bcfg").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777, 0604u);
  if (owner) {
    EXPECT_EQ(file.st_uid, 65534u);
    EXPECT_EQ(file.st_gid, 65534u);
  }
  // The old and the new file exist side by side until the rename, so their inode numbers cannot
  // coincide.
  EXPECT_NE(file.st_ino, old_file.st_ino) << "a new file renamed over the old one";
  // The item "Bookmark 2 name" starts at 788, one name and one file item (76 + 172 bytes) after
  // 540, and its value 44 bytes later at 832.
  EXPECT_EQ(d.read("K.bcfg").substr(832, 5), std::string("Mail\0", 5));
  EXPECT_EQ(d.listing().size(), 2u) << "K.bcfg and the link, nothing else";
}

TEST(BcfgTool, ParallelSetsAllLandAndReadersNeverSeeAPart) {
  Scratch d;
  d.write("K.bcfg", make_block());
  const std::string file = d.path("K.bcfg");
  // A reader that reads the file as show does, over and over, until told to
  // stop; it counts the reads that were not one whole valid block.
  int stop[2], result[2];
  ASSERT_EQ(pipe(stop), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t reader = fork();
  if (reader == 0) {
    // The reader must drop its own copy of the write end, or the pipe would stay open and the
    // hang-up would not come.
    close(stop[1]);
    uint32_t reads = 0, bad = 0;
    struct pollfd p = {stop[0], POLLIN, 0};
    // A timeout of 0 makes poll a plain check that returns 0 while the parent still holds the
    // other end.
    while (poll(&p, 1, 0) == 0) {
      std::string bytes, error;
      std::vector<ConfigItem> items;
      ++reads;
      if (!read_config_file(file, &bytes, &error) || !check_block(bytes, &items, &error)) ++bad;
    }
    uint32_t counts[2] = {reads, bad};
    _exit(write(result[1], counts, sizeof counts) == sizeof counts ? 0 : 1);
  }
  close(stop[0]);
  // With the parent's write end closed, the read near the end returns at once if the reader died
  // without writing, instead of blocking.
  close(result[1]);
  // Rounds of 18 runs at once, each setting an item of its own, with runs of
  // show among them.
  for (int round = 0; round < 4; ++round) {
    std::vector<Child> sets, shows;
    for (int n = 1; n <= 9; ++n) {
      // Round and number make each value new: round 2, bookmark 5 sets "n25" and "4:\25.elf". A
      // value left from an earlier round therefore shows as a lost set.
      std::string tag = std::to_string(round) + std::to_string(n);
      sets.push_back(spawn(KORVI_BCFG_TOOL, {"set", file, "Bookmark " + std::to_string(n) + " name", "n" + tag}));
      sets.push_back(spawn(KORVI_BCFG_TOOL, {"set", file, "Bookmark " + std::to_string(n) + " file", "4:\\" + tag + ".elf"}));
      if (n % 3 == 0) shows.push_back(spawn(KORVI_BCFG_TOOL, {"show", file}));
    }
    for (Child& c : sets) {
      Outcome r = finish(c);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    for (Child& c : shows) {
      Outcome r = finish(c);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find(": 22 items, 2772 bytes\n"), std::string::npos) << r.out;
    }
    std::string bytes = d.read("K.bcfg"), error;
    std::vector<ConfigItem> items;
    ASSERT_TRUE(check_block(bytes, &items, &error)) << error;
    for (int n = 1; n <= 9; ++n) {
      std::string tag = std::to_string(round) + std::to_string(n);
      // Four items precede the bookmarks, and each bookmark takes two: bookmark 1 is at 4 and 5,
      // bookmark 9 at 20 and 21.
      EXPECT_EQ(items[2 + 2 * n].text, "n" + tag) << "round " << round << ": a set was lost";
      EXPECT_EQ(items[3 + 2 * n].text, "4:\\" + tag + ".elf") << "round " << round << ": a set was lost";
    }
  }
  // Tells the reader to stop. The runs inherited this end as well, but all have been collected by
  // now, so this is the last copy.
  close(stop[1]);
  uint32_t counts[2] = {0, 0};
  EXPECT_EQ(read(result[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  close(result[0]);
  int status = 0;
  waitpid(reader, &status, 0);
  RecordProperty("reads", static_cast<int>(counts[0]));
  // Guards against an empty success: no bad reads would mean nothing if the reader had not read at
  // all.
  EXPECT_GT(counts[0], 0u);
  EXPECT_EQ(counts[1], 0u) << "of " << counts[0] << " reads";
  EXPECT_EQ(d.listing().size(), 1u) << "no temporary file left behind";
}

TEST(BcfgTool, SetWaitsForTheLockButNotForEver) {
  Scratch d;
  d.write("K.bcfg", make_block());
  const std::string original = d.read("K.bcfg");
  // flock belongs to the open file, which an inherited descriptor shares. A run holding one would
  // keep the lock alive after close(held) below and the release would have no effect.
  int held = open(d.path("K.bcfg").c_str(), O_RDONLY | O_CLOEXEC);  // not inherited by the runs
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // Kept: the run gives up after its wait, the file untouched.
  auto start = std::chrono::steady_clock::now();
  Outcome r = bcfg({"set", d.path("K.bcfg"), "Red button mode", "1"});
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "korvi-bcfg: " + d.path("K.bcfg") + ": is kept locked by another program (waited 5 s); the file is unchanged\n");
  // The bounds leave slack around the 5 s in the message: the lower one shows the run did wait,
  // the upper one that it gave up by itself and was not ended by the 30 s limit of finish.
  EXPECT_GE(waited, 4.5);
  EXPECT_LT(waited, 15.0);
  EXPECT_EQ(d.read("K.bcfg"), original);
  // Released while the run waits: the run goes on and lands.
  Child waiting = spawn(KORVI_BCFG_TOOL, {"set", d.path("K.bcfg"), "Red button mode", "2"});
  // Gives the run time to reach the lock. On a slow machine it may arrive later, and the test
  // still holds, just without a wait.
  usleep(300 * 1000);
  EXPECT_EQ(d.read("K.bcfg"), original) << "no change while the lock is held";
  // Closing the sole descriptor releases the lock.
  close(held);
  r = finish(waiting);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(word_in(d.read("K.bcfg"), 328), 2u);
}

TEST(BcfgTool, ShowEscapesWhatTheFileHolds) {
  Scratch d;
  BlockWriter w;
  w.choice("Mode\x1B[2J", 1, {"a\nb", "\x1B]0;x\x07"});
  // The \x31 is the digit 1. Written plainly after \x9B it would be read as part of the same hex
  // escape.
  w.line("Name\n", "\x9B\x31m");  // cp1251 0x9B is a character, no C1 control
  d.write("K.bcfg", filled(w));
  Outcome r = bcfg({"show", d.path("K.bcfg")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (unsigned char ch : r.out) EXPECT_TRUE(ch >= 0x20 || ch == '\n') << "control byte " << int(ch);
  // The stored value is 1, so the label with the escape sequence is printed twice, as the value
  // and in the starred list, and both must be escaped.
  EXPECT_NE(r.out.find("Mode\\x1B[2J  1 \"\\x1B]0;x\\x07\"\n                labels: 0 \"a\\nb\", *1 \"\\x1B]0;x\\x07\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Name\\n       \"›1m\""), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << "a line for the file, two for the choice, one per text";
}

TEST(BcfgTool, SetEchoesWhatItStored) {
  Scratch d;
  d.write("K.bcfg", make_block());
  struct Case {
    const char* item;
    const char* value;
    const char* echo;
  } cases[] = {
      {"Red button mode", "0x2", "\"Red button mode\" = 2 \"Hide all tasks\""},
      {"Red button mode", "Classic", "\"Red button mode\" = 1 \"Classic\""},
      {"Enable hello message", "1", "\"Enable hello message\" = 1 \"Yes\""},
      {"Bookmark 3 name", "Почта", "\"Bookmark 3 name\" = \"Почта\""},
      {"Bookmark 3 file", "4:\\a\x1B.elf", "\"Bookmark 3 file\" = \"4:\\a\\x1B.elf\""},
  };
  // The runs share one file and build on each other. Whether a label, a hex number or free text
  // was typed, the echo has the form that show prints: the number with its label, or the escaped
  // text in quotes.
  for (const Case& c : cases) {
    Outcome r = bcfg({"set", d.path("K.bcfg"), c.item, c.value});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, d.path("K.bcfg") + ": " + c.echo + "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace korvi::bcfg
