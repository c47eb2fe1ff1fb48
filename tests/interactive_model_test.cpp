// korvi-phone's interactive mode without a terminal: the layout for a
// terminal's size, the legend, the stack column, the prompt's line and
// history, the record of a session (and its replay), and what the status
// line says when a command changed nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "phone/editor.h"
#include "tests/fixture.h"
#include "tools/korvi-phone/interactive_model.h"

namespace korvi::tool {
namespace {

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- layout

bool overlap(const Rect& a, const Rect& b) {
  // An empty rectangle covers nothing and so overlaps nothing. Right and bottom edges are
  // exclusive: a part three columns wide at x 0 and another starting at x 3 only touch, because 3
  // < 3 is false.
  if (a.h <= 0 || a.w <= 0 || b.h <= 0 || b.w <= 0) return false;
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.bottom() && b.y < a.bottom();
}

// What every usable layout keeps to, whatever the size.
void check_layout(const Layout& l, int width, int height, int box_w, int box_h, bool trace, int status_rows,
                  int legend_rows) {
  SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + (trace ? " with trace" : ""));
  // A failed ASSERT leaves only this helper, not the loop that called it, so the trace above is
  // what ties each failure to its terminal size.
  ASSERT_TRUE(l.usable) << l.too_small;
  const std::pair<const char*, Rect> parts[] = {{"title", l.title}, {"box", l.box},       {"note", l.note},
                                                {"stack", l.stack}, {"trace", l.trace},   {"legend", l.legend},
                                                {"status", l.status}};
  for (const auto& [name, r] : parts) {
    // A part with no rows is not on the screen, as the trace pane when it is off, so its position
    // means nothing and is not checked.
    if (r.h == 0) continue;
    EXPECT_GE(r.x, 0) << name;
    EXPECT_GE(r.y, 0) << name;
    EXPECT_LE(r.x + r.w, width) << name;
    EXPECT_LE(r.bottom(), height) << name;
  }
  for (size_t i = 0; i < std::size(parts); ++i)
    for (size_t j = i + 1; j < std::size(parts); ++j)
      EXPECT_FALSE(overlap(parts[i].second, parts[j].second)) << parts[i].first << " and " << parts[j].first;
  EXPECT_EQ(l.box.w, box_w);
  EXPECT_EQ(l.box.h, box_h);
  EXPECT_GE(l.stack.w, kMinStackWidth);
  EXPECT_GE(l.stack.h, box_h) << "the stack column runs at least beside the box";
  EXPECT_EQ(l.status.bottom(), height) << "the status is the bottom row";
  EXPECT_EQ(l.legend.bottom(), l.status.y) << "the legend sits right above the status";
  EXPECT_GE(l.status.h, 1);
  // The wanted status rows are an upper limit, not a promise: the request is first brought into
  // the range 1 to kMaxStatusRows, and the plan may grant fewer, but at least one.
  EXPECT_LE(l.status.h, std::min(std::max(status_rows, 1), kMaxStatusRows));
  EXPECT_GE(l.legend.h, 1);
  EXPECT_LE(l.legend.h, std::max(legend_rows, 1));
  // The trace pane, when shown, takes the place directly above the legend. Without it that edge
  // belongs to the stack column, so exactly one of the two is required to end at legend.y.
  if (trace) {
    EXPECT_GE(l.trace.h, kMinTraceRows);
    EXPECT_EQ(l.trace.bottom(), l.legend.y);
  } else {
    EXPECT_EQ(l.trace.h, 0);
    EXPECT_EQ(l.stack.bottom(), l.legend.y) << "without a trace the stack runs down to the legend";
  }
}

TEST(InteractiveLayout, EveryUsableSizeFitsEveryPartWithoutOverlap) {
  // With this box the smallest usable terminal is 58x18, or 58x21 with the trace. The steps fall
  // on both sides of that: widths 54 and 61, heights 16 and 19 without the trace, 19 and 22 with
  // it.
  const int box_w = 32, box_h = 14;  // the default 132x176 screen
  for (bool trace : {false, true})
    for (int width = 40; width <= 200; width += 7)
      for (int height = 10; height <= 60; height += 3)
        for (int status_rows : {1, 2, 5}) {
          Layout l = plan_layout(width, height, box_w, box_h, trace, status_rows, 4);
          // The limit is worked out here independently of the planner, and the planner must agree
          // in both directions: refusing a size that fits fails the test just as accepting one
          // that does not. The wanted status and legend rows are left out because those parts can
          // shrink.
          bool fits = width >= 1 + box_w + kGap + kMinStackWidth &&
                      height >= box_h + 4 + (trace ? kMinTraceRows : 0);
          ASSERT_EQ(l.usable, fits) << width << "x" << height;
          if (fits) check_layout(l, width, height, box_w, box_h, trace, status_rows, 4);
        }
}

TEST(InteractiveLayout, TheTwoTerminalsOfTheReadme) {
  // 80x24 with a two-line status and a six-line legend, no trace: the legend
  // gets all its rows, the stack runs down to it.
  Layout l = plan_layout(80, 24, 32, 14, false, 2, 6);
  check_layout(l, 80, 24, 32, 14, false, 2, 6);
  // Status and legend take 2 + 6 of the 24 rows, so the legend starts at row 16. The stack begins
  // below the title at row 1 and fills the 15 rows between.
  EXPECT_EQ(l.status.h, 2);
  EXPECT_EQ(l.legend.h, 6);
  // One column on the left, 32 for the box and the gap of three put the stack at column 36, and it
  // takes the remaining 80 - 36 = 44 columns.
  EXPECT_EQ(l.stack.x, 36);
  EXPECT_EQ(l.stack.w, 44);
  EXPECT_EQ(l.stack.h, 15);
  // 80x24 with the trace: the status first, then the pane, the legend last.
  l = plan_layout(80, 24, 32, 14, true, 1, 6);
  check_layout(l, 80, 24, 32, 14, true, 1, 6);
  // Sixteen rows lie above the pane. With one row each for status and legend, 24 - 16 - 1 - 1
  // leaves six for the trace, although the legend asked for six as well.
  EXPECT_EQ(l.trace.h, 6);
  EXPECT_EQ(l.legend.h, 1);
  // 120x40 with the trace: every row the legend wants, the rest to the pane.
  l = plan_layout(120, 40, 32, 14, true, 2, 4);
  check_layout(l, 120, 40, 32, 14, true, 2, 4);
  EXPECT_EQ(l.legend.h, 4);
  EXPECT_EQ(l.trace.h, 40 - 16 - 4 - 2);
}

TEST(InteractiveLayout, TooSmallSaysWhatSizeIsNeeded) {
  struct Case {
    int width, height, box_w, box_h;
    bool trace;
    const char* line;
  } cases[] = {
      {57, 24, 32, 14, false, "korvi-phone needs at least 58x18, this is 57x24 (q quits)"},
      {80, 17, 32, 14, false, "korvi-phone needs at least 58x18, this is 80x17 (q quits)"},
      {80, 20, 32, 14, true, "korvi-phone needs at least 58x21, this is 80x20 (q quits)"},
      {80, 24, 56, 24, false, "korvi-phone needs at least 82x28, this is 80x24 (q quits)"},  // --screen 240x320
  };
  // The first three sizes miss by a single column or row: 57 against 58, 17 against 18, and 20
  // against 21 once the trace adds its three rows. The last misses both limits, and its message
  // must follow the larger box.
  for (const Case& c : cases) {
    Layout l = plan_layout(c.width, c.height, c.box_w, c.box_h, c.trace, 1, 3);
    EXPECT_FALSE(l.usable);
    EXPECT_EQ(l.too_small, c.line);
    // The minimum is filled in even for a refused layout. Planning again with exactly that size
    // shows that a user who follows the message gets a working screen.
    Layout at_least = plan_layout(l.min_width, l.min_height, c.box_w, c.box_h, c.trace, 1, 3);
    EXPECT_TRUE(at_least.usable) << "the size it asks for is enough";
  }
}

// ---------------------------------------------------------------- legend

const LegendKey kKeys[] = {
    {"0-9", "digits", 1}, {"Enter", "ENTER", 1}, {"e", "editor", 2}, {"k", "lock the keypad", 2},
    {"m", "message 0x6000 to the idle task", 3}, {"?", "all keys", 0}, {"q", "quit", 0},
};

// The number in each key is its rank. When rows run short the highest rank is dropped first and
// rank 0 last, but the keys that remain keep the order of the table, not the order of rank.
TEST(InteractiveLegend, WrapsToTheWidthAndCondensesByRank) {
  // Starts as true so that the first call has to write false; a flag left untouched would fail the
  // check below.
  bool condensed = true;
  Lines wide = legend_lines(kKeys, 200, 5, &condensed);
  EXPECT_EQ(wide, (Lines{"0-9 digits   Enter ENTER   e editor   k lock the keypad   m message 0x6000 to the idle task"
                         "   ? all keys   q quit"}));
  EXPECT_FALSE(condensed);
  EXPECT_EQ(legend_height(kKeys, 200), 1);

  // The first row is 35 columns wide. The lock entry needs three blanks and 17 more, which makes
  // 55, so it has to wrap. Five rows are enough for everything and nothing is dropped.
  Lines narrow = legend_lines(kKeys, 40, 5, &condensed);
  EXPECT_FALSE(condensed);
  EXPECT_EQ(static_cast<int>(narrow.size()), legend_height(kKeys, 40));
  for (const std::string& l : narrow) EXPECT_LE(text_width(l), 40u) << l;
  EXPECT_EQ(narrow.front(), "0-9 digits   Enter ENTER   e editor");

  // Two rows of 40: rank 3 goes, the rest in the legend's order.
  Lines two = legend_lines(kKeys, 40, 2, &condensed);
  // Without the message entry the second row is 17 + 3 + 10 + 3 + 6 = 39 columns, just inside the
  // 40.
  EXPECT_TRUE(condensed);
  EXPECT_EQ(two, (Lines{"0-9 digits   Enter ENTER   e editor", "k lock the keypad   ? all keys   q quit"}));
  // One row: the keys of rank 0 always, then what still fits by rank.
  Lines one = legend_lines(kKeys, 40, 1, &condensed);
  EXPECT_TRUE(condensed);
  // The two keys of rank 0 take 19 columns and the digits bring that to 32. Enter would need 14
  // more and the editor 11, so both are left out.
  EXPECT_EQ(one, (Lines{"0-9 digits   ? all keys   q quit"}));
  // Here even rank 0 does not fit whole: both keys need 19 columns and there are 12. The first of
  // them in the table stays.
  Lines tiny = legend_lines(kKeys, 12, 1, &condensed);
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_EQ(tiny[0], "? all keys");
}

// ---------------------------------------------------------------- the stack column

std::vector<StackEntry> tasks(int n) {
  // Needs at least three tasks, since entries 1 and 2 are marked below. Descriptors lie 0x78
  // apart, so the expected addresses can be worked out: task 3 is at 0x60001000 + 0x168 =
  // 0x60001168 and task 39 at 0x60001000 + 0x1248 = 0x60002248.
  std::vector<StackEntry> out;
  for (int i = 0; i < n; ++i) {
    StackEntry e;
    e.row.name = "Task" + std::to_string(i);
    e.descriptor = 0x60001000u + static_cast<uint32_t>(i) * 0x78u;
    out.push_back(e);
  }
  out[1].row.under_idle = true;
  out[2].row.idle = true;
  out.back().row.top = true;
  return out;
}

TEST(InteractiveStack, AShortStackShowsWhole) {
  // The scroll position is read and written back. The heading and four tasks need five of the ten
  // rows, so there is nothing to scroll and the 5 must come back as 0.
  int scroll = 5;
  Lines l = stack_column(tasks(4), 40, 10, &scroll, false);
  EXPECT_EQ(l, (Lines{"task stack, bottom to top:", "  Task0", "  Task1  <- under_idle", "  Task2  <- idle task",
                      "  Task3  <- top"}));
  EXPECT_EQ(scroll, 0);
  // The last argument puts the descriptor's address, eight hex digits, before each name; the
  // markers behind the name stay as they were.
  l = stack_column(tasks(4), 40, 10, &scroll, true);
  EXPECT_EQ(l[1], "  60001000 Task0");
  EXPECT_EQ(l[4], "  60001168 Task3  <- top");
}

// Forty tasks in sixteen rows: the top always last, the rest scrolls, and
// every task is counted once (shown, lower or higher).
TEST(InteractiveStack, FortyTasksScrollWithTheTopAlwaysShown) {
  const int n = 40, height = 16, width = 36;
  std::vector<StackEntry> all = tasks(n);
  int last = -1;
  // The loop asks for more than the column can scroll, so it passes through the start, the middle
  // and the clamped end.
  for (int want = 0; want <= 50; ++want) {
    int scroll = want;
    Lines l = stack_column(all, width, height, &scroll, true);
    SCOPED_TRACE("scroll " + std::to_string(want));
    ASSERT_EQ(static_cast<int>(l.size()), height);
    EXPECT_EQ(l[0], "task stack (40), bottom to top:");
    EXPECT_EQ(l.back(), "  60002248 Task39  <- top") << "the top is always the last line";
    for (const std::string& line : l) EXPECT_LE(text_width(line), static_cast<size_t>(width)) << line;
    int lower = 0, higher = 0, shown = 0;
    // The heading and the top task are checked above, so only the 14 rows between them are counted
    // here.
    for (size_t i = 1; i + 1 < l.size(); ++i) {
      if (l[i].rfind("  ... ", 0) == 0) {
        // The six characters skipped are the marker's indent, dots and blank. stoi reads the
        // number and stops at the word behind it, which then tells which side the count belongs
        // to.
        int count = std::stoi(l[i].substr(6));
        (l[i].find(" lower") != std::string::npos ? lower : higher) = count;
        continue;
      }
      ++shown;
      // Checks the frame of a task row: two blanks, eight characters for the address, one blank.
      EXPECT_EQ(l[i].substr(0, 11), "  " + std::string(l[i].substr(2, 8)) + " ") << l[i];
    }
    // The extra one is the top task, which stands on the last row and is in none of the three
    // counts.
    EXPECT_EQ(lower + shown + higher + 1, n);
    // The position written back is the number of tasks hidden between the visible ones and the
    // top, so it must equal the count in the marker.
    EXPECT_EQ(higher, scroll);
    // The same position twice running means the request was clamped. With no lower marker, the 14
    // middle rows hold 13 tasks and the higher marker, which leaves 40 - 13 - 1 = 26 tasks
    // scrolled past.
    if (want > 0 && scroll == last) {
      EXPECT_EQ(lower, 0) << "scrolling stops at the bottom";
    }
    last = scroll;
  }
  int scroll = 0;
  Lines first = stack_column(all, width, height, &scroll, false);
  // At scroll 0 only the lower marker is needed: it and tasks 26 to 38 fill the 14 middle rows,
  // and 26 + 13 + 1 gives the forty.
  EXPECT_EQ(first[1], "  ... 26 lower");
  EXPECT_EQ(first[height - 2], "  Task38");
}

// ---------------------------------------------------------------- the prompt

TEST(InteractivePrompt, LineEditMovesByCharactersNotBytes) {
  LineEdit e;
  // Three letters but six bytes in UTF-8, so a cursor counted in bytes would show up at column 6.
  e.insert("Кал");
  EXPECT_EQ(e.cursor_column(), 3u);
  e.left();
  e.insert("x");
  EXPECT_EQ(e.text(), "Каxл");
  // The first backspace takes the x just inserted, the second the two-byte letter before it, which
  // must go whole or the text would no longer be valid UTF-8.
  e.backspace();
  e.backspace();
  EXPECT_EQ(e.text(), "Кл");
  EXPECT_EQ(e.cursor_column(), 1u);
  e.erase();
  EXPECT_EQ(e.text(), "К");
  e.erase();  // at the end: nothing
  e.home();
  e.backspace();  // at the start: nothing
  EXPECT_EQ(e.text(), "К");
  // The first step goes past the only letter and the second has nowhere to go. The byte position
  // is then 2, as that letter takes two bytes.
  e.right();
  e.right();
  EXPECT_EQ(e.cursor_bytes(), 2u);
  // Replacing the text puts the cursor behind its last character, ready to type on.
  e.set("press 1");
  EXPECT_EQ(e.cursor_column(), 7u);
}

TEST(InteractivePrompt, HistoryWalksBackAndComesBackToTheDraft) {
  History h;
  EXPECT_EQ(h.up("draft"), "draft") << "nothing entered yet";
  h.add("press 1");
  // Neither an empty line nor a repeat of the newest line is stored, so each step back shows
  // something different from the line before it.
  h.add("");
  h.add("hold ENTER");
  h.add("hold ENTER");
  EXPECT_EQ(h.lines(), (Lines{"press 1", "hold ENTER"}));
  // The first step up keeps the line being typed, here "edi", which is what comes back once the
  // walk down passes the newest entry.
  EXPECT_EQ(h.up("edi"), "hold ENTER");
  EXPECT_EQ(h.up("hold ENTER"), "press 1");
  EXPECT_EQ(h.up("press 1"), "press 1") << "the oldest stays";
  EXPECT_EQ(h.down("press 1"), "hold ENTER");
  EXPECT_EQ(h.down("hold ENTER"), "edi") << "past the newest: the line being typed";
  EXPECT_EQ(h.down("edi"), "edi");
  // Adding a line also ends the walk, so the next step up starts at the newest entry again.
  h.add("edit");
  EXPECT_EQ(h.up(""), "edit");
  // The walk stood on "edit", so without the reset the next step up would reach "hold ENTER". It
  // also makes "x" the new draft.
  h.reset();
  EXPECT_EQ(h.up("x"), "edit");
  EXPECT_EQ(h.down("edit"), "x");
}

// ---------------------------------------------------------------- the record

TEST(InteractiveRecord, KeepsEveryCommandAsALineThatReadsBack) {
  SessionRecord r({"a header"}, "app A\ninstall");
  r.add({"hold", "ENTER"}, true, "");
  // Successful type commands in a row become one line, as text keyed letter by letter would
  // otherwise fill the record. The joined text is quoted, with its backslash and quotes escaped.
  // Any other command ends the run, so the later "x" has a line of its own.
  r.add({"type", "4:\\"}, true, "");
  r.add({"type", "A pp"}, true, "");
  r.add({"type", "\"q\""}, true, "");
  r.add({"press", "ENTER"}, true, "");
  r.add({"type", "x"}, true, "");
  // A failed command is kept as a comment, so a replay does not stop at it. The line break in the
  // reason has to become a blank, or its second half would be read as a command.
  r.add({"close", "Nobody"}, false, "no task \"Nobody\"\nin the stack");
  r.add({"expect", "top", "B"}, false, "expected B, actual A");
  r.add({"type", "y"}, false, "no entry line in front");
  r.add({"type", "z"}, true, "");
  // Ten commands were added and three of them joined into one, which leaves eight. Those that
  // failed are counted too.
  EXPECT_EQ(r.commands(), 8u);
  EXPECT_EQ(r.text(),
            "# a header\n"
            "app A\ninstall\n"
            "\n# The session.\n"
            "hold ENTER\n"
            "type \"4:\\\\A pp\\\"q\\\"\"\n"
            "press ENTER\n"
            "type x\n"
            "# not done: close Nobody   (no task \"Nobody\" in the stack)\n"
            "# did not hold: expect top B   (expected B, actual A)\n"
            "# not done: type y   (no entry line in front)\n"
            "type z\n");
  std::vector<Command> commands;
  ScriptError error;
  ASSERT_TRUE(parse_script(r.text(), &commands, &error)) << error.line << ": " << error.message;
  // Two commands come from the set-up and five from the session; the three failed ones are
  // comments and vanish when parsed. That makes the joined text number 3, counted from 0.
  ASSERT_EQ(commands.size(), 7u);
  EXPECT_EQ(commands[3].words, (Lines{"type", "4:\\A pp\"q\""}));
}

TEST(InteractiveRecord, WritesThroughATemporaryFileRenamedOverTheOld) {
  korvi::test::TempDir dir;
  namespace fs = std::filesystem;
  std::string path = dir.path() + "/session.scn";
  {
    // The inner block closes the old file, and so flushes it, before the record replaces it.
    std::ofstream old(path);
    old << "the user's old file\n";
  }
  SessionRecord r({}, "install");
  r.add({"hold", "ENTER"}, true, "");
  std::string error;
  ASSERT_TRUE(r.write(path, &error)) << error;
  std::ifstream in(path);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), r.text());
  // Counts the folder's entries: only the session file may be there, so a leftover temporary of
  // whatever name is found.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary left";

  // A folder that is not there, and a folder in the file's place: refused,
  // nothing left behind, the folder untouched.
  EXPECT_FALSE(r.write(dir.path() + "/none/session.scn", &error));
  EXPECT_EQ(error.rfind("cannot write " + dir.path() + "/none/session.scn", 0), 0u) << error;
  fs::create_directory(dir.path() + "/folder");
  // A folder under the target name must be noticed and reported, not replaced. The count below
  // expects just the session file and this folder.
  EXPECT_FALSE(r.write(dir.path() + "/folder", &error));
  EXPECT_NE(error.find("it is a folder"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_directory(dir.path() + "/folder"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A session as the interactive mode runs it (set-up, then commands keyed or
// typed, some failing), recorded and replayed on a fresh phone: the replay
// holds and ends on the same screen and stack.
class InteractiveReplay : public testing::TestWithParam<ImageKind> {
 protected:
  // Each session gets its own root folder, so the files written by the live phone cannot help the
  // replay.
  RunOptions options(const korvi::test::TempDir& root) {
    RunOptions o;
    o.root = root.path();
    o.kind = GetParam();
    o.image = korvi::test::image_path(GetParam());
    return o;
  }
  // Reduces what a user sees to one string: the front window's text, the pop-up and the task names
  // in stack order. Two phones can then be compared after one of them is gone.
  static std::string seen(Session& s) {
    Screen screen = s.phone().gui().screen();
    View v = view_of(s.phone(), screen.popup, screen.dimmed);
    std::string out = v.text() + "\npopup " + v.popup + "\nstack";
    for (const std::string& n : stack_names(s.phone())) out += " " + n;
    return out;
  }
  // Runs scenario text on a session; false when a line does not parse or a command fails.
  static bool run_text(Session& s, const std::string& text, SessionRecord* record) {
    // The whole text is parsed before anything runs, so a syntax error leaves the phone untouched.
    // With a record, failures are noted and the run goes on; without one, the first failure ends
    // it.
    std::vector<Command> commands;
    ScriptError error;
    if (!parse_script(text, &commands, &error)) return false;
    for (const Command& c : commands) {
      std::string why;
      bool ok = s.run(c, &why);
      if (record) record->add(c.words, ok, why);
      if (!ok && !record) return false;
    }
    return true;
  }
};

TEST_P(InteractiveReplay, ARecordedSessionReplaysToTheSameScreen) {
  korvi::test::TempDir first, second;
  // One phone at a time: the live one goes before the replay boots.
  auto phone_owner = std::make_unique<Session>(options(first));
  Session& live = *phone_owner;
  // The same set-up text is run here and given to the record below, because a replay starts on a
  // bare phone and has to repeat it.
  ASSERT_TRUE(run_text(live, interactive_setup(), nullptr));
  SessionRecord record({"test"}, interactive_setup());
  const std::vector<Lines> keyed = {
      {"app", "Two words"},
      {"hold", "ENTER"},
      {"press", "0"},
      {"press", "LSK"},  // Config: the editor
      {"press", "DOWN"}, {"press", "DOWN"}, {"press", "DOWN"}, {"press", "DOWN"},
      {"press", "ENTER"},
      {"type", "\""}, {"type", "Б"}, {"type", "\\"}, {"type", "#"}, {"type", " "}, {"type", "x"},
      {"press", "RSK"},
      {"press", "ENTER"},
      {"close", "Nobody"},  // fails: kept as a comment
      {"press", "DOWN"},
      {"press", "ENTER"},
      {"type", "4:\\Apps\\Calc.elf"},
      {"press", "ENTER"},
      {"press", "LSK"},
      {"expect", "top", "nobody"},  // does not hold: a comment
      {"expect", "top", "Two words"},
      {"hold", "ENTER"},
      {"press", "1"},
      {"write", "4:\\Apps\\bytes.bin", std::string("\0\x01\"\\\xFF", 5)},
  };
  // Commands are recorded whether or not they succeed, with the outcome and the reason, since the
  // record decides from these what becomes a line and what a comment.
  for (const Lines& words : keyed) {
    Command c;
    c.words = words;
    std::string why;
    bool ok = live.run(c, &why);
    record.add(words, ok, why);
  }
  // Six separate inputs, among them a quote, a backslash and a blank, must appear as one escaped
  // line. RSK follows as a line of its own, since it deletes the last letter and has to act after
  // all of them.
  EXPECT_NE(record.text().find("\ntype \"\\\"Б\\\\# x\"\npress RSK\n"), std::string::npos) << record.text();
  EXPECT_NE(record.text().find("# not done: close Nobody"), std::string::npos);
  // Shows that the path typed in the editor took effect in the live session: key 1 in the switcher
  // launched that file.
  EXPECT_EQ(live.phone().task_name(live.phone().queue()->top), "Calc.elf");
  // Taken now because the live phone is shut down and destroyed before there is a replay to
  // compare it with.
  const std::string live_seen = seen(live);
  // The session is finished before its faults are taken, so those raised while finishing count as
  // well.
  live.finish();
  EXPECT_TRUE(live.take_faults().empty());
  phone_owner.reset();

  Session replay(options(second));
  std::vector<Command> commands;
  ScriptError error;
  ASSERT_TRUE(parse_script(record.text(), &commands, &error)) << error.line << ": " << error.message;
  // Failures are gathered rather than stopping at the first, so one run lists each command that
  // went wrong. The commands that failed live are comments by now, so none may fail here.
  std::ostringstream failures;
  for (const Command& c : commands) {
    std::string why;
    if (!replay.run(c, &why)) failures << c.line << ": " << c.source << ": " << why << "\n";
  }
  EXPECT_EQ(failures.str(), "");
  EXPECT_EQ(seen(replay), live_seen);
  std::string bytes;
  ASSERT_TRUE(replay.phone().files().read_all("4:\\Apps\\bytes.bin", &bytes));
  // The length is given because the bytes begin with a zero, at which a plain literal would end.
  // The zero and the 0xFF must survive being written to the record as text and parsed again.
  EXPECT_EQ(bytes, std::string("\0\x01\"\\\xFF", 5));
  ConfigEditor ed(replay.phone());
  ASSERT_TRUE(ed.open("4:\\ZBin\\etc\\Korvi.bcfg", &error.message)) << error.message;
  // Four steps down from the first item lead to item 4, the one typed into. RSK removed the final
  // x, so the value ends in the blank.
  EXPECT_EQ(ed.items()[4].value(), "\"Б\\# ") << "typed, one deleted, accepted: as in the live session";
  replay.finish();
  EXPECT_TRUE(replay.take_faults().empty());
}

INSTANTIATE_TEST_SUITE_P(Images, InteractiveReplay, testing::ValuesIn(korvi::test::built_images()),
                         korvi::test::kind_name);

// ---------------------------------------------------------------- what happened

class InteractiveExplain : public InteractiveReplay {};

TEST_P(InteractiveExplain, SaysWhyAKeyChangedNothing) {
  struct Case {
    const char* name;
    const char* setup;  // scenario text after the interactive set-up
    Lines command;
    const char* says;   // the start of what the status line adds; "" for nothing
  } cases[] = {
      {"a visible change says nothing more", "hold ENTER", {"press", "DOWN"}, ""},
      {"Korvi while the keypad is locked", "lock", {"hold", "ENTER"},
       "Korvi is off while the keypad is locked: \"Enable if keyboard locked\" is No"},
      // The overlay of the last switch goes with the key-down: that is no change.
      {"also with an overlay still shown", "hold ENTER\npress ENTER\napp Cover\nlock", {"hold", "ENTER"},
       "Korvi is off while the keypad is locked"},
      {"but with the setting on it opens", "config \"Enable if keyboard locked\" Yes\nlock", {"hold", "ENTER"}, ""},
      {"any other key while locked", "lock", {"press", "DOWN"}, "the keypad is locked: the windows take no keys"},
      {"an empty bookmark by its digit", "hold ENTER", {"press", "5"}, "bookmark 5 has no file: nothing to launch"},
      {"an empty bookmark in the bookmark menu", "hold ENTER\npress 0\npress DOWN", {"press", "ENTER"},
       "bookmark 2 has no file"},
      {"a bookmark whose file is missing",
       "config \"Bookmark 3 file\" 4:\\Apps\\gone.elf\nhold ENTER", {"press", "3"},
       "the phone has no file 4:\\Apps\\gone.elf"},
      {"Enter's long press with the switcher open", "hold ENTER", {"long", "ENTER"}, "Korvi's switcher is open already"},
      {"Korvi gone", "shutdown\nboot", {"hold", "ENTER"}, "Korvi is not loaded"},
      {"the call-hide message", "", {"message", "idle", "0x6000"}, "Korvi noted the call-hide message"},
      {"a save of another file", "", {"message", "idle", "0xDEAF", "4:\\ZBin\\etc\\Other.bcfg"},
       "Korvi reloads only when its own configuration file (4:\\ZBin\\etc\\Korvi.bcfg) is named; this message "
       "named 4:\\ZBin\\etc\\Other.bcfg"},
      {"a save of Korvi's file shows", "", {"message", "idle", "0xDEAF", "4:\\ZBIN\\etc\\korvi.bcfg"}, ""},
      {"a message Korvi ignores", "", {"message", "idle", "0x1234"}, "the idle task took the message"},
      {"RIGHT on a text item", "edit\npress DOWN\npress DOWN\npress DOWN\npress DOWN", {"press", "RIGHT"},
       "RIGHT changes choice items only"},
      {"a key nothing takes", "", {"press", "GREEN"}, "GREEN: nothing changed on the screen or in the stack"},
      {"settle with nothing queued", "", {"settle"}, "nothing was queued"},
      {"typing while the keypad is locked", "edit\npress DOWN\npress DOWN\npress DOWN\npress DOWN\npress ENTER\nlock",
       {"type", "abc"}, "the keypad is locked: nothing is typed"},
      {"typing", "edit\npress DOWN\npress DOWN\npress DOWN\npress DOWN\npress ENTER", {"type", "abc"}, ""},
      {"a command that is no input", "", {"write", "4:\\x", "y"}, ""},
  };
  // Each case starts on a new folder and a new phone, so a lock, a changed setting or an open
  // window from one case cannot explain the result of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvi::test::TempDir root;
    Session s(options(root));
    ASSERT_TRUE(run_text(s, interactive_setup(), nullptr));
    ASSERT_TRUE(run_text(s, c.setup, nullptr));
    // Taken after the set-up, so that windows, pop-ups and overlays it left behind belong to the
    // state before the command.
    Sight before = sight_of(s);
    Command command;
    command.words = c.command;
    std::string why;
    // The command itself has to succeed even where it changes nothing: a refused command gives its
    // own reason, and the explanation is for accepted input without visible effect.
    ASSERT_TRUE(s.run(command, &why)) << why;
    std::string said = explain(s, c.command, before);
    // Silence needs an exact comparison. Every string starts with the empty string, so the prefix
    // test below would accept whatever was said.
    if (std::string(c.says).empty())
      EXPECT_EQ(said, "");
    else
      EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
    s.finish();
    EXPECT_TRUE(s.take_faults().empty());
  }
}

TEST(InteractiveSight, ANewPopUpOrOverlayIsAChangeTheirGoingIsNot) {
  Sight before;
  before.screen = "Radio";
  before.stack = {"idle", "Radio"};
  // The counts start above zero, so the cases below show that one more is a change even when some
  // were there before.
  before.popups = 2;
  before.overlays = 1;
  Sight same = before;
  EXPECT_FALSE(changed(before, same));
  const std::pair<const char*, void (*)(Sight&)> changes[] = {
      {"the window's text", [](Sight& s) { s.screen = "Clock"; }},
      {"the selection", [](Sight& s) { s.selected = 1; }},
      {"the stack", [](Sight& s) { s.stack = {"Radio", "idle"}; }},
      {"the lock", [](Sight& s) { s.locked = true; }},
      {"the image", [](Sight& s) { s.loaded = true; }},
      {"a new pop-up", [](Sight& s) { ++s.popups; }},
      {"a new overlay", [](Sight& s) { ++s.overlays; }},
  };
  // Each change is applied to a fresh copy, so every field has to be noticed by itself and none
  // can hide behind another.
  for (const auto& [what, change] : changes) {
    Sight after = before;
    change(after);
    EXPECT_TRUE(changed(before, after)) << what;
  }
  // What only the explanations read is no change of what is seen.
  Sight after = before;
  // All three are set together: a comparison that looked at even one of them would report a change
  // and fail.
  after.launches = 9;
  after.header = "Other";
  after.editor_entering = true;
  EXPECT_FALSE(changed(before, after));
}

// The derived fixture borrows only the helpers. Googletest does not run the base suite's tests for
// it, and it needs its own instantiation to run for each built image.
INSTANTIATE_TEST_SUITE_P(Images, InteractiveExplain, testing::ValuesIn(korvi::test::built_images()),
                         korvi::test::kind_name);

}  // namespace
}  // namespace korvi::tool
