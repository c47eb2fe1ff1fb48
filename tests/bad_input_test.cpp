// Bad input through the whole path: list files and names as a user or a
// task may leave them, read by the switcher when a long press of Enter
// opens it, shown in the task list. (Texts with no NUL in the configuration
// file, red-key modes outside their labels and bookmark paths of 0 and 127
// bytes have their own cases in config_test, keyhook_test and
// bookmarks_test.)
#include <cstdio>

#include "phone/wstring.h"
#include "tests/core_fixture.h"

namespace korvi::test {
namespace {

class BadInput : public CoreTest {
 protected:
  // The key of a task's descriptor as a list file names it.
  std::string key(uint32_t task) { return list_key(phone->find_task(task)) + " "; }
  // Opens the switcher and gives the task list, topmost first; closes it.
  std::vector<std::string> listed() {
    keys().hold(kKeyEnter);
    EXPECT_EQ(top_name(), "switcher");
    std::vector<std::string> items = screen().items;
    keys().press(kKeyRightSoft);
    EXPECT_EQ(mode(), 0);
    return items;
  }
  // How the phone shows an 8-bit name that Korvi put through "%t".
  static std::string shown(const std::string& cp1251) { return wide_to_utf8(cp1251_to_wide(cp1251)); }
  std::string unknown(uint32_t task) { return "Unknown " + key(task).substr(0, 8) + "!"; }
};

// The list file's text: what names task A ({A}) and task B ({B}), and the
// names the task list then shows for them.
TEST_P(BadInput, ListFilesAndNamesAsTheyCome) {
  const std::string n200(200, 'n');
  struct Case {
    std::string what;
    std::string text;  // cp1251, {A} and {B} stand for the keys
    std::string a;     // A's name (cp1251); "?" for its fallback
    std::string b;
    size_t size = 0;   // the file's size, padded with 'z' after the text (0: as it is)
  };
  std::vector<Case> cases = {
      {"a file of 0 bytes", "", "?", "?"},
      {"a file of 9 bytes, one key and nothing after it", "{A}", "", "?", 9},
      {"a name of 63 bytes", "{A}" + std::string(63, 'x'), std::string(63, 'x'), "?"},
      {"a name of 64 bytes is cut to 63", "{A}" + std::string(64, 'y') + "\r\n", std::string(63, 'y'), "?"},
      {"a name of 200 bytes is cut to 63", "{A}" + n200 + "\r\n{B}B", std::string(63, 'n'), "B"},
      {"a file of 100000 bytes: a name beyond byte 32767 is not seen",
       "{A}First\r\n" + std::string(40000, 'z') + "\r\n{B}Beyond\r\n", "First", "?", 100000},
  };
  // Every control byte ends a name; every byte from 0x80 on stays in it.
  for (int c = 0x01; c <= 0x1F; ++c) {
    char what[40];
    std::snprintf(what, sizeof what, "byte 0x%02X ends the name", c);
    cases.push_back({what, "{A}Ab" + std::string(1, static_cast<char>(c)) + "cd\r\n{B}B", "Ab", "B"});
  }
  for (int from = 0x80; from <= 0xFF; from += 63) {
    std::string high;
    for (int c = from; c <= 0xFF && c < from + 63; ++c) high += static_cast<char>(c);
    char what[48];
    std::snprintf(what, sizeof what, "bytes 0x%02X to 0x%02X stay", from, from + static_cast<int>(high.size()) - 1);
    cases.push_back({what, "{A}" + high + "\r\n", high, "?"});
  }

  ASSERT_TRUE(install());
  uint32_t a = phone->open_app("A");
  uint32_t b = phone->open_app("B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = c.text;
    for (auto [token, task] : {std::pair{"{A}", a}, std::pair{"{B}", b}})
      for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, 3, key(task));
    if (c.size) {
      ASSERT_LE(text.size(), c.size);
      text.resize(c.size, 'z');
    }
    ASSERT_TRUE(phone->files().write_all(kListFile, text));

    std::vector<std::string> items = listed();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], c.b == "?" ? unknown(b) : shown(c.b));
    EXPECT_EQ(items[1], c.a == "?" ? unknown(a) : shown(c.a));
    EXPECT_EQ(items[2], "IDLE Screen");
    EXPECT_EQ(var<char>("csm_text")[32767], 0);
  }
}

// A marker of 200 characters does not fit a name: the task is named as if
// it carried none, by the list file or by its fallback.
TEST_P(BadInput, MarkerOf200CharactersIsNotUsed) {
  ASSERT_TRUE(install());
  uint32_t listed_task = phone->open_app("Listed", std::string(200, 'm'));
  uint32_t plain_task = phone->open_app("Plain", std::string(200, 'p'));
  ASSERT_TRUE(phone->files().write_all(kListFile, key(listed_task) + "By the list\r\n"));
  std::vector<std::string> items = listed();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], unknown(plain_task));
  EXPECT_EQ(items[1], "By the list");
}

KORVI_BOTH_IMAGES(BadInput);

}  // namespace
}  // namespace korvi::test
