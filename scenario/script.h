// The scenario language of korvi-phone: parsing (one command a line), the
// command table, and a session that runs commands against a simulated phone
// with Korvi.
//
// A scenario is checked whole before anything runs, so a bad line is
// reported (FILE:LINE: why) without a phone being booted. The language is
// described in docs/scenarios.md; a test holds that description and the
// command table to the same usage lines.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phone/phone.h"

namespace korvi::tool {

struct Command {
  int line = 0;
  std::string source;              // the command as written, comment and blanks cut
  std::vector<std::string> words;  // the words, quotes and escapes resolved
  std::vector<std::string> notes;  // the comment lines right above it, '#' cut
  bool is_expectation() const { return !words.empty() && words[0] == "expect"; }
  // Input commands start a new period for `expect overlay` (their row says so).
  bool is_input() const;
};

class Session;
struct CommandCheck;  // the arguments of a command being checked, and ways to refuse them

// One row of the command table: a command, or one kind of `expect` or
// `fail`. Checking and running a command look its row up; nothing else
// knows the commands. A new command is a new row (with its line in
// docs/scenarios.md).
struct CommandRow {
  const char* name;   // the words that select the row: "press", "expect top", "expect no overlay"
  const char* usage;  // how it is written, for messages and help; alternatives apart by " | "
  size_t min_args, max_args;  // how many words follow the name
  bool input;                 // an input command (see Command::is_input)
  // Checks the arguments beyond their count; null when the count is all.
  bool (*check)(const CommandCheck& args);
  // Carries the command out on the session's phone. False, with *message,
  // when it could not be done or (an expectation) did not hold: expected
  // and actual.
  bool (*run)(Session& session, const std::vector<std::string>& args, std::string* message);
};
constexpr size_t kManyArgs = static_cast<size_t>(-1);

// Every row, in the order of docs/scenarios.md.
std::span<const CommandRow> command_table();
// The row of these words (the longest name that starts them), null when
// none; *name_words, when given, is the number of words of its name.
const CommandRow* find_command(const std::vector<std::string>& words, size_t* name_words = nullptr);
// Every usage line of the table, in its order, alternatives apart: what a
// `help` lists and what docs/scenarios.md describes.
std::vector<std::string> usage_lines();
// The words a command can start with (the first word of every row's name),
// each once, in table order.
std::vector<std::string> command_words();
// Of `names`, the one nearest to `word` (letter case aside): a name that
// `word` begins, else the one fewest edits away (a swap of two neighbours
// is one edit), the earlier on a tie; "" when there are no names.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names);

struct ScriptError {
  int line = 0;
  std::string message;
};

// Splits one line into words: bare words (taken literally, backslashes
// included) and double-quoted strings with the escapes \r \n \t \\ \" \xNN.
// A '#' outside quotes starts a comment. False, with *error, on an unclosed
// quote or a bad escape.
bool split_line(const std::string& line, std::vector<std::string>* words, std::string* error);

// Checks a command's words (name and arguments) against its row without
// running it; the usage line in a refusal is the row's.
bool check_command(const std::vector<std::string>& words, std::string* error);

// Parses and checks a whole scenario; on the first bad line fills *error.
bool parse_script(const std::string& text, std::vector<Command>* out, ScriptError* error);

// The positions at which menu items differ from the expected ones (`*`
// matches any item; items past the shorter list differ), first to last.
std::vector<size_t> differing_items(const std::vector<std::string>& expected, const std::vector<std::string>& actual);
// How they differ in a few words ("item 3 differs", "5 items, not 6"); "" when they do not.
std::string items_difference(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

// A key word: 0-9, ENTER, RED, GREEN, LSK, RSK, UP, DOWN, LEFT, RIGHT, STAR,
// HASH, or a number (decimal or 0x hex). 0 when it is none.
uint32_t parse_key(const std::string& word);
// A decimal or 0x-hexadecimal number of at most 32 bits.
bool parse_number(const std::string& word, uint32_t* out);
// A service by number or by operation name; 0 when it names none.
uint32_t parse_service(const std::string& word);
// A screen size "WxH", both from 64 to 1024 pixels.
bool parse_screen(const std::string& word, int* width, int* height);
// The tasks above the daemons, bottom to top, as the phone names them.
std::vector<std::string> stack_names(Phone& phone);
// Bytes as a quoted scenario string (escapes for quotes, backslashes and
// every byte printable() escapes), cut after `limit` bytes with the size said.
std::string quoted(const std::string& bytes, size_t limit = 1000);
// Text safe to print on one line of a terminal: control bytes, DEL, the C1
// controls and bytes that are no UTF-8 become \r \n \t \xNN; the rest is
// as it was. Every message of korvi-phone passes through it (or quoted()).
std::string printable(const std::string& text);
// Words as one scenario line that split_line reads back as the same words:
// a word stays bare where split_line takes it as it stands (not empty, no
// '#' in front, no blank or quote, nothing printable() would escape), else
// it is quoted whole.
std::string command_line(const std::vector<std::string>& words);

struct RunOptions {
  std::string root;  // drive N: is root/N
  ImageKind kind = ImageKind::Host;
  std::string image;  // the image `install` loads
  int screen_width = 132;
  int screen_height = 176;
  // When set, every service call of the image as a trace line.
  std::function<void(const std::string&)> trace;
};

// What a front end hears while a scenario runs.
class Listener {
 public:
  virtual ~Listener() = default;
  // A command that is not an expectation is about to run.
  virtual void command_start(const Command&, Session&) {}
  // A command that is not an expectation has run (also when it failed).
  virtual void command_done(const Command&, Session&) {}
  // A command that is not an expectation could not be carried out (right
  // after its command_done); `why` says what stopped it.
  virtual void command_failed(const Command&, Session&, const std::string& /*why*/) {}
  // An expectation was checked; `detail` says what differed when it failed.
  virtual void expectation_done(const Command&, Session&, bool /*held*/, const std::string& /*detail*/) {}
  // A phone fault reported during a command (or at the end, line 0).
  virtual void fault(const Command*, const std::string& /*text*/) {}
};

// A phone with the scenario's state around it: what the last command did
// (service calls, pop-ups, the overlay since the last input command).
class Session {
 public:
  explicit Session(RunOptions options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Phone& phone() { return *phone_; }
  const RunOptions& options() const { return options_; }

  // Checks and runs one command. False when it does not check, an
  // expectation did not hold or the command could not be carried out;
  // *message then says why (for an expectation: expected and actual).
  bool run(const Command& command, std::string* message);
  // Phone faults reported since the last call.
  std::vector<std::string> take_faults();
  // Powers the phone off (if it is not off already) and reports leaks as faults.
  void finish();

  // For front ends: the pop-up shown by the last command ("" when none),
  // whether the dim overlay was drawn since the last input command, and the
  // service calls of the last command that was not an expectation (the
  // phone keeps no older ones; trace_begin() and trace_end() are their
  // indices in phone().trace()).
  std::string last_popup() const;
  bool overlay_drawn() const;
  size_t trace_begin() const { return trace_begin_; }
  size_t trace_end() const { return trace_end_; }
  // The service calls of the last command that was not an expectation, in
  // order: what `expect calls` and `expect call` look at. The session keeps
  // at most the first kKeptCalls of a command's calls (a broken image can
  // make millions in one command) and counts the rest.
  static constexpr size_t kKeptCalls = 100000;
  std::span<const TraceEntry> last_calls() const;
  uint64_t calls_not_kept() const { return calls_not_kept_; }
  // The 8-bit texts that call k of last_calls() was handed, read when it
  // was made, one per parameter (none for a parameter that is no text, a
  // null pointer or one the phone could not read); null when unknown.
  const std::vector<std::optional<std::string>>* call_texts(size_t k) const;

  // For the commands: a fresh phone (the drives stay), the topmost task of
  // that name (null when none), and the CSM list file Korvi reads.
  void boot();
  // The screen of this phone and of every phone booted later in the run.
  void set_screen(int width, int height);
  CsmRecord* task_by_name(const std::string& name) const;
  std::string csm_list_path() const;
  // Makes a file read-only on this phone and on every phone booted after.
  void make_read_only(const std::string& path);

 private:
  RunOptions options_;
  std::unique_ptr<Phone> phone_;
  unsigned boots_ = 0;  // phones booted so far
  std::vector<std::string> read_only_;  // files made read-only, as on the card
  size_t trace_begin_ = 0, trace_end_ = 0;
  size_t popups_before_ = 0, popups_after_ = 0;
  size_t overlay_mark_ = 0;
  std::vector<std::vector<std::optional<std::string>>> call_texts_;  // per call of the last command
  uint64_t calls_not_kept_ = 0;  // calls of the last command past kKeptCalls
  void record_texts(const TraceEntry& call);
};

// Runs a parsed scenario: every failure and fault is written to `err` as
// "FILE:LINE: ...". At the end the phone is powered off and checked for
// leaks. Returns 0 when everything held and the phone reported no fault,
// else 1.
int run_scenario(const std::vector<Command>& commands, const std::string& file, const RunOptions& options,
                 std::ostream& err, Listener* listener = nullptr);

// The built-in demo: a phone with a handful of applications, Korvi installed,
// then a short tour of what it does; demo_setup() is its set-up alone (the
// interactive mode starts from it).
const std::string& demo_script();
const std::string& demo_setup();

}  // namespace korvi::tool
