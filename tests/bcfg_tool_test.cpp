// korvi-bcfg's checks of a configuration block, on good and broken files.
#include <gtest/gtest.h>

#include "tests/config_block.h"
#include "bcfgfile/block.h"

namespace korvi::bcfg {
namespace {

using test::BlockWriter;
using test::make_block;
using test::word_in;

// A block of the given items, filled up to the block size with one last
// text item (whose field takes the rest).
std::string filled(BlockWriter w) {
  size_t rest = kBlockSize - w.bytes().size() - kItemHeaderSize;
  w.header(kItemText, "Filler", 0, static_cast<uint32_t>(rest - 1));
  w.text("", rest);
  return w.bytes();
}

void put_word(std::string& bytes, size_t offset, uint32_t v) { std::memcpy(&bytes[offset], &v, 4); }

TEST(BcfgCheck, TheDefaultBlockAndOtherLayoutsThatFillTheBlock) {
  std::vector<ConfigItem> items;
  std::string error;
  ASSERT_TRUE(check_block(make_block(), &items, &error)) << error;
  ASSERT_EQ(items.size(), 22u);
  EXPECT_EQ(items[2].name, "Red button mode");
  EXPECT_EQ(items[2].offset, 284u);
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
    put_word(b, 2600 + 40, 200);  // the last item, a path, claims a longer field
    cases.push_back({"a value past the end", b, "item at byte 2600: the file ends inside the value"});
  }
  {
    std::string b = good;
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
    b.replace(2644, 128, std::string(128, 'x'));
    cases.push_back({"a value without its NUL", b, "item at byte 2600 (\"Bookmark 9 file\"): the value is not ended inside its 128 bytes"});
  }
  {
    std::string b = good;
    b.replace(540 + 4, 32, std::string(32, 'n'));
    cases.push_back({"a name without its NUL", b, "item at byte 540 (\"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn\"): the name is not ended"});
  }
  {
    std::string b = good;
    b.replace(332 + 64, 32, std::string(32, 'l'));
    cases.push_back({"a label without its NUL", b, "item at byte 284 (\"Red button mode\"): label 2 is not ended"});
  }
  {
    std::string b = good;
    put_word(b, 540 + 36, 40);
    cases.push_back({"min above max", b, "item at byte 540 (\"Bookmark 1 name\"): min 40 is above max 31"});
  }
  {
    // Items that stop 20 bytes before the end of the block.
    BlockWriter w;
    w.header(kItemText, "Short", 0, static_cast<uint32_t>(kBlockSize - 44 - 20 - 1));
    w.text("", kBlockSize - 44 - 20);
    w.text("", 20);
    cases.push_back({"bytes left over", w.bytes(), "item at byte 2752: the file ends inside the item header"});
  }
  for (const Case& c : cases) {
    std::vector<ConfigItem> items;
    std::string error;
    EXPECT_FALSE(check_block(c.bytes, &items, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << " gave: " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
  }
}

TEST(BcfgShow, ShowsEveryItemAndMarksTheChosenLabel) {
  test::Settings s;
  s.red = 2;
  s.lock = 7;  // outside its labels: shown as it is
  s.names[0] = "\xCF\xEE\xF7\xF2\xE0";  // "Почта" in cp1251
  std::vector<ConfigItem> items;
  std::string error;
  ASSERT_TRUE(check_block(make_block(s), &items, &error)) << error;
  std::string out = show_items(items);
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

TEST(BcfgSet, ChangesTheValueInPlaceAndNothingElse) {
  struct Case {
    const char* item;
    const char* value;
    size_t offset;
    std::string stored;
  } cases[] = {
      {"Red button mode", "Classic", 328, std::string("\1\0\0\0", 4)},
      {"Red button mode", "2", 328, std::string("\2\0\0\0", 4)},
      {"Enable if keyboard locked", "Yes", 472, std::string("\1\0\0\0", 4)},
      {"Bookmark 9 file", "4:\\Apps\\mail.elf", 2644, std::string("4:\\Apps\\mail.elf\0", 17)},
      {"Bookmark 1 name", "Почта", 584, std::string("\xCF\xEE\xF7\xF2\xE0\0", 6)},
  };
  for (const Case& c : cases) {
    std::string bytes = make_block();
    std::string error;
    ASSERT_TRUE(set_item(&bytes, c.item, c.value, &error)) << c.item << ": " << error;
    EXPECT_EQ(bytes.substr(c.offset, c.stored.size()), c.stored) << c.item;
    std::string expected = make_block();
    expected.replace(c.offset, c.stored.size(), c.stored);
    EXPECT_EQ(bytes, expected) << c.item << ": only the value changes";
  }
  // A shorter text clears the rest of the field.
  std::string bytes = make_block();
  std::string error;
  ASSERT_TRUE(set_item(&bytes, "CSM list file", "0:\\l.txt", &error)) << error;
  EXPECT_EQ(bytes.substr(44, 128), std::string("0:\\l.txt") + std::string(120, '\0'));
}

TEST(BcfgSet, RefusesWhatTheItemCannotTake) {
  struct Case {
    std::string item, value;
    const char* error;
  } cases[] = {
      {"Colour", "red", "no item \"Colour\"; the items are \"CSM list file\", \"Enable hello message\""},
      {"red button mode", "Classic", "no item \"red button mode\""},
      {"Red button mode", "Loud", "takes one of \"As in FW\", \"Classic\", \"Hide all tasks\""},
      {"Red button mode", "3", "takes one of"},
      {"Bookmark 1 name", std::string(32, 'n'), "holds at most 31 bytes"},
      {"Bookmark 1 name", "\xE4\xB8\x80", "cp1251 cannot hold"},
  };
  for (const Case& c : cases) {
    std::string bytes = make_block();
    std::string error;
    EXPECT_FALSE(set_item(&bytes, c.item, c.value, &error)) << c.item << " = " << c.value;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.item << " gave: " << error;
    EXPECT_EQ(bytes, make_block()) << "a refused change leaves the block alone";
  }
  // Two items of the same name: which one is meant cannot be told.
  BlockWriter w;
  w.choice("Twice", 0, {"a", "b"});
  w.choice("Twice", 0, {"a", "b"});
  std::string bytes = filled(w), error;
  EXPECT_FALSE(set_item(&bytes, "Twice", "b", &error));
  EXPECT_NE(error.find("two items are named \"Twice\""), std::string::npos) << error;
  // A broken block is not changed.
  std::string shorter = make_block().substr(0, 2000);
  EXPECT_FALSE(set_item(&shorter, "Red button mode", "Classic", &error));
  EXPECT_NE(error.find("2000 bytes"), std::string::npos) << error;
}

}  // namespace
}  // namespace korvi::bcfg
