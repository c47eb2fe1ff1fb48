// The command table of the scenario language: every command and every kind
// of `expect` and `fail` is one row (name, usage, argument count, whether it
// is input, its check and its action). Checking a command is a lookup of its
// row; Session::run runs the row's action. docs/scenarios.md describes the
// same rows (tests/scenario_script_test.cpp holds the two together).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "firmware/services.h"
#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "scenario/render.h"
#include "scenario/script.h"

namespace korvi::tool {

// The arguments of a command (the words after its row's name) while they are
// checked; each check fills *error with one line and gives false.
struct CommandCheck {
  // Gives refuse() its usage line. This and args are references, so a CommandCheck lives no longer
  // than the row and the word list that check_command hands it.
  const CommandRow& row;
  // Index 0 is the first word after the whole name: in `expect file PATH size N`, args[0] is PATH
  // and args[2] is N.
  const std::vector<std::string>& args;
  // Written only by refuse(), so a check that succeeds leaves the caller's string as it was.
  std::string* error;

  size_t size() const { return args.size(); }
  const std::string& operator[](size_t i) const { return args[i]; }
  // The result is false on every path, which lets a check be written as `condition ||
  // refuse(why)`: the message is built and stored only when the condition fails.
  bool refuse(const std::string& why) const {
    *error = why;
    return false;
  }
  // Takes the text from the table row, so a form added to the row's usage shows up in refusals
  // without touching the checks.
  bool usage() const { return refuse("usage: " + std::string(row.usage)); }
  // A number of at most `max` (what it feeds can hold no more).
  bool number(size_t i, const char* what, uint32_t max = 0xFFFFFFFFu) const {
    // Left unset because it is read only after parse_number has succeeded; the branch below
    // returns first otherwise.
    uint32_t v;
    if (!parse_number(args[i], &v))
      return refuse(std::string(what) + " must be a number, not " + quoted(args[i]));
    // With max = kMaxInt, 2147483647 passes and 2147483648 is refused, which keeps the later casts
    // to int from turning negative.
    return v <= max || refuse(std::string(what) + " must be at most " + std::to_string(max) + ", not " + args[i]);
  }
  bool key(size_t i) const {
    // A result of 0 from parse_key counts as no key, so a word that parses to key number 0 is
    // refused too.
    return parse_key(args[i]) ||
           refuse("unknown key " + quoted(args[i]) +
                  " (keys: 0-9 ENTER RED GREEN LSK RSK UP DOWN LEFT RIGHT STAR HASH, or a number)");
  }
  bool path(size_t i) const {
    const std::string& p = args[i];
    // The length test must come first: it keeps p[0] to p[2] in range for shorter words. The shape
    // needed is one digit, a colon and a backslash, so `4:\` alone is the shortest path that
    // passes.
    if (p.size() < 3 || p[1] != ':' || p[2] != '\\' || p[0] < '0' || p[0] > '9')
      return refuse(quoted(p) + " is no phone path (like 4:\\ZBin\\etc\\Korvi.bcfg)");
    return true;
  }
  bool text(size_t i) const {
    // The round trip finds what cp1251 cannot hold: such a character becomes '?' on the way there
    // and comes back as '?', which differs from the argument. A literal '?' survives both ways and
    // passes.
    return cp1251_to_utf8(utf8_to_cp1251(args[i])) == args[i] ||
           refuse(quoted(args[i]) + " is not UTF-8 text that cp1251 can hold");
  }
};

namespace {

using Words = std::vector<std::string>;

std::string join(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  // An empty list is spelled out, so that a message such as "expected (none), actual idle" has no
  // blank side.
  return out.empty() ? "(none)" : out;
}

std::string join_quoted(const Words& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + quoted(w);
  return out.empty() ? "(none)" : out;
}

uint32_t number_of(const std::string& word) {
  // The row's check has already accepted the words that reach this point, so the result of
  // parse_number is not tested again; 0 stands if it did not parse.
  uint32_t v = 0;
  parse_number(word, &v);
  return v;
}

// The counterpart of CommandCheck::refuse for actions: it stores the line and gives false, so an
// action can end with `return refuse(...)` or `held || refuse(...)`.
bool refuse(std::string* message, const std::string& why) {
  *message = why;
  return false;
}

// An expectation that did not hold: what it wanted and what the phone shows.
bool differ(std::string* message, const std::string& expected, const std::string& actual) {
  return refuse(message, "expected " + expected + ", actual " + actual);
}

// On null the message is already filled in, with the present stack listed, so a caller just
// returns false. The lookup happens when the command runs, since the stack is not known while a
// script is being checked.
CsmRecord* task_named(Session& s, const std::string& name, std::string* message) {
  CsmRecord* r = s.task_by_name(name);
  if (!r) *message = "no task " + quoted(name) + " in the stack (stack: " + join(stack_names(s.phone())) + ")";
  return r;
}

std::string no_menu(const View& v) { return std::string("no menu in front (") + window_kind_name(v.kind) + " window)"; }

// Takes the view anew on each call, so an expectation judges the phone as it is when its own
// command runs, not as an earlier command saw it.
View front(Session& s) { return view_of(s.phone(), "", false); }

// ---------------------------------------------------------------- set-up

bool check_app(const CommandCheck& a) {
  // The flags let each option appear once, in either order. `app X background marker "T"` passes,
  // while a second `background` falls through to the usage line.
  bool marker = false, background = false;
  for (size_t i = 1; i < a.size(); ++i) {
    // The bound test sends a trailing `marker` with no text after it to the usage line. run_app
    // depends on this, because it takes the following word without testing for one.
    if (a[i] == "marker" && !marker && i + 1 < a.size()) {
      marker = true;
      // The increment consumes the text, so a marker whose text is `background` or `marker` is not
      // mistaken for another option.
      if (!a.text(++i)) return false;
    } else if (a[i] == "background" && !background) {
      background = true;
    } else {
      return a.usage();
    }
  }
  return true;
}

bool run_app(Session& s, const Words& a, std::string* message) {
  std::string marker;
  bool background = false;
  for (size_t i = 1; i < a.size(); ++i) {
    // check_app has ensured that a word follows `marker` and that any remaining word is
    // `background`, hence the plain else below.
    if (a[i] == "marker") marker = utf8_to_cp1251(a[++i]);
    else background = true;
  }
  if (!s.phone().open_app(a[0], marker, background ? Phone::AppWindow::Background : Phone::AppWindow::Main))
    return refuse(message, "the phone could not open " + a[0]);
  return true;
}

bool run_close(Session& s, const Words& a, std::string* message) {
  Phone& p = s.phone();
  CsmRecord* r = task_named(s, a[0], message);
  if (!r) return false;
  // The idle task is refused here, so that a scenario ends it through the shutdown command.
  if (r->id == p.idle_id()) return refuse(message, "the idle task closes only with shutdown");
  // The id is copied out so that the callback captures a plain number and not the record pointer
  // of the task it is about to close.
  uint32_t id = r->id;
  p.top_level([&] { p.close_task(id); });
  return true;
}

// Writes a whole file on the phone's drives, making its folders.
bool store(Phone& p, const std::string& path, const std::string& data, std::string* message) {
  // Needed although `write` has had its path checked: `csmlist` also stores through here, with a
  // path from the session that no check has seen.
  if (p.files().host_path(path).empty()) return refuse(message, quoted(path) + " is no phone path");
  // Everything before the last backslash is the folder: `4:\ZBin\etc\Korvi.bcfg` gives
  // `4:\ZBin\etc`. This has to come before the write, which needs the folder to exist.
  size_t slash = path.rfind('\\');
  if (slash != std::string::npos && slash > 0) p.files().make_dirs(path.substr(0, slash));
  if (!p.files().write_all(path, data)) return refuse(message, "cannot write " + path);
  return true;
}

// The bytes go to the file as the argument holds them, with no cp1251 conversion, unlike the text
// that csmlist adds.
bool run_write(Session& s, const Words& a, std::string* message) { return store(s.phone(), a[0], a[1], message); }

bool run_remove(Session& s, const Words& a, std::string* message) {
  Files& files = s.phone().files();
  // Tested apart from the removal, so that a missing file and a file that could not be removed
  // give different messages.
  if (!files.exists(a[0])) return refuse(message, "no file " + a[0] + " to remove");
  if (!files.remove(a[0])) return refuse(message, "cannot remove " + a[0]);
  return true;
}

bool run_readonly(Session& s, const Words& a, std::string*) {
  s.make_read_only(a[0]);
  return true;
}

// Only the text can be judged ahead of time; whether the task exists is left to run_csmlist, when
// there is a stack to look in.
bool check_csmlist(const CommandCheck& a) { return a.text(1); }

bool run_csmlist(Session& s, const Words& a, std::string* message) {
  Phone& p = s.phone();
  std::string path = s.csm_list_path();
  CsmRecord* r = task_named(s, a[0], message);
  if (!r) return false;
  char key[16];
  // Eight upper-case hex digits and a space: a descriptor at 0xA0001234 gives `A0001234 `. That is
  // 9 characters and the terminator, well within key.
  std::snprintf(key, sizeof key, "%08X ", addr_of(r->desc));
  // The line is appended by reading the whole list and writing it back. A missing file leaves this
  // empty and starts a new list; a file that exists but cannot be read stops the command, so its
  // lines are not overwritten.
  std::string old;
  if (p.files().exists(path) && !p.files().read_all(path, &old)) return refuse(message, "cannot read " + path);
  return store(p, path, old + key + utf8_to_cp1251(a[1]) + "\r\n", message);
}

bool run_boot(Session& s, const Words&, std::string*) {
  s.boot();
  return true;
}

bool run_install(Session& s, const Words&, std::string* message) {
  return s.phone().install(s.options().image) || refuse(message, "the image was not installed");
}

bool run_shutdown(Session& s, const Words&, std::string*) {
  s.phone().shutdown();
  return true;
}

bool check_screen(const CommandCheck& a) {
  int w, h;
  return parse_screen(a[0], &w, &h) || a.refuse(quoted(a[0]) + " is not WxH with both from 64 to 1024");
}

bool run_screen(Session& s, const Words& a, std::string*) {
  int w = 0, h = 0;
  // check_screen has parsed the same word, so both values are set here and within the limits it
  // enforces.
  parse_screen(a[0], &w, &h);
  s.set_screen(w, h);
  return true;
}

struct CallHideWord {
  const char* word;
  Phone::CallHide what;
};
// Both the check and the action walk this table, so a new word needs a row here; the refusal in
// check_callhide and the row's usage spell the words out separately.
const CallHideWord kCallHide[] = {
    {"window", Phone::CallHide::Window}, {"none", Phone::CallHide::None}, {"idle", Phone::CallHide::Idle}};

bool check_callhide(const CommandCheck& a) {
  for (const CallHideWord& c : kCallHide)
    if (a[0] == c.word) return true;
  return a.refuse("callhide takes window, none or idle, not " + quoted(a[0]));
}

bool run_callhide(Session& s, const Words& a, std::string*) {
  // No branch for an unmatched word: check_callhide has already refused those.
  for (const CallHideWord& c : kCallHide)
    if (a[0] == c.word) s.phone().set_callhide(c.what);
  return true;
}

// ---------------------------------------------------------------- faults

// Byte counts of an injected short read or write, and menu positions, are
// signed 32-bit numbers in the phone.
constexpr uint32_t kMaxInt = 0x7FFFFFFF;

bool check_n(const CommandCheck& a) { return a.number(0, "N"); }
// For positions that are compared with a signed int. A plain check_n would let 4294967295 through,
// which would become -1 after the cast.
bool check_index(const CommandCheck& a) { return a.number(0, "N", kMaxInt); }
// Looks at the first argument only, so in `write` the bytes are accepted as they are.
bool check_path(const CommandCheck& a) { return a.path(0); }
// The size test protects the optional N: a.number(1, ...) would read past the arguments if it ran
// with the path alone.
bool check_path_n(const CommandCheck& a) { return a.path(0) && (a.size() == 1 || a.number(1, "N", kMaxInt)); }

bool run_fail_malloc(Session& s, const Words& a, std::string*) {
  // run_fail_nothing passes 0 to this same call to disarm the fault, so `fail malloc 0` does
  // likewise.
  s.phone().fail_malloc_nth(number_of(a[0]));
  return true;
}
bool run_fail_malloc_size(Session& s, const Words& a, std::string*) {
  s.phone().fail_malloc_size(number_of(a[0]));
  return true;
}
bool run_fail_keyhook(Session& s, const Words&, std::string*) {
  s.phone().keypad().refuse_hooks = true;
  return true;
}
bool run_fail_open(Session& s, const Words& a, std::string*) {
  // Faults are recorded per path, and open, read and write faults are separate fields of that
  // record, so several commands can build them up on one file.
  s.phone().files().faults_for(a[0]).open_fails = true;
  return true;
}
// A missing N is 0: nothing is written / read.
int limit_of(const Words& a) { return a.size() == 2 ? static_cast<int>(number_of(a[1])) : 0; }
bool run_fail_write(Session& s, const Words& a, std::string*) {
  // The limit fits an int because check_path_n holds N to kMaxInt; `fail write PATH` without N
  // sets it to 0.
  s.phone().files().faults_for(a[0]).write_limit = limit_of(a);
  return true;
}
bool run_fail_read(Session& s, const Words& a, std::string*) {
  s.phone().files().faults_for(a[0]).read_limit = limit_of(a);
  return true;
}
bool run_fail_read_error(Session& s, const Words& a, std::string*) {
  s.phone().files().faults_for(a[0]).read_error = true;
  return true;
}
bool run_fail_task(Session& s, const Words&, std::string*) {
  s.phone().fail_create_csm = true;
  return true;
}
bool run_fail_menu(Session& s, const Words&, std::string*) {
  s.phone().gui().fail_create_menu = true;
  return true;
}
bool run_fail_window(Session& s, const Words&, std::string*) {
  s.phone().gui().fail_create_gui = true;
  return true;
}
bool run_fail_nothing(Session& s, const Words&, std::string*) {
  // Undoes each fault that the other `fail` commands can set. A new kind of fault has to be
  // cleared here too, or it would stay in force for the rest of the scenario.
  Phone& p = s.phone();
  p.fail_malloc_nth(0);
  p.fail_malloc_size(0);
  p.keypad().refuse_hooks = false;
  // Drops the faults of all paths at once, so the command needs no path argument.
  p.files().clear_faults();
  p.fail_create_csm = false;
  p.gui().fail_create_menu = false;
  p.gui().fail_create_gui = false;
  return true;
}

// ---------------------------------------------------------------- input

bool check_key(const CommandCheck& a) { return a.key(0); }

bool run_press(Session& s, const Words& a, std::string*) {
  s.phone().keypad().press(parse_key(a[0]));
  return true;
}
bool run_hold(Session& s, const Words& a, std::string*) {
  s.phone().keypad().hold(parse_key(a[0]));
  return true;
}
bool run_down(Session& s, const Words& a, std::string*) {
  // Sends a single event, as `long` and `up` do. A scenario that builds a key sequence from these
  // three has to send the matching `up` itself; `press` and `hold` go through the keypad's own
  // calls instead.
  s.phone().keypad().key(parse_key(a[0]), kKeyDown);
  return true;
}
bool run_long(Session& s, const Words& a, std::string*) {
  s.phone().keypad().key(parse_key(a[0]), kKeyLong);
  return true;
}
bool run_up(Session& s, const Words& a, std::string*) {
  s.phone().keypad().key(parse_key(a[0]), kKeyUp);
  return true;
}
bool run_settle(Session& s, const Words&, std::string*) {
  s.phone().settle();
  return true;
}

bool check_type(const CommandCheck& a) { return !a[0].empty() || a.refuse("type needs at least one character"); }

bool run_type(Session& s, const Words& a, std::string* message) {
  // type() fills the message itself when it refuses, and the phone is settled only after text was
  // accepted.
  if (!s.phone().launcher().type(a[0], message)) return false;
  s.phone().settle();
  return true;
}

// ---------------------------------------------------------------- phone

bool run_lock(Session& s, const Words&, std::string*) {
  s.phone().keypad().lock();
  return true;
}
bool run_unlock(Session& s, const Words&, std::string*) {
  s.phone().keypad().unlock();
  return true;
}

// `message TASK CODE ["PATH"]` or `message TASK CODE window ID`.
bool check_message(const CommandCheck& a) {
  // CODE is common to all forms, so it is checked before the number of words decides which form
  // this is.
  if (!a.number(1, "CODE")) return false;
  // Four words must be the window form. usage() gives false, so the ID is not looked at when the
  // third word is something else.
  if (a.size() == 4) return (a[2] == "window" || a.usage()) && a.number(3, "ID");
  // With three words the third is a path whatever it says: `message T 5 window` sends the text
  // "window", not an incomplete window form.
  return a.size() == 2 || a.text(2);
}

bool run_message(Session& s, const Words& a, std::string* message) {
  Phone& p = s.phone();
  CsmRecord* r = task_named(s, a[0], message);
  if (!r) return false;
  // Id and code are taken out as numbers, so the posted step below does not hold on to the record
  // or to this function's arguments.
  uint32_t id = r->id, code = number_of(a[1]);
  bool with_path = a.size() == 3;
  // Stays 0 in the two-word form, which therefore delivers 0 as its last value.
  uint32_t window = a.size() == 4 ? number_of(a[3]) : 0;
  std::string path = with_path ? utf8_to_cp1251(a[2]) : "";
  Phone* phone = &p;
  // Captures copies, because the step runs from the phone's queue and not at this point.
  p.post([phone, id, code, with_path, path, window] {
    // The text is made inside the posted step and freed as soon as deliver_message returns, so its
    // address is good only for the time of the delivery.
    uint32_t text = with_path ? phone->firmware_text(path) : 0;
    phone->deliver_message(id, code, 0, with_path ? text : window);
    if (text) phone->free_firmware(text);
  });
  // Runs the posted step before the command ends, so that the next command sees what the message
  // caused.
  p.settle();
  return true;
}

bool run_config(Session& s, const Words& a, std::string* message) {
  if (!configure_item(s.phone(), a[0], a[1], message)) return false;
  s.phone().settle();
  return true;
}

bool run_edit(Session& s, const Words&, std::string* message) {
  Phone& p = s.phone();
  // Comes before the symbol lookup, which needs an image in memory to refer to.
  if (!p.image_loaded()) return refuse(message, "Korvi is not loaded");
  uint32_t a = p.cpu().symbol("successed_config_filename");
  // A missing symbol gives an empty path, handled like a buffer that is still empty. strnlen stops
  // at 128 characters, so a name without a terminator does not lead the read further into memory.
  std::string path = a ? std::string(at<const char>(a), strnlen(at<const char>(a), 128)) : "";
  if (path.empty()) return refuse(message, "Korvi has loaded no configuration file yet");
  return p.launcher().open_editor(path, message);
}

// ---------------------------------------------------------------- expectations

bool expect_top(Session& s, const Words& a, std::string* message) {
  std::string top = s.phone().task_name(s.phone().queue()->top);
  return top == a[0] || differ(message, a[0], top);
}

bool expect_stack(Session& s, const Words& a, std::string* message) {
  Words actual = stack_names(s.phone());
  // Compares the whole list, so order and length count: naming just the top tasks does not pass,
  // and `expect stack` with no names holds only for an empty stack.
  return actual == a || differ(message, join(a), join(actual));
}

bool expect_header(Session& s, const Words& a, std::string* message) {
  View v = front(s);
  return v.title == a[0] || differ(message, quoted(a[0]), quoted(v.title));
}

bool expect_items(Session& s, const Words& a, std::string* message) {
  View v = front(s);
  // Tested before the items, so a window that is no menu fails even when the expected list is
  // empty.
  if (v.kind != WindowKind::Menu) return differ(message, join_quoted(a), no_menu(v));
  std::string which = items_difference(a, v.items);
  if (which.empty()) return true;
  std::string wanted;
  // A wildcard is shown bare and a text in quotes, so the reader of the message can tell `*` from
  // an item's wording.
  for (const std::string& w : a) wanted += (wanted.empty() ? "" : " ") + (w == "*" ? w : quoted(w));
  return differ(message, wanted.empty() ? "(none)" : wanted, join_quoted(v.items) + " (" + which + ")");
}

bool expect_unknown(Session& s, const Words& a, std::string* message) {
  // Uses the session's lookup directly, not task_named, so that a missing task is reported in the
  // expected/actual form of the other expectations.
  CsmRecord* r = s.task_by_name(a[0]);
  if (!r) return differ(message, "a task " + quoted(a[0]), "none in the stack (" + join(stack_names(s.phone())) + ")");
  char name[32];
  // The same descriptor address that run_csmlist writes as a key: a task at 0xA0001234 is looked
  // for as `Unknown A0001234!`, which is 17 characters and fits in name.
  std::snprintf(name, sizeof name, "Unknown %08X!", addr_of(r->desc));
  View v = front(s);
  if (v.kind != WindowKind::Menu) return differ(message, quoted(name), no_menu(v));
  // The item may stand anywhere in the menu; its position is not judged.
  for (const std::string& item : v.items)
    if (item == name) return true;
  return differ(message, "an item " + quoted(name), join_quoted(v.items));
}

bool expect_selected(Session& s, const Words& a, std::string* message) {
  View v = front(s);
  if (v.kind != WindowKind::Menu) return differ(message, a[0], no_menu(v));
  // check_index has held N to kMaxInt, so the cast keeps its value and a negative selection cannot
  // match.
  return v.selected == static_cast<int>(number_of(a[0])) || differ(message, a[0], std::to_string(v.selected));
}

bool expect_softkeys(Session& s, const Words& a, std::string* message) {
  View v = front(s);
  return (v.left == a[0] && v.right == a[1]) ||
         differ(message, quoted(a[0]) + " " + quoted(a[1]), quoted(v.left) + " " + quoted(v.right));
}

bool expect_screen(Session& s, const Words& a, std::string* message) {
  std::string text = front(s).text();
  // A part of the screen's text is enough here, while the header, soft key and pop-up expectations
  // compare the full text.
  if (text.find(a[0]) != std::string::npos) return true;
  return refuse(message, "expected the screen to show " + quoted(a[0]) + ", it shows " + quoted(text));
}

bool expect_popup(Session& s, const Words& a, std::string* message) {
  const auto& popups = s.phone().popups();
  if (popups.empty()) return differ(message, quoted(a[0]), "no pop-up since boot");
  // Pop-ups are kept in cp1251 and scenarios are UTF-8, so the newest one is converted before the
  // comparison.
  std::string last = cp1251_to_utf8(popups.back());
  return last == a[0] || differ(message, quoted(a[0]), quoted(last));
}

bool expect_popups(Session& s, const Words& a, std::string* message) {
  const auto& popups = s.phone().popups();
  // Collected for the failure message, which then lists the texts of the pop-ups and not just
  // their number.
  Words shown;
  for (const std::string& p : popups) shown.push_back(cp1251_to_utf8(p));
  return popups.size() == number_of(a[0]) || differ(message, a[0], std::to_string(popups.size()) + " " + join_quoted(shown));
}

bool overlay_is(Session& s, bool want, std::string* message) {
  bool drawn = s.overlay_drawn();
  if (drawn == want) return true;
  return refuse(message, std::string("expected ") + (want ? "the dim overlay" : "no dim overlay") +
                             " since the last input command, actual: " + (drawn ? "drawn" : "none drawn"));
}
bool expect_overlay(Session& s, const Words&, std::string* message) { return overlay_is(s, true, message); }
bool expect_no_overlay(Session& s, const Words&, std::string* message) { return overlay_is(s, false, message); }

// `expect file PATH size N` or `expect file PATH "BYTES"`.
bool check_file(const CommandCheck& a) {
  // Three words are accepted only with `size` in the middle. With two words the second is content:
  // `expect file PATH size` asks for a file holding the four bytes "size".
  if (a.size() == 3 && a[1] != "size") return a.usage();
  return a.path(0) && (a.size() == 2 || a.number(2, "the size"));
}

// Reads a whole file of the phone's drives; false when there is none.
bool read_file(Session& s, const std::string& path, std::string* data) {
  return s.phone().files().exists(path) && s.phone().files().read_all(path, data);
}

bool expect_file(Session& s, const Words& a, std::string* message) {
  const std::string& path = a[0];
  std::string data;
  if (!read_file(s, path, &data)) return refuse(message, "expected file " + path + ", actual: no such file");
  if (a.size() == 3) {
    // A missing file was refused above, so `size 0` holds for an existing empty file and not for
    // an absent one.
    if (data.size() == number_of(a[2])) return true;
    return refuse(message, "expected file " + path + " of " + a[2] + " bytes, actual " + std::to_string(data.size()) +
                               " bytes");
  }
  if (data == a[1]) return true;
  return refuse(message, "expected file " + path + " to hold " + quoted(a[1], 80) + ", actual " + quoted(data, 80));
}

bool expect_nofile(Session& s, const Words& a, std::string* message) {
  std::string data;
  if (!read_file(s, a[0], &data)) return true;
  return refuse(message, "expected no file " + a[0] + ", actual: it exists (" + std::to_string(data.size()) + " bytes)");
}

bool loaded_is(Session& s, bool want, std::string* message) {
  Phone& p = s.phone();
  // The message tells apart two ways of not being loaded, freed and never loaded, which helps to
  // see whether the image left or did not arrive.
  if (p.image_loaded() == want) return true;
  return refuse(message, std::string("expected the image ") + (want ? "loaded" : "unloaded") + ", actual " +
                             (p.image_loaded() ? "loaded" : p.image_freed() ? "freed" : "never loaded"));
}
bool expect_loaded(Session& s, const Words&, std::string* message) { return loaded_is(s, true, message); }
bool expect_unloaded(Session& s, const Words&, std::string* message) { return loaded_is(s, false, message); }

bool check_calls(const CommandCheck& a) {
  if (!parse_service(a[0])) {
    char example[16];
    // The example number is computed from the service itself, so the hint stays right if the
    // numbering changes.
    std::snprintf(example, sizeof example, "0x%X", KORVI_SVC(fw_draw_rounded_frame));
    return a.refuse("no service " + quoted(a[0]) + " (a number such as " + example + ", or fw_draw_rounded_frame)");
  }
  return a.number(1, "N");
}

// The call log of a command that made more calls than the session keeps
// cannot answer for all of them: an expectation on it fails and says so.
bool calls_kept(const Session& s, std::string* message) {
  if (!s.calls_not_kept()) return true;
  // The total is the kept calls plus those beyond the limit. Counting just the kept ones could
  // report too few calls, or miss the last one, without saying so.
  return refuse(message, "the last command made " + std::to_string(Session::kKeptCalls + s.calls_not_kept()) +
                             " service calls; only the first " + std::to_string(Session::kKeptCalls) +
                             " are kept, so its calls cannot be judged");
}

bool expect_calls(Session& s, const Words& a, std::string* message) {
  if (!calls_kept(s, message)) return false;
  uint32_t number = parse_service(a[0]), n = number_of(a[1]);
  uint32_t count = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const TraceEntry& e : s.last_calls()) count += e.number == number;
  if (count == n) return true;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", number);
  return refuse(message, std::string("expected ") + a[1] + " calls of " + buf + " " + service_info(number)->name +
                             " during the last command, actual " + std::to_string(count));
}

// `expect call SERVICE ARG...`: one ARG per parameter of the service, a
// number, a text for an 8-bit text parameter, or `*`.
bool check_call(const CommandCheck& a) {
  const ServiceInfo* info = service_info(parse_service(a[0]));
  // A service without a description goes to check_calls, which words the refusal for an unknown
  // name.
  if (!info) return check_calls(a);
  // The parameter names are gathered for the refusal, so a wrong count shows which arguments the
  // service wants and in what order.
  std::string names;
  for (unsigned i = 0; i < info->count; ++i) names += (i ? " " : "") + std::string(info->params[i].name);
  // The row asks for at least one argument, so the subtraction cannot wrap. A service with three
  // parameters needs four words here: its name and one for each parameter.
  if (a.size() - 1 != info->count)
    return a.refuse(std::string(info->name) + " takes " + std::to_string(info->count) + " arguments (" +
                    (names.empty() ? "none" : names) + "), not " + std::to_string(a.size() - 1));
  for (unsigned i = 0; i < info->count; ++i) {
    // Skipped before the type is looked at, so `*` works for texts and numbers alike; the price is
    // that a text of just `*` cannot be asked for.
    if (a[i + 1] == "*") continue;
    if (info->params[i].text ? !a.text(i + 1) : !a.number(i + 1, std::string(info->params[i].name).c_str())) return false;
  }
  return true;
}

bool expect_call(Session& s, const Words& a, std::string* message) {
  if (!calls_kept(s, message)) return false;
  const uint32_t number = parse_service(a[0]);
  const ServiceInfo* info = service_info(number);
  // Built before the search, since both failures below quote it. Each parameter is written as
  // name=value, with texts in quotes and wildcards bare.
  std::string wanted = std::string(info->name) + "(";
  for (unsigned i = 0; i < info->count; ++i) {
    const std::string& w = a[i + 1];
    wanted += (i ? ", " : "") + std::string(info->params[i].name) + "=" +
              (w == "*" || !info->params[i].text ? w : quoted(w));
  }
  wanted += ")";
  std::span<const TraceEntry> calls = s.last_calls();
  // The size serves as "not found", as no index can equal it. The loop overwrites on each match,
  // so the last call wins: in A, B, A a search for A ends at 2, and a search for C leaves 3.
  size_t last = calls.size();
  for (size_t k = 0; k < calls.size(); ++k)
    if (calls[k].number == number) last = k;
  if (last == calls.size()) return differ(message, wanted + " last", "no call of it during the last command");
  const TraceEntry& e = calls[last];
  // Looked up by the same index as the call. The result is tested for null below, since a call may
  // have no recorded texts.
  const auto* texts = s.call_texts(last);
  for (unsigned i = 0; i < info->count; ++i) {
    const std::string& w = a[i + 1];
    if (w == "*") continue;
    // A text that was not recorded, or a call with fewer values than parameters, counts as a
    // difference; the tests run left to right, so nothing is read that is not there.
    bool same = info->params[i].text ? texts && i < texts->size() && (*texts)[i] && *(*texts)[i] == w
                                     : i < e.args.size() && e.args[i] == number_of(w);
    if (!same)
      return differ(message, wanted + " last",
                    trace_line(s.phone(), e) + " (" + std::string(info->params[i].name) + " differs)");
  }
  return true;
}

bool hook_result_is(Session& s, bool swallowed, std::string* message) {
  const std::vector<KeyRecord>& log = s.phone().keypad().log();
  const char* want = swallowed ? "the last key event swallowed" : "the last key event passed on";
  // Without this test, back() below would be called on an empty log.
  if (log.empty()) return differ(message, want, "no key event since boot");
  const KeyRecord& k = log.back();
  // swallowed_by is 0 or more when something took the event and negative when it was passed on, so
  // 0 must not be read as "nobody".
  if ((k.swallowed_by >= 0) == swallowed) return true;
  std::string event = key_name(k.key) + (k.msg == kKeyDown ? " key-down" : k.msg == kKeyUp ? " key-up" : " long press");
  // Marks an event that did not come from a keypad command, since the last record in the log may
  // be one that the program sent to itself.
  if (k.sent) event += " that fw_send_message made";
  return differ(message, want, std::string(k.swallowed_by >= 0 ? "swallowed" : "passed on") + " (" + event + ")");
}
bool expect_passed(Session& s, const Words&, std::string* message) { return hook_result_is(s, false, message); }
bool expect_swallowed(Session& s, const Words&, std::string* message) { return hook_result_is(s, true, message); }

// ---------------------------------------------------------------- the table

constexpr bool kInput = true, kNotInput = false;

// name, usage, least and most arguments, input, check, action.
const CommandRow kCommands[] = {
    // Set-up.
    {"boot", "boot", 0, 0, kNotInput, nullptr, run_boot},
    {"app", "app NAME [marker \"TEXT\"] [background]", 1, 4, kNotInput, check_app, run_app},
    {"close", "close NAME", 1, 1, kNotInput, nullptr, run_close},
    {"write", "write PATH \"BYTES\"", 2, 2, kNotInput, check_path, run_write},
    {"remove", "remove PATH", 1, 1, kNotInput, check_path, run_remove},
    {"readonly", "readonly PATH", 1, 1, kNotInput, check_path, run_readonly},
    {"csmlist", "csmlist NAME \"TEXT\"", 2, 2, kNotInput, check_csmlist, run_csmlist},
    {"install", "install", 0, 0, kNotInput, nullptr, run_install},
    {"shutdown", "shutdown", 0, 0, kNotInput, nullptr, run_shutdown},
    {"screen", "screen WxH", 1, 1, kNotInput, check_screen, run_screen},
    {"fail malloc", "fail malloc N", 1, 1, kNotInput, check_n, run_fail_malloc},
    {"fail malloc-size", "fail malloc-size SIZE", 1, 1, kNotInput, check_n, run_fail_malloc_size},
    {"fail keyhook", "fail keyhook", 0, 0, kNotInput, nullptr, run_fail_keyhook},
    {"fail open", "fail open PATH", 1, 1, kNotInput, check_path, run_fail_open},
    {"fail write", "fail write PATH [N]", 1, 2, kNotInput, check_path_n, run_fail_write},
    {"fail read", "fail read PATH [N]", 1, 2, kNotInput, check_path_n, run_fail_read},
    {"fail read-error", "fail read-error PATH", 1, 1, kNotInput, check_path, run_fail_read_error},
    {"fail task", "fail task", 0, 0, kNotInput, nullptr, run_fail_task},
    {"fail menu", "fail menu", 0, 0, kNotInput, nullptr, run_fail_menu},
    {"fail window", "fail window", 0, 0, kNotInput, nullptr, run_fail_window},
    {"fail nothing", "fail nothing", 0, 0, kNotInput, nullptr, run_fail_nothing},
    // Input.
    {"press", "press KEY", 1, 1, kInput, check_key, run_press},
    {"hold", "hold KEY", 1, 1, kInput, check_key, run_hold},
    {"down", "down KEY", 1, 1, kInput, check_key, run_down},
    {"long", "long KEY", 1, 1, kInput, check_key, run_long},
    {"up", "up KEY", 1, 1, kInput, check_key, run_up},
    {"settle", "settle", 0, 0, kInput, nullptr, run_settle},
    {"type", "type \"TEXT\"", 1, 1, kInput, check_type, run_type},
    // Phone.
    {"lock", "lock", 0, 0, kNotInput, nullptr, run_lock},
    {"unlock", "unlock", 0, 0, kNotInput, nullptr, run_unlock},
    {"message", "message TASK CODE [\"PATH\"] | message TASK CODE window ID", 2, 4, kNotInput, check_message,
     run_message},
    {"callhide", "callhide window | callhide none | callhide idle", 1, 1, kNotInput, check_callhide, run_callhide},
    {"config", "config \"ITEM NAME\" VALUE", 2, 2, kNotInput, nullptr, run_config},
    {"edit", "edit", 0, 0, kNotInput, nullptr, run_edit},
    // Expectations.
    {"expect top", "expect top NAME", 1, 1, kNotInput, nullptr, expect_top},
    {"expect stack", "expect stack NAME...", 0, kManyArgs, kNotInput, nullptr, expect_stack},
    {"expect header", "expect header \"TEXT\"", 1, 1, kNotInput, nullptr, expect_header},
    {"expect items", "expect items \"TEXT\"...", 0, kManyArgs, kNotInput, nullptr, expect_items},
    {"expect unknown", "expect unknown NAME", 1, 1, kNotInput, nullptr, expect_unknown},
    {"expect selected", "expect selected N", 1, 1, kNotInput, check_index, expect_selected},
    {"expect softkeys", "expect softkeys \"LEFT\" \"RIGHT\"", 2, 2, kNotInput, nullptr, expect_softkeys},
    {"expect screen", "expect screen \"TEXT\"", 1, 1, kNotInput, nullptr, expect_screen},
    {"expect popup", "expect popup \"TEXT\"", 1, 1, kNotInput, nullptr, expect_popup},
    {"expect popups", "expect popups N", 1, 1, kNotInput, check_n, expect_popups},
    {"expect overlay", "expect overlay", 0, 0, kNotInput, nullptr, expect_overlay},
    {"expect no overlay", "expect no overlay", 0, 0, kNotInput, nullptr, expect_no_overlay},
    {"expect file", "expect file PATH size N | expect file PATH \"BYTES\"", 2, 3, kNotInput, check_file, expect_file},
    {"expect nofile", "expect nofile PATH", 1, 1, kNotInput, check_path, expect_nofile},
    {"expect loaded", "expect loaded", 0, 0, kNotInput, nullptr, expect_loaded},
    {"expect unloaded", "expect unloaded", 0, 0, kNotInput, nullptr, expect_unloaded},
    {"expect calls", "expect calls SERVICE N", 2, 2, kNotInput, check_calls, expect_calls},
    {"expect call", "expect call SERVICE ARG...", 1, kManyArgs, kNotInput, check_call, expect_call},
    {"expect passed", "expect passed", 0, 0, kNotInput, nullptr, expect_passed},
    {"expect swallowed", "expect swallowed", 0, 0, kNotInput, nullptr, expect_swallowed},
};

// Words whose rows are kinds ("expect top", "fail malloc"), and what a kind
// of each is called in a refusal.
struct Group {
  const char* word;
  const char* kind;
};
// The kinds themselves are read from the command table by their prefix; an entry here adds only
// the noun used in refusals.
const Group kGroups[] = {{"expect", "expectation"}, {"fail", "fault"}};

// How many of `words` the row's name takes (its words all match), else 0.
size_t name_match(const char* name, const Words& words) {
  // Counts the matched words. The name `expect no overlay` gives 3 for the words expect, no,
  // overlay, and 0 for expect, no, because a partly matched name does not count.
  size_t n = 0;
  const char* p = name;
  while (*p) {
    const char* end = std::strchr(p, ' ');
    size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    // Compares whole words, so `fail read` does not match the words fail, read-error. The size
    // test comes first and guards the index.
    if (n >= words.size() || words[n].compare(0, std::string::npos, p, len) != 0) return 0;
    ++n;
    p += len;
    if (*p == ' ') ++p;
  }
  return n;
}

// The kinds of a group, in table order: "top, stack, ..., no overlay, ...".
std::string kinds_of(const std::string& group) {
  std::string out;
  for (const CommandRow& row : kCommands) {
    std::string name = row.name;
    // The space after the group keeps out names that merely begin with the same letters; what
    // follows it is kept whole, so a kind of two words such as `no overlay` stays together.
    if (name.rfind(group + " ", 0) == 0) out += (out.empty() ? "" : ", ") + name.substr(group.size() + 1);
  }
  return out;
}

}  // namespace

// The span refers to the static table, so it stays usable as long as the program runs.
std::span<const CommandRow> command_table() { return kCommands; }

std::vector<size_t> differing_items(const Words& expected, const Words& actual) {
  std::vector<size_t> out;
  // Runs to the longer length, so positions that one side lacks count as differing. Expected A, *,
  // C against actual A, B gives index 2; a lone `*` against no items gives index 0, since a
  // wildcard still needs an item.
  for (size_t i = 0; i < std::max(expected.size(), actual.size()); ++i)
    if (i >= expected.size() || i >= actual.size() || (expected[i] != "*" && expected[i] != actual[i]))
      out.push_back(i);
  return out;
}

const CommandRow* find_command(const Words& words, size_t* name_words) {
  const CommandRow* best = nullptr;
  size_t best_n = 0;
  for (const CommandRow& row : kCommands) {
    size_t n = name_match(row.name, words);
    // The name with the most words wins, so the length of a match decides and not the order of the
    // rows. On equal lengths the earlier row stays.
    if (n > best_n) best = &row, best_n = n;
  }
  // Stays 0 when no row matched. Callers that need just the row, such as is_input, leave the
  // pointer out.
  if (name_words) *name_words = best_n;
  return best;
}

std::string items_difference(const Words& expected, const Words& actual) {
  std::vector<size_t> at = differing_items(expected, actual);
  if (at.empty()) return "";
  // A different count is reported ahead of any single item: 2 items where 3 were expected gives "2
  // items, not 3".
  if (expected.size() != actual.size())
    return std::to_string(actual.size()) + " items, not " + std::to_string(expected.size());
  // Positions count from 0, as in `expect selected`, so "item 1 differs" speaks of the second
  // entry.
  return "item " + std::to_string(at[0]) + " differs";
}

std::vector<std::string> command_words() {
  std::vector<std::string> out;
  for (const CommandRow& row : kCommands) {
    std::string first = std::string(row.name).substr(0, std::string(row.name).find(' '));
    // Repeated first words are dropped, so the many `expect` rows give one entry, and the order is
    // that of the table.
    if (std::find(out.begin(), out.end(), first) == out.end()) out.push_back(first);
  }
  return out;
}

std::string nearest_name(const std::string& word, const std::vector<std::string>& names) {
  // Folds only A to Z, so other bytes, including those of UTF-8 characters, are compared as they
  // stand.
  auto lower = [](std::string t) {
    for (char& c : t)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
  };
  const std::string w = lower(word);
  std::string best;
  // The largest value there is, so the first name always replaces it; with no names the result is
  // an empty string.
  size_t best_rank = static_cast<size_t>(-1);
  for (const std::string& name : names) {
    const std::string n = lower(name);
    size_t rank;
    // An empty word is kept out because it begins every name; it is ranked by edits instead.
    if (!w.empty() && n.rfind(w, 0) == 0) {
      rank = n.size() - w.size();  // begun: ahead of every edit distance below
    } else {
      // Edits between w and n: insertions, deletions, changes, swaps of neighbours.
      std::vector<std::vector<size_t>> d(w.size() + 1, std::vector<size_t>(n.size() + 1));
      // d[i][j] holds the edits between the first i characters of w and the first j of n. Against
      // an empty side that is i deletions or j insertions, which fills the borders.
      for (size_t i = 0; i <= w.size(); ++i) d[i][0] = i;
      for (size_t j = 0; j <= n.size(); ++j) d[0][j] = j;
      for (size_t i = 1; i <= w.size(); ++i)
        for (size_t j = 1; j <= n.size(); ++j) {
          // The cheapest of deleting, inserting, or changing one character; the change costs
          // nothing when both characters are equal.
          d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (w[i - 1] != n[j - 1])});
          // Two neighbours in the wrong order cost one edit instead of two changes: for "hlod" and
          // "hold" at i = 3, j = 3 the o and l cross over, and d[1][1] + 1 gives 1.
          if (i > 1 && j > 1 && w[i - 1] == n[j - 2] && w[i - 2] == n[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      // The offset puts edit distances behind the begun names: "pres" ranks "press" at 1, while
      // "pess" ranks it at 1001.
      rank = 1000 + d[w.size()][n.size()];
    }
    // Strictly smaller, so on a tie the name listed first is kept.
    if (rank < best_rank) best = name, best_rank = rank;
  }
  return best;
}

std::vector<std::string> usage_lines() {
  std::vector<std::string> out;
  for (const CommandRow& row : kCommands) {
    std::string usage = row.usage;
    // Splits a usage at its bars into one line per form: the callhide row gives three lines, and a
    // usage without a bar gives one.
    for (size_t at = 0;;) {
      size_t bar = usage.find(" | ", at);
      out.push_back(usage.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
      if (bar == std::string::npos) break;
      // Steps over the bar and the spaces on both sides of it.
      at = bar + 3;
    }
  }
  return out;
}

bool Command::is_input() const {
  const CommandRow* row = find_command(words);
  // Words that match no row are not input; the refusal itself is left to check_command.
  return row && row->input;
}

bool check_command(const Words& w, std::string* error) {
  if (w.empty()) return refuse(error, "empty command");
  // Filled by find_command and used below to tell the name from the arguments.
  size_t name_words = 0;
  const CommandRow* row = find_command(w, &name_words);
  if (!row) {
    const Group* group = nullptr;
    for (const Group& g : kGroups)
      if (w[0] == g.word) group = &g;
    // The first word belongs to no group, so the suggestion is drawn from the first words of all
    // rows.
    if (!group) return refuse(error, "unknown command " + quoted(w[0]) + " (nearest: " + nearest_name(w[0], command_words()) + ")");
    std::string kinds = kinds_of(group->word);
    if (w.size() == 1) return refuse(error, w[0] + " what? (" + kinds + ")");
    // The first word of a longer kind ("expect no" of "expect no overlay"): its usage.
    std::string usages, start = w[0] + " " + w[1] + " ";
    // `start` ends in a space, so `expect no` finds `expect no overlay` but not `expect nofile`.
    for (const CommandRow& r : kCommands)
      if (std::string(r.name).rfind(start, 0) == 0) usages += (usages.empty() ? "" : " | ") + std::string(r.usage);
    if (!usages.empty()) return refuse(error, "usage: " + usages);
    // The second words of the group's rows ("no" of "expect no overlay").
    std::vector<std::string> names;
    // The suggestion compares single words, so the candidates are cut to their second word; the
    // full kinds are listed in the message beside it.
    for (const CommandRow& r : kCommands) {
      std::string name = r.name;
      if (name.rfind(w[0] + " ", 0) != 0) continue;
      std::string second = name.substr(w[0].size() + 1);
      second = second.substr(0, second.find(' '));
      if (std::find(names.begin(), names.end(), second) == names.end()) names.push_back(second);
    }
    return refuse(error, "unknown " + std::string(group->kind) + " " + quoted(w[1]) + " (" + kinds +
                             "; nearest: " + nearest_name(w[1], names) + ")");
  }
  // Cannot wrap, since each word of the matched name was found in w. `expect file PATH size 5` has
  // 5 words and a name of 2, which leaves 3.
  size_t n = w.size() - name_words;
  if (n < row->min_args || n > row->max_args) {
    // A command of one word that takes nothing says so; every other gives its usage.
    if (row->max_args == 0 && name_words == 1) return refuse(error, w[0] + " takes no arguments");
    return refuse(error, "usage: " + std::string(row->usage));
  }
  // This copy has to stay alive during the check, because CommandCheck keeps a reference to it and
  // not the words themselves.
  std::vector<std::string> args(w.begin() + static_cast<std::ptrdiff_t>(name_words), w.end());
  // The count was tested above, so a check may read every argument up to its row's minimum without
  // asking: check_csmlist goes straight to a[1]. A row without a check accepts any words of the
  // right number.
  return !row->check || row->check(CommandCheck{*row, args, error});
}

}  // namespace korvi::tool
