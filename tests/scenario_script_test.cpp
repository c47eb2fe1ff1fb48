// The scenario language of korvi-phone: words, checks of whole lines, and
// how a run reports what did not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/fixture.h"
#include "scenario/script.h"

namespace korvi::tool {
namespace {

using Words = std::vector<std::string>;

// A service number as a scenario may write it: 0x and hexadecimal digits.
std::string number_word(uint32_t number) {
  // Eight hexadecimal digits are the longest a 32-bit number gives, so 0xFFFFFFFF needs 10
  // characters and a terminator, 11 of the 16 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", number);
  return buf;
}

// Escapes are read only between quotes, which lets a phone path be typed bare with single
// backslashes. Blanks, tabs and a trailing carriage return separate words and never become part of
// a bare one. A pair of quotes with nothing between them still yields a word, the empty one,
// unlike a blank line, which yields no words.
TEST(ScenarioWords, SplitsBareWordsAndQuotedStrings) {
  struct Case {
    const char* line;
    // These are the decoded bytes. The case with \x00 builds its string with an explicit length of
    // 3, because a plain C string would end at the zero byte.
    Words words;
  } cases[] = {
      {"press ENTER", {"press", "ENTER"}},
      {"  \tpress   ENTER  \r", {"press", "ENTER"}},
      {"write 4:\\ZBin\\a.txt \"x\"", {"write", "4:\\ZBin\\a.txt", "x"}},  // bare backslashes stay
      {"expect header \"Korvi2.0: 3 dialogs\"", {"expect", "header", "Korvi2.0: 3 dialogs"}},
      {"w \"a\\r\\n\\t\\\\\\\"b\"", {"w", "a\r\n\t\\\"b"}},
      {"w \"\\x00\\x7f\\xC0\"", {"w", std::string("\0\x7f\xc0", 3)}},
      {"w \"\"", {"w", ""}},
      {"w \"# not a comment\" # a comment", {"w", "# not a comment"}},
      {"# only a comment", {}},
      {"press HASH#comment", {"press", "HASH#comment"}},  // '#' inside a word is part of it
      {"", {}},
  };
  for (const Case& c : cases) {
    Words words;
    std::string error;
    EXPECT_TRUE(split_line(c.line, &words, &error)) << c.line << ": " << error;
    EXPECT_EQ(words, c.words) << c.line;
  }
}

// The expected error is a fragment of the message, so the wording around it may change. A line
// that stops right after a backslash inside quotes counts as an unclosed string, not as an unknown
// escape. A quote may neither begin in the middle of a bare word nor be followed directly by more
// text.
TEST(ScenarioWords, RejectsBadQuotesAndEscapes) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"w \"open", "not closed"},
      {"w \"ends in a backslash\\", "not closed"},
      {"w \"\\q\"", "unknown escape \\q"},
      {"w \"\\x4\"", "two hexadecimal digits"},
      {"w \"\\xG0\"", "two hexadecimal digits"},
      {"w \"a\"b", "followed by a blank"},
      {"w a\"b\"", "quote inside the word"},
  };
  for (const Case& c : cases) {
    Words words;
    std::string error;
    EXPECT_FALSE(split_line(c.line, &words, &error)) << c.line;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.line << " gave: " << error;
  }
}

// What a message may show: text as it is, every byte a terminal would obey
// or mangle as an escape.
TEST(ScenarioWords, MessagesEscapeWhatATerminalWouldNotShowAsText) {
  // The two forms differ in what they promise. printable() leaves quotes and backslashes alone, so
  // its result reads well but can't be turned back into bytes for certain. quoted() escapes those
  // two as well, which makes it a valid word of the scenario language.
  struct Case {
    std::string text, printable, quoted;
  } cases[] = {
      {"plain text", "plain text", "\"plain text\""},
      {"line\nbreak\r\t", "line\\nbreak\\r\\t", "\"line\\nbreak\\r\\t\""},
      {"\x1B[2J\x07", "\\x1B[2J\\x07", "\"\\x1B[2J\\x07\""},
      {std::string("a\0b", 3), "a\\x00b", "\"a\\x00b\""},
      {"\x7F", "\\x7F", "\"\\x7F\""},
      {"\xC2\x9B" "1m", "\\xC2\\x9B1m", "\"\\xC2\\x9B1m\""},         // C1 control CSI, UTF-8 encoded
      {"\xD0\x97\xD0\xB0", "\xD0\x97\xD0\xB0", "\"\xD0\x97\xD0\xB0\""},  // "За" stays
      {"\xC2\xA0\xE2\x86\x90", "\xC2\xA0\xE2\x86\x90", "\"\xC2\xA0\xE2\x86\x90\""},
      {"\xFF\xC0\x80", "\\xFF\\xC0\\x80", "\"\\xFF\\xC0\\x80\""},   // no UTF-8; an overlong NUL
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\"\\xED\\xA0\\x80\""},   // a surrogate
      {"cut \xD0", "cut \\xD0", "\"cut \\xD0\""},                             // a sequence cut short
      {"say \"hi\" \\", "say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printable(c.text), c.printable) << quoted(c.text);
    EXPECT_EQ(quoted(c.text), c.quoted);
    // A quoted text reads back as the same bytes.
    Words words;
    std::string error;
    // The assertion must stop the test on failure, since at(1) would throw if the line gave no
    // second word. Word 0 is the "w" put in front.
    ASSERT_TRUE(split_line("w " + quoted(c.text), &words, &error)) << error;
    EXPECT_EQ(words.at(1), c.text);
  }
  // The limit counts bytes of the text, not of the escaped form: 3 of 6 are shown, and the full
  // size follows after the closing quote.
  EXPECT_EQ(quoted("abcdef", 3), "\"abc\"... (6 bytes)");
}

// parse_key() gives 0 for a word it can't read, so 0 is never a usable key code. One digit stands
// for the digit key and gives its character code, "9" being 0x39, while "26" is taken as the code
// 26 itself. Codes stop at 16 bits: 0x10000 gives 0.
TEST(ScenarioWords, KeysNumbersAndServices) {
  EXPECT_EQ(parse_key("ENTER"), 0x1Au);
  EXPECT_EQ(parse_key("RED"), 0x0Cu);
  EXPECT_EQ(parse_key("LSK"), 0x01u);
  EXPECT_EQ(parse_key("RSK"), 0x04u);
  EXPECT_EQ(parse_key("0"), 0x30u);
  EXPECT_EQ(parse_key("9"), 0x39u);
  EXPECT_EQ(parse_key("0x1A"), 0x1Au);
  EXPECT_EQ(parse_key("26"), 26u);
  EXPECT_EQ(parse_key("enter"), 0u) << "key words are upper case";
  EXPECT_EQ(parse_key("10"), 10u) << "a number of more than one digit is a key code";
  EXPECT_EQ(parse_key("0x10000"), 0u);
  // The word "0" is the digit key and not the code 0, which would look like a failure.
  EXPECT_EQ(parse_key("0"), parse_key("0x30"));

  // The largest value, 4294967295 or 0xFFFFFFFF, must fit, and one more must be refused rather
  // than wrap to 0. Trailing letters, a sign and a bare prefix make the whole word invalid.
  uint32_t v = 0;
  EXPECT_TRUE(parse_number("0xFFFFFFFF", &v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_TRUE(parse_number("4294967295", &v));
  EXPECT_FALSE(parse_number("4294967296", &v));
  EXPECT_FALSE(parse_number("0x100000000", &v));
  EXPECT_FALSE(parse_number("-1", &v));
  EXPECT_FALSE(parse_number("0x", &v));
  EXPECT_FALSE(parse_number("12a", &v));

  // A service may be written by number or by name, and both must give the same value. As with
  // keys, 0 means not found; a well-formed number such as 0x151 is refused too when it belongs to
  // no known service.
  const uint32_t frame = KORVI_SVC(fw_draw_rounded_frame);
  EXPECT_EQ(parse_service(number_word(frame)), frame);
  EXPECT_EQ(parse_service("fw_draw_rounded_frame"), frame);
  EXPECT_EQ(parse_service("fw_csm_root"), KORVI_SVC(fw_csm_root));
  EXPECT_EQ(parse_service("0x151"), 0u);
  EXPECT_EQ(parse_service("fw_nothing"), 0u);
}

// What a front end writes as a scenario line comes back as the same words.
TEST(ScenarioWords, ACommandLineReadsBackAsItsWords) {
  // These words each have a feature that would be lost if written bare or escaped wrongly:
  // emptiness, blanks, quotes, backslashes, a leading '#', bytes outside text. The text \x41 must
  // come back as four characters, so its backslash has to be doubled if the word is quoted.
  const Words cases[] = {
      {"press", "ENTER"},
      {"write", "4:\\ZBin\\etc\\Korvi.bcfg", ""},
      {"type", "a \"quoted\" word"},
      {"type", "back\\slash at the end\\"},
      {"type", "\\x41 stays four characters"},
      {"type", "#not a comment"},
      {"type", "inside#is fine"},
      {"write", "4:\\a", std::string("\0\x01\x7F\xFF", 4)},
      {"type", "\r\n\t"},
      {"type", "Калькулятор \u4E00"},
      {"csmlist", "A", "  blanks around  "},
      {"type", "\""},
      {"type", "\\"},
  };
  for (const Words& words : cases) {
    std::string line = command_line(words);
    Words back;
    std::string error;
    ASSERT_TRUE(split_line(line, &back, &error)) << line << ": " << error;
    EXPECT_EQ(back, words) << line;
    // A raw line feed would cut the command in two when the script is parsed, so it has to be
    // written as \n.
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  // Words that need no quotes stay bare, so a recorded session reads as written.
  EXPECT_EQ(command_line({"write", "4:\\Apps\\Calc.elf", "x"}), "write 4:\\Apps\\Calc.elf x");
  EXPECT_EQ(command_line({"type", "a b"}), "type \"a b\"");
  // A '#' at the start of a bare word would begin a comment and the argument would vanish.
  EXPECT_EQ(command_line({"type", "#x"}), "type \"#x\"");
  // What a terminal would not show as text is escaped, so a recorded file stays printable.
  EXPECT_EQ(command_line({"type", "\xFF"}), "type \"\\xFF\"");
  // C2 85 is well-formed UTF-8, but it encodes the control character U+0085, so being valid UTF-8
  // is not enough to be left as it is.
  EXPECT_EQ(command_line({"type", "a\xC2\x85"}), "type \"a\\xC2\\x85\"");
}

// A name that begins with the typed word wins over one that is closer by edits: "exp" needs three
// insertions to become "expect" and two replacements to become "app", yet "expect" is chosen.
TEST(ScenarioCommands, AnUnknownWordNamesTheNearestOne) {
  struct Case {
    const char* word;
    const char* nearest;
  } cases[] = {
      {"pres", "press"},       // begun
      {"exp", "expect"},       // begun, though "app" is fewer edits away
      {"PRESS", "press"},      // letter case aside
      {"hodl", "hold"},        // two neighbours swapped
      {"instal", "install"},
      {"unlcok", "unlock"},
      {"csmlst", "csmlist"},
      {"tpye", "type"},
  };
  std::vector<std::string> names = command_words();
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_name(c.word, names), c.nearest) << c.word;
    Words words{c.word};
    std::string error;
    // The suggestion must reach the user through check_command(), so the complete message is
    // compared here and not just the name.
    EXPECT_FALSE(check_command(words, &error));
    EXPECT_EQ(error, "unknown command \"" + std::string(c.word) + "\" (nearest: " + c.nearest + ")") << c.word;
  }
  // With no candidates the result is the empty string. Below, "ab" is two edits from "xy" and "zz"
  // but one from "ay".
  EXPECT_EQ(nearest_name("x", {}), "");
  EXPECT_EQ(nearest_name("ab", {"xy", "ay", "zz"}), "ay");
  EXPECT_EQ(nearest_name("ab", {"xb", "ay"}), "xb") << "the earlier on a tie";
  // Each command word once, in table order.
  EXPECT_EQ(names.front(), "boot");
  // Several kinds share the first word "expect" or "fail", so command_words() has to drop the
  // repeats.
  EXPECT_EQ(std::count(names.begin(), names.end(), "expect"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "fail"), 1);

  std::string error;
  // For a wrong second word the suggestion follows the list of known kinds inside the same
  // parentheses, hence the semicolon in front of it.
  EXPECT_FALSE(check_command({"expect", "stak"}, &error));
  EXPECT_NE(error.find("; nearest: stack)"), std::string::npos) << error;
  EXPECT_FALSE(check_command({"fail", "malloc-siz", "1"}, &error));
  EXPECT_NE(error.find("; nearest: malloc-size)"), std::string::npos) << error;
}

// Every form of every command, each valid.
const std::string kEveryForm[] = {
      "boot", "app Notes", "app Notes marker \"Заметки\"", "app Player background",
      "app Player marker \"P\" background", "close Notes", "write 4:\\a.txt \"\"", "remove 0:\\a.txt",
      "csmlist Notes \"Name\"", "install", "shutdown", "fail malloc 3", "fail malloc-size 52", "fail keyhook",
      "fail open 4:\\ZBin\\etc\\Korvi.bcfg", "fail write 4:\\x 100", "fail write 4:\\x", "fail read 4:\\x 10",
      "fail read-error 4:\\x", "fail task", "fail menu", "fail window", "fail nothing", "press ENTER", "hold RED",
      "down 0x1A", "long LSK", "up 5", "settle", "lock", "unlock", "message idle 0x6000",
      "message idle 0xDEAF 4:\\ZBin\\etc\\Korvi.bcfg", "config \"Red button mode\" Classic", "edit",
      "expect top idle", "expect stack idle A B", "expect stack", "expect header \"\"", "expect items",
      "expect items \"a\" * \"c\"", "expect selected 1", "expect softkeys \"Idle\" \"Back\"", "expect screen \"x\"",
      "expect popup \"x\"", "expect popups 0", "expect overlay", "expect no overlay",
      "expect file 4:\\a size 2772", "expect file 4:\\a \"bytes\"", "expect nofile 4:\\a", "expect loaded",
      "expect unloaded", "expect calls " + number_word(KORVI_SVC(fw_draw_rounded_frame)) + " 1",
      "expect calls fw_open 2", "expect unknown Radio",
      "fail write 4:\\x 2147483647", "fail read 4:\\x 0x7FFFFFFF", "expect selected 2147483647",
      "fail malloc 4294967295", "message idle 0xFFFFFFFF", "type \"4:\\\\Apps\"", "type x",
};

// This checks form alone: no phone exists here, so "close Notes" is valid although nothing is
// open. The power-off test walks the same list, so a form added to it must also be refused there
// by a phone that is off, unless it is boot or an expectation.
TEST(ScenarioCommands, AcceptsEveryFormOfTheLanguage) {
  for (const std::string& line : kEveryForm) {
    Words words;
    std::string error;
    ASSERT_TRUE(split_line(line, &words, &error)) << line;
    EXPECT_TRUE(check_command(words, &error)) << line << ": " << error;
  }
}

// Each line splits into words without error, so the refusal comes from check_command(). Two number
// errors must stay apart: 4294967296 doesn't fit 32 bits and is no number at all, while 4294967295
// is read correctly and then exceeds the limit of a field that ends at 2147483647. That message
// repeats the number as it was typed, hexadecimal included.
TEST(ScenarioCommands, RejectsBadCommandsWithAClearReason) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"jump", "unknown command \"jump\""},
      {"boot now", "boot takes no arguments"},
      {"app", "usage: app NAME"},
      {"app A marker", "usage: app NAME"},
      {"app A colour \"red\"", "usage: app NAME"},
      {"press", "usage: press KEY"},
      {"press ENTER RED", "usage: press KEY"},
      {"press enter", "unknown key \"enter\""},
      {"hold 0x10000", "unknown key"},
      {"write a.txt \"x\"", "no phone path"},
      {"write 4:\\a.txt", "usage: write PATH"},
      {"fail malloc", "usage: fail malloc N"},
      {"fail malloc many", "N must be a number"},
      {"fail disk", "unknown fault \"disk\""},
      {"message idle", "usage: message TASK CODE"},
      {"message idle code", "CODE must be a number"},
      {"config \"Red button mode\"", "usage: config"},
      {"expect", "expect what?"},
      {"expect colour red", "unknown expectation \"colour\""},
      {"expect top", "usage: expect top NAME"},
      {"expect selected one", "N must be a number"},
      // Numbers past what they feed (a signed byte count, a menu position).
      {"fail write 4:\\x 4294967295", "N must be at most 2147483647, not 4294967295"},
      {"fail read 4:\\x 0x80000000", "N must be at most 2147483647, not 0x80000000"},
      {"expect selected 2147483648", "N must be at most 2147483647"},
      {"fail malloc 4294967296", "N must be a number"},
      {"expect softkeys \"Idle\"", "usage: expect softkeys"},
      {"expect no screen", "usage: expect no overlay"},
      {"expect overlay now", "usage: expect overlay"},
      {"expect file 4:\\a", "usage: expect file PATH"},
      {"expect file 4:\\a size big", "the size must be a number"},
      {"expect calls 0x151 1", "no service \"0x151\""},
      {"expect calls fw_open", "usage: expect calls SERVICE N"},
      {"type", "usage: type \"TEXT\""},
      {"type \"\"", "type needs at least one character"},
  };
  for (const Case& c : cases) {
    Words words;
    std::string error;
    ASSERT_TRUE(split_line(c.line, &words, &error)) << c.line;
    EXPECT_FALSE(check_command(words, &error)) << c.line;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.line << " gave: " << error;
  }
}

// The usage lines of docs/scenarios.md: every `...` in the first cell of a
// table row of its command tables.
std::vector<std::string> documented_usages() {
  // The path starts from this source file and goes up two levels, from tests to the directory that
  // also holds docs, so the working directory of the run doesn't matter when __FILE__ is absolute.
  // If the file can't be opened the loop reads nothing and the result is empty, which the caller
  // treats as a failure.
  std::ifstream in(std::filesystem::path(__FILE__).parent_path().parent_path() / "docs" / "scenarios.md");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // rfind() with position 0 tests for a prefix, so headings, separator rows and prose are passed
    // over.
    if (line.rfind("| `", 0) != 0) continue;
    // The cell runs from after the leading bar to the first blank followed by a bar. For "| `boot`
    // | text |" that blank is at index 8, so 7 characters are taken: " `boot`".
    std::string cell = line.substr(1, line.find(" |", 1) - 1);
    // Backquotes are taken in pairs and the text between them is kept. The search resumes past the
    // closing one; otherwise it would be taken for the next opening one. An unpaired backquote
    // ends the scan of the cell.
    for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a)) {
      size_t b = cell.find('`', a + 1);
      if (b == std::string::npos) break;
      out.push_back(cell.substr(a + 1, b - a - 1));
      a = b + 1;
    }
  }
  return out;
}

TEST(ScenarioCommandTable, TheDocumentationDescribesExactlyTheTable) {
  std::vector<std::string> documented = documented_usages();
  // Without this stop, a document that was not found would show up as a long list of undocumented
  // rows.
  ASSERT_FALSE(documented.empty()) << "no command tables found in docs/scenarios.md";
  std::vector<std::string> table = usage_lines();
  // Multisets keep duplicates, so a usage documented twice counts 2 and fails. Order is not
  // compared. The first loop finds rows that are undocumented or documented twice, the second
  // finds usages in the document that the table lacks.
  std::multiset<std::string> docs(documented.begin(), documented.end()), rows(table.begin(), table.end());
  for (const std::string& u : table)
    EXPECT_EQ(docs.count(u), 1u) << "the table's \"" << u << "\" is documented " << docs.count(u) << " times";
  for (const std::string& u : documented)
    EXPECT_EQ(rows.count(u), 1u) << "docs/scenarios.md describes \"" << u << "\", which is no row of the table";
}

TEST(ScenarioCommandTable, EveryRowHasItsOwnNameAndAUsageThatStartsWithIt) {
  std::set<std::string> names;
  // The row is taken by reference because its address is compared with the result of
  // find_command() below; a copy would never match.
  for (const CommandRow& row : command_table()) {
    std::string name = row.name;
    EXPECT_TRUE(names.insert(name).second) << "two rows named " << name;
    EXPECT_LE(row.min_args, row.max_args) << name;
    EXPECT_TRUE(row.run) << name;
    std::string usage = row.usage;
    // A usage may hold several forms joined by " | ", and each has to start with the name. The
    // step of 3 is the length of that separator. For "a X | a Y" the first pass takes "a X" and
    // moves on to index 6, and the second finds no bar, takes the rest and ends the loop.
    for (size_t at = 0, bar = 0; bar != std::string::npos; at = bar + 3) {
      bar = usage.find(" | ", at);
      std::string line = usage.substr(at, bar == std::string::npos ? bar : bar - at);
      // The blank after the name matters: without it a usage of "fail malloc-size" would pass as
      // one of "fail malloc".
      EXPECT_TRUE(line == name || line.rfind(name + " ", 0) == 0) << name << ": usage " << line;
    }
    Words words;
    std::string error;
    ASSERT_TRUE(split_line(name, &words, &error)) << name;
    // A name can be more than one word, as in "expect top". find_command() reports how many words
    // it used, which tells where the arguments begin.
    size_t name_words = 0;
    EXPECT_EQ(find_command(words, &name_words), &row) << name;
    EXPECT_EQ(name_words, words.size()) << name;
  }
}

// Too few or too many arguments: the row's own usage line (a command of one
// word that takes nothing says so).
TEST(ScenarioCommandTable, AWrongArgumentCountGivesTheRowsUsage) {
  // The wording depends on the length of the name as well: "boot now" gives "boot takes no
  // arguments", while "expect overlay now" gives "usage: expect overlay", though neither takes an
  // argument.
  for (const CommandRow& row : command_table()) {
    Words name;
    std::string error;
    ASSERT_TRUE(split_line(row.name, &name, &error));
    std::string want = row.max_args == 0 && name.size() == 1 ? std::string(row.name) + " takes no arguments"
                                                              : "usage: " + std::string(row.usage);
    // A row marked kManyArgs has no upper limit, so there is no count that would be too many.
    if (row.max_args != kManyArgs) {
      Words words = name;
      // This appends one argument more than the row allows. "1" need not be a valid value for the
      // row: the usage line is expected even for "write", where "1" is no phone path, so the count
      // has to be checked before the values.
      words.insert(words.end(), row.max_args + 1, "1");
      EXPECT_FALSE(check_command(words, &error)) << row.name;
      EXPECT_EQ(error, want) << row.name;
    }
    // A row that needs no argument is valid with its bare name, so too few can't be tested on it.
    if (row.min_args > 0) {
      EXPECT_FALSE(check_command(name, &error)) << row.name;
      EXPECT_EQ(error, want) << row.name;
    }
  }
}

// Only the start of each message is compared. The first kinds and their order are fixed by it,
// while kinds added further down the table don't disturb the test.
TEST(ScenarioCommandTable, KindsOfExpectAndFailAreListedFromTheTable) {
  struct Case {
    const char* line;
    const char* error;
  } cases[] = {
      {"expect", "expect what? (top, stack, header, items,"},
      {"fail", "fail what? (malloc, malloc-size, keyhook, open,"},
      {"fail disk", "unknown fault \"disk\" (malloc, malloc-size, keyhook,"},
      {"expect colour", "unknown expectation \"colour\" (top, stack,"},
      {"expect no", "usage: expect no overlay"},
      {"expect loaded now", "usage: expect loaded"},
      {"fail keyhook now", "usage: fail keyhook"},
  };
  for (const Case& c : cases) {
    Words words;
    std::string error;
    ASSERT_TRUE(split_line(c.line, &words, &error)) << c.line;
    EXPECT_FALSE(check_command(words, &error)) << c.line;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.line << " gave: " << error;
  }
}

// Only the words of the command are filled in, so is_input() has to decide from them alone.
// Putting a message in the queue is not input, whereas settle, which delivers the queue, is.
TEST(ScenarioCommandTable, InputCommandsAreThoseThatSendKeysOrDeliverTheQueue) {
  struct Case {
    const char* line;
    bool input;
  } cases[] = {
      {"press ENTER", true}, {"hold RED", true},        {"down 1", true},         {"long 1", true},
      {"up 1", true},        {"settle", true},          {"type x", true},         {"boot", false},
      {"install", false},
      {"lock", false},       {"message idle 1", false}, {"expect overlay", false}, {"fail keyhook", false},
  };
  for (const Case& c : cases) {
    Command command;
    std::string error;
    ASSERT_TRUE(split_line(c.line, &command.words, &error)) << c.line;
    EXPECT_EQ(command.is_input(), c.input) << c.line;
  }
}

// Notes are whole comment lines directly above a command, stored without the '#' and the blank
// after it. A comment behind a command is not a note and is left out of source too.
TEST(ScenarioScripts, ParsesLinesWithTheirNumbersAndNotes) {
  std::vector<Command> commands;
  ScriptError error;
  ASSERT_TRUE(parse_script("# set-up\n\napp A # the first\n# open it\n# now\nhold ENTER\nexpect top switcher\n",
                           &commands, &error))
      << error.message;
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].line, 3);
  EXPECT_EQ(commands[0].source, "app A");
  EXPECT_TRUE(commands[0].notes.empty()) << "a blank line ends the notes above it";
  EXPECT_EQ(commands[1].line, 6);
  EXPECT_EQ(commands[1].notes, (Words{"open it", "now"}));
  EXPECT_TRUE(commands[1].is_input());
  EXPECT_TRUE(commands[2].is_expectation());
  EXPECT_FALSE(commands[2].is_input());
}

TEST(ScenarioScripts, LinesEndAtLfCrOrCrLf) {
  std::vector<Command> commands;
  ScriptError error;
  ASSERT_TRUE(parse_script("app A\rapp B\r\n# note\r\rinstall\n\nexpect top B\r", &commands, &error)) << error.message;
  ASSERT_EQ(commands.size(), 4u);
  int lines[] = {1, 2, 5, 7};
  const char* sources[] = {"app A", "app B", "install", "expect top B"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(commands[i].line, lines[i]) << i;
    EXPECT_EQ(commands[i].source, sources[i]) << i;
  }
  EXPECT_TRUE(commands[2].notes.empty()) << "the blank line after the note ends it";
  EXPECT_FALSE(parse_script("app A\rpress ENTR\r", &commands, &error));
  EXPECT_EQ(error.line, 2);
}

TEST(ScenarioScripts, AByteOrderMarkInFrontIsSkipped) {
  std::vector<Command> commands;
  ScriptError error;
  // The literal is split after the mark because a hexadecimal escape takes as many digits as
  // follow, and the 'a' of "app" would be read as one.
  ASSERT_TRUE(parse_script("\xEF\xBB\xBF" "app A\n", &commands, &error)) << error.message;
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].words, (Words{"app", "A"}));
  EXPECT_EQ(commands[0].line, 1);
  // Only in front: further on it is text like any other.
  EXPECT_FALSE(parse_script("app A\n\xEF\xBB\xBF" "app B\n", &commands, &error));
  EXPECT_EQ(error.line, 2);
}

TEST(ScenarioScripts, TheFirstBadLineStopsTheParse) {
  std::vector<Command> commands;
  ScriptError error;
  EXPECT_FALSE(parse_script("app A\ninstall\n\npress ENTR\nbogus\n", &commands, &error));
  EXPECT_EQ(error.line, 4);
  EXPECT_NE(error.message.find("unknown key \"ENTR\""), std::string::npos) << error.message;
  EXPECT_FALSE(parse_script("app A\nwrite 4:\\a \"open\n", &commands, &error));
  EXPECT_EQ(error.line, 2);
}

// The scripts are parsed here, not run, so this guards their form and not their outcome.
TEST(ScenarioScripts, TheBuiltInDemoParses) {
  std::vector<Command> commands;
  ScriptError error;
  EXPECT_TRUE(parse_script(demo_script(), &commands, &error)) << error.line << ": " << error.message;
  EXPECT_TRUE(parse_script(demo_setup(), &commands, &error)) << error.line << ": " << error.message;
}

// Runs a scenario on each image and gives its status and report.
class ScenarioRun : public testing::TestWithParam<ImageKind> {
 protected:
  // GoogleTest builds a new fixture for each test and image, so the directory is not shared
  // between tests. Several runs within one test do share it and see the files the earlier ones
  // left.
  RunOptions options() const {
    RunOptions o;
    o.root = root.path();
    o.kind = GetParam();
    o.image = korvi::test::image_path(GetParam());
    return o;
  }
  // The result is 0 when everything held and 1 when something did not. A script that doesn't parse
  // gives -1, which matches neither, and leaves the report of the previous run in place.
  int run(const std::string& text) {
    std::vector<Command> commands;
    ScriptError error;
    if (!parse_script(text, &commands, &error)) {
      ADD_FAILURE() << error.line << ": " << error.message;
      return -1;
    }
    std::ostringstream err;
    int status = run_scenario(commands, "s.scn", options(), err, nullptr);
    report = err.str();
    return status;
  }
  korvi::test::TempDir root;
  std::string report;
};

TEST_P(ScenarioRun, EveryExpectationThatFailsIsReportedWithItsLine) {
  EXPECT_EQ(run("app A\ninstall\nexpect top B\nexpect top A\nexpect stack idle B\n"), 1);
  EXPECT_EQ(report,
            "s.scn:3: expect top B: expected B, actual A\n"
            "s.scn:5: expect stack idle B: expected idle B, actual idle A\n");
}

TEST_P(ScenarioRun, APhoneFaultFailsTheRun) {
  // A second image over the first is a misuse the phone reports.
  EXPECT_EQ(run("install\ninstall\nexpect loaded\n"), 1);
  // The fault is charged to the second install, the command during which it arose, and not to a
  // later line.
  EXPECT_NE(report.find("s.scn:2: install: phone fault: an image is already loaded"), std::string::npos) << report;
}

// The run goes on after a command that fails, so both lines appear in one report.
TEST_P(ScenarioRun, ACommandThatCannotBeCarriedOutFailsTheRun) {
  EXPECT_EQ(run("close Nobody\nconfig \"Red button mode\" Classic\n"), 1);
  EXPECT_NE(report.find("s.scn:1: close Nobody: no task \"Nobody\" in the stack (stack: idle)"), std::string::npos)
      << report;
  EXPECT_NE(report.find("s.scn:2: config \"Red button mode\" Classic: Korvi is not loaded"), std::string::npos)
      << report;
}

TEST_P(ScenarioRun, CallsAndOverlayCountOnlyTheLastCommand) {
  // After the write the count of frame calls is 0 while the overlay is still expected, so the
  // overlay is not judged by that count. It is gone after the key 5.
  EXPECT_EQ(run("app A\napp B\ninstall\n"
                "hold ENTER\npress ENTER\nexpect overlay\nexpect calls fw_draw_rounded_frame 1\n"
                // An expectation is no command: the counts stay those of the press.
                "expect calls fw_draw_rounded_frame 1\n"
                "write 4:\\x \"y\"\nexpect calls fw_draw_rounded_frame 0\nexpect overlay\n"
                "press 5\nexpect no overlay\n"),
            0)
      << report;
}

// A session's memory does not grow with its length: the phone keeps the
// service calls of the last command alone, while the trace still gets every
// call as it is made.
TEST_P(ScenarioRun, ThePhoneKeepsOnlyTheLastCommandsCalls) {
  RunOptions o = options();
  size_t traced = 0;
  o.trace = [&](const std::string&) { ++traced; };
  Session session(o);
  std::vector<Command> commands;
  ScriptError error;
  std::string text = "app A\napp B\napp C\ninstall\n";
  for (int i = 0; i < 30; ++i) text += "hold ENTER\npress ENTER\nexpect calls fw_create_menu 0\n";
  ASSERT_TRUE(parse_script(text, &commands, &error)) << error.message;
  size_t kept = 0, most = 0;
  for (const Command& c : commands) {
    const size_t before = traced;
    std::string message;
    EXPECT_TRUE(session.run(c, &message)) << c.source << ": " << message;
    if (c.is_expectation()) {
      EXPECT_EQ(traced, before) << "an expectation calls nothing";
      EXPECT_EQ(session.last_calls().size(), kept) << "an expectation keeps the last command's calls";
      continue;
    }
    kept = traced - before;
    most = std::max(most, kept);
    EXPECT_EQ(session.last_calls().size(), kept) << c.source << ": the calls of this command, and only they";
    EXPECT_EQ(session.phone().trace().size(), kept) << c.source << ": nothing older is kept";
  }
  EXPECT_GT(most, 0u);
  EXPECT_GT(traced, 30 * most / 2) << "the trace got the calls of every command";
  EXPECT_TRUE(session.take_faults().empty());
}

// A broken image can make millions of calls in one command: the session
// keeps the first kKeptCalls and counts the rest, the trace still gets every
// one, and an expectation on the calls says it cannot judge them.
TEST_P(ScenarioRun, ACommandsCallsPastTheKeptNumberAreCountedAndCannotBeJudged) {
  RunOptions o = options();
  size_t traced = 0;
  o.trace = [&](const std::string&) { ++traced; };
  Session session(o);
  auto run_line = [&](const std::string& line, std::string* message) {
    std::vector<Command> commands;
    ScriptError error;
    EXPECT_TRUE(parse_script(line + "\n", &commands, &error)) << error.message;
    return session.run(commands.at(0), message);
  };
  std::string message;
  ASSERT_TRUE(run_line("install", &message)) << message;
  // The calls an image in a loop would make, as the command's own.
  Phone& phone = session.phone();
  const uint32_t text = phone.firmware_text("loop");
  const size_t extra = 10, before = traced;
  for (size_t i = 0; i < Session::kKeptCalls + extra; ++i) {
    const uint32_t args[1] = {text};
    phone.call_service(KORVI_SVC(fw_strlen), args, 1);
  }
  EXPECT_EQ(traced - before, Session::kKeptCalls + extra) << "the trace got every call";
  EXPECT_LE(phone.trace().size(), Session::kKeptCalls);
  EXPECT_GE(session.calls_not_kept(), extra);
  EXPECT_FALSE(run_line("expect calls fw_strlen 0", &message));
  EXPECT_NE(message.find("service calls; only the first 100000 are kept, so its calls cannot be judged"),
            std::string::npos)
      << message;
  EXPECT_FALSE(run_line("expect call fw_strlen \"loop\"", &message));
  EXPECT_NE(message.find("cannot be judged"), std::string::npos) << message;
  // The next command starts a fresh log.
  phone.free_firmware(text);
  ASSERT_TRUE(run_line("settle", &message)) << message;
  EXPECT_EQ(session.calls_not_kept(), 0u);
  EXPECT_TRUE(run_line("expect calls fw_strlen 0", &message)) << message;
  EXPECT_TRUE(session.take_faults().empty());
}

// A front end may hand the session a command it built itself: it is checked
// there too, and a bad one is refused, not run.
TEST_P(ScenarioRun, TheSessionChecksTheCommandsItIsGiven) {
  // The commands go straight to the session without parse_script(), so the check inside
  // Session::run() is the one that must catch them, including a command with no words at all.
  Session session(options());
  struct Case {
    Words words;
    const char* error;
  } cases[] = {
      {{"press"}, "usage: press KEY"},
      {{"expect", "file"}, "usage: expect file PATH"},
      {{"fail", "write"}, "usage: fail write PATH [N]"},
      {{"jump"}, "unknown command \"jump\""},
      {{}, "empty command"},
  };
  for (const Case& c : cases) {
    Command command;
    command.words = c.words;
    std::string message;
    EXPECT_FALSE(session.run(command, &message));
    EXPECT_EQ(message.rfind(c.error, 0), 0u) << message;
  }
  // No fault is recorded, because a refused command must not reach the phone.
  EXPECT_TRUE(session.take_faults().empty());
}

TEST_P(ScenarioRun, TheDrivesOutliveABoot) {
  // The scenario language takes exactly two digits after \x, so \xFFz is the byte FF and the
  // letter z, and the file is 3 bytes long.
  EXPECT_EQ(run("write 4:\\Apps\\x.txt \"\\x01\\xFFz\"\nboot\nexpect file 4:\\Apps\\x.txt \"\\x01\\xFFz\"\n"
                "expect file 4:\\Apps\\x.txt size 3\nremove 4:\\Apps\\x.txt\nexpect nofile 4:\\Apps\\x.txt\n"),
            0)
      << report;
  // A missing file is reported as missing, not as a file of the wrong size.
  EXPECT_EQ(run("expect file 4:\\none size 1\n"), 1);
  EXPECT_EQ(report, "s.scn:1: expect file 4:\\none size 1: expected file 4:\\none, actual: no such file\n");
}

TEST_P(ScenarioRun, TheCsmListNamesATaskByItsDescriptor) {
  // B is open as well, but its descriptor "!SKIP!" keeps it out, so the list holds just A under
  // its given name and the idle screen.
  EXPECT_EQ(run("app A\napp B\ncsmlist A \"Первый\"\ncsmlist B \"!SKIP!\"\ninstall\nhold ENTER\n"
                "expect items \"Первый\" \"IDLE Screen\"\n"),
            0)
      << report;
}

// Power off leaves no idle task: every command but boot is refused with one
// line (expectations still look), and boot gives a phone that works.
TEST_P(ScenarioRun, APhoneThatIsOffTakesOnlyBoot) {
  Session session(options());
  // The helper does by hand what parse_script() would do for one line, including setting source.
  // It returns whether the command succeeded, and the reason is left in message.
  auto run_line = [&](const std::string& line, std::string* message) {
    Command c;
    std::string error;
    EXPECT_TRUE(split_line(line, &c.words, &error)) << line;
    c.source = line;
    return session.run(c, message);
  };
  std::string message;
  ASSERT_TRUE(run_line("install", &message)) << message;
  ASSERT_TRUE(run_line("shutdown", &message)) << message;
  for (const std::string& line : kEveryForm) {
    Command c;
    std::string error;
    ASSERT_TRUE(split_line(line, &c.words, &error));
    // boot would switch the phone on and spoil the check for the lines after it, and expectations
    // are still answered while it is off.
    if (c.is_expectation() || c.words[0] == "boot") continue;
    EXPECT_FALSE(run_line(line, &message)) << line;
    EXPECT_EQ(message, "the phone is off: boot first") << line;
  }
  EXPECT_TRUE(session.take_faults().empty()) << "refused before the phone saw it";
  // The installed image went with the power, and "expect stack" without names holds for an empty
  // stack. That is also why the install after boot succeeds instead of being a second image over
  // the first.
  EXPECT_TRUE(run_line("expect unloaded", &message)) << message;
  EXPECT_TRUE(run_line("expect stack", &message)) << message;
  ASSERT_TRUE(run_line("boot", &message)) << message;
  EXPECT_TRUE(run_line("install", &message)) << message;
  EXPECT_TRUE(run_line("expect loaded", &message)) << message;
  EXPECT_TRUE(session.take_faults().empty());
}

// Messages are one line each with no control byte, whatever the scenario's
// names and values hold.
TEST_P(ScenarioRun, EveryMessageIsOneLineWithoutControlBytes) {
  // The first two commands succeed. The six after them each fail, and each carries a control byte
  // or a line end in a name or value.
  EXPECT_EQ(run("app A\ninstall\n"
                "close \"B\\x1B[2J\"\n"
                "remove \"4:\\\\a\\nb\"\n"
                "config \"Red\\rmode\" 1\n"
                "expect top \"A\\n\"\n"
                "expect header \"\\x07\"\n"
                "expect items \"\\x9B\"\n"),
            1);
  size_t lines = 0;
  for (char c : report) {
    lines += c == '\n';
    // char may be signed, in which case 0x9B would be negative and would wrongly count as below
    // 0x20.
    unsigned char u = static_cast<unsigned char>(c);
    EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7F || u == 0x9B) << report;
  }
  EXPECT_EQ(lines, 6u) << report;
  // The two halves use different forms: the command is repeated in quotes with its backslash
  // doubled, while the reason shows the path with a single one. The line end appears as \n in
  // both.
  EXPECT_NE(report.find("s.scn:4: remove \"4:\\\\a\\nb\": no file 4:\\a\\nb to remove\n"), std::string::npos) << report;
  EXPECT_NE(report.find("expected A\\n, actual A"), std::string::npos) << report;
}

// The TEST_P bodies run only for the parameters an instantiation supplies, so the fixture has to
// be named here.
KORVI_BOTH_IMAGES(ScenarioRun);

}  // namespace
}  // namespace korvi::tool
