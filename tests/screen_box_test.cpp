// The phone's screen as a text box: long lines fold with their indent kept,
// and a body with a selected line scrolls to keep all of it in view.
#include <gtest/gtest.h>

#include "scenario/render.h"

namespace korvi::tool {
namespace {

using Lines = std::vector<std::string>;

TEST(ScreenBox, LongLinesFoldAndKeepTheirIndent) {
  struct Case {
    std::string text;
    size_t cols, hang;
    Lines lines;
  } cases[] = {
      {"short", 10, 2, {"short"}},
      // The 31-character editor line of an item that is not selected.
      {"  Enable if keyboard locked: No", 30, 2, {"  Enable if keyboard locked:", "    No"}},
      {"> Bookmark 1 file: 4:\\Apps\\Calc.elf", 30, 2, {"> Bookmark 1 file:", "    4:\\Apps\\Calc.elf"}},
      // A word longer than a line starts a line of its own and is cut where
      // that line ends; the rest hangs.
      {"> File: " + std::string(40, 'x'), 20, 2,
       {"> File:", "    " + std::string(16, 'x'), "    " + std::string(16, 'x'), "    " + std::string(8, 'x')}},
      {"two words", 5, 0, {"two", "words"}},
      {"Калькулятор Заметки", 12, 0, {"Калькулятор", "Заметки"}},
      {"        ", 4, 0, {"    "}},
  };
  for (const Case& c : cases) {
    Lines got = wrap(c.text, c.cols, c.hang);
    EXPECT_EQ(got, c.lines) << c.text;
    for (const std::string& l : got) EXPECT_LE(text_width(l), c.cols) << l;
  }
}

TEST(ScreenBox, EditorLinesShowWithTheirIndentAndTheSelectionInView) {
  View v;
  v.kind = WindowKind::PhoneOwned;
  v.title = "Korvi.bcfg";
  v.left = "Save";
  v.right = "Back";
  v.body = {"  CSM list file: 4:\\ZBin\\etc\\CSMlist.txt", "  Enable hello message: No",
            "  Red button mode: As in FW", "  Enable if keyboard locked: No", "  Bookmark 1 name: ",
            "  Bookmark 1 file: ", "  Bookmark 2 name: ", "> Bookmark 2 file: 4:\\Apps\\Some\\Long\\Path.elf",
            "  Bookmark 3 name: "};
  Lines box = screen_box(v, 30, 12);  // 8 rows for the body
  ASSERT_EQ(box.size(), 14u);
  Lines body(box.begin() + 3, box.begin() + 11);
  EXPECT_EQ(body, (Lines{
                      "|  Enable if keyboard locked:  |",
                      "|    No                        |",
                      "|  Bookmark 1 name:            |",
                      "|  Bookmark 1 file:            |",
                      "|  Bookmark 2 name:            |",
                      "|> Bookmark 2 file:            |",
                      "|    4:\\Apps\\Some\\Long\\Path.elf|",
                      "|  Bookmark 3 name:            |",
                  }))
      << "the selected item, all its lines and the line after it stay in view";
  v.body[7] = "  Bookmark 2 file: ";
  v.body[0] = "> CSM list file: 4:\\ZBin\\etc\\CSMlist.txt";
  box = screen_box(v, 30, 12);
  EXPECT_EQ(box[3], "|> CSM list file:              |");
  EXPECT_EQ(box[4], "|    4:\\ZBin\\etc\\CSMlist.txt   |");
}

}  // namespace
}  // namespace korvi::tool
