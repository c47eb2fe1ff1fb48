// The scenario language: words, commands and their checks, and the session
// that carries them out on a phone.
#include "scenario/script.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

#include "firmware/services.h"
#include "phone/editor.h"
#include "phone/gui.h"
#include "phone/keypad.h"
#include "scenario/render.h"

namespace korvi::tool {

namespace {

const char* const kInputCommands[] = {"press", "hold", "down", "long", "up", "settle"};

struct KeyWord {
  const char* word;
  uint32_t code;
};
const KeyWord kKeyWords[] = {
    {"ENTER", kKeyEnter}, {"RED", kKeyRed},       {"GREEN", kKeyGreen}, {"LSK", kKeyLeftSoft},
    {"RSK", kKeyRightSoft}, {"UP", kKeyNavUp},    {"DOWN", kKeyNavDown}, {"LEFT", kKeyNavLeft},
    {"RIGHT", kKeyNavRight}, {"STAR", kKeyStar},  {"HASH", kKeyHash},
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Shows bytes as a quoted scenario string, for expected / actual.
std::string show_bytes(const std::string& bytes, size_t limit = 80) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    char buf[8];
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02X", c), out += buf;
    else out += static_cast<char>(c);
  }
  out += "\"";
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string quote(const std::string& text) { return show_bytes(text, 1000); }

std::string join_quoted(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + quote(w);
  return out.empty() ? "(none)" : out;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out.empty() ? "(none)" : out;
}

bool is_daemon(const std::string& name) { return name.rfind("daemon:", 0) == 0; }

// The folder part of a firmware path ("4:\a\b.txt" -> "4:\a").
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

bool valid_utf8_cp1251(const std::string& utf8) { return cp1251_to_utf8(utf8_to_cp1251(utf8)) == utf8; }

// ---------------------------------------------------------------- checks

struct Checker {
  const std::vector<std::string>& w;
  std::string* error;

  bool fail(const std::string& why) const {
    *error = why;
    return false;
  }
  std::string usage_of(const char* usage) const { return "usage: " + std::string(usage); }
  bool count(size_t min, size_t max, const char* usage) const {
    size_t n = w.size() - 1;
    if (n < min || n > max) return fail(usage_of(usage));
    return true;
  }
  bool number(size_t i, const char* what) const {
    uint32_t v;
    if (!parse_number(w[i], &v)) return fail(std::string(what) + " must be a number, not " + quote(w[i]));
    return true;
  }
  bool key(size_t i) const {
    if (!parse_key(w[i]))
      return fail("unknown key " + quote(w[i]) +
                  " (keys: 0-9 ENTER RED GREEN LSK RSK UP DOWN LEFT RIGHT STAR HASH, or a number)");
    return true;
  }
  bool path(size_t i) const {
    const std::string& p = w[i];
    if (p.size() < 3 || p[1] != ':' || p[2] != '\\' || p[0] < '0' || p[0] > '9')
      return fail(quote(p) + " is no phone path (like 4:\\ZBin\\etc\\Korvi.bcfg)");
    return true;
  }
  bool text(size_t i) const {
    if (!valid_utf8_cp1251(w[i])) return fail(quote(w[i]) + " is not UTF-8 text that cp1251 can hold");
    return true;
  }
};

bool check_fail(const Checker& c) {
  const auto& w = c.w;
  static const char* kUsage =
      "fail malloc N | fail malloc-size SIZE | fail keyhook | fail open PATH | fail write PATH [N] | "
      "fail read PATH [N] | fail read-error PATH | fail task | fail menu | fail window | fail nothing";
  if (w.size() < 2) return c.fail(c.usage_of(kUsage));
  const std::string& what = w[1];
  if (what == "malloc" || what == "malloc-size") return w.size() == 3 ? c.number(2, "N") : c.fail(c.usage_of(kUsage));
  if (what == "keyhook" || what == "task" || what == "menu" || what == "window" || what == "nothing")
    return w.size() == 2 || c.fail(c.usage_of(kUsage));
  if (what == "open" || what == "read-error") return w.size() == 3 ? c.path(2) : c.fail(c.usage_of(kUsage));
  if (what == "write" || what == "read") {
    if (w.size() != 3 && w.size() != 4) return c.fail(c.usage_of(kUsage));
    return c.path(2) && (w.size() == 3 || c.number(3, "N"));
  }
  return c.fail("unknown fault " + quote(what) + "; " + c.usage_of(kUsage));
}

bool check_expect(const Checker& c) {
  const auto& w = c.w;
  if (w.size() < 2) return c.fail("expect what? (top, stack, header, items, selected, softkeys, screen, popup, "
                                   "popups, overlay, no overlay, file, nofile, loaded, unloaded, calls, unknown)");
  const std::string& what = w[1];
  size_t n = w.size() - 2;
  auto args = [&](size_t min, size_t max, const char* usage) {
    return (n >= min && n <= max) || c.fail(c.usage_of(usage));
  };
  if (what == "top") return args(1, 1, "expect top NAME");
  if (what == "stack") return args(0, 1000, "expect stack NAME...");
  if (what == "header") return args(1, 1, "expect header \"TEXT\"");
  if (what == "items") return args(0, 10000, "expect items \"TEXT\"...");
  if (what == "selected") return args(1, 1, "expect selected N") && c.number(2, "N");
  if (what == "unknown") return args(1, 1, "expect unknown NAME");
  if (what == "softkeys") return args(2, 2, "expect softkeys \"LEFT\" \"RIGHT\"");
  if (what == "screen") return args(1, 1, "expect screen \"TEXT\"");
  if (what == "popup") return args(1, 1, "expect popup \"TEXT\"");
  if (what == "popups") return args(1, 1, "expect popups N") && c.number(2, "N");
  if (what == "overlay" || what == "loaded" || what == "unloaded") return args(0, 0, "expect overlay|loaded|unloaded");
  if (what == "no") return (n == 1 && w[2] == "overlay") || c.fail(c.usage_of("expect no overlay"));
  if (what == "nofile") return args(1, 1, "expect nofile PATH") && c.path(2);
  if (what == "file") {
    if (n == 3 && w[3] == "size") return c.path(2) && c.number(4, "the size");
    if (n == 2) return c.path(2);
    return c.fail(c.usage_of("expect file PATH size N | expect file PATH \"BYTES\""));
  }
  if (what == "calls") {
    if (!args(2, 2, "expect calls SERVICE N")) return false;
    if (!parse_service(w[2])) return c.fail("no service " + quote(w[2]) + " (a number such as 0x150, or fw_draw_rounded_frame)");
    return c.number(3, "N");
  }
  return c.fail("unknown expectation " + quote(what));
}

}  // namespace

bool Command::is_input() const {
  if (words.empty()) return false;
  for (const char* c : kInputCommands)
    if (words[0] == c) return true;
  return false;
}

// ---------------------------------------------------------------- words

bool split_line(const std::string& line, std::vector<std::string>* words, std::string* error) {
  words->clear();
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') break;
    std::string word;
    if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = line[i++];
        if (d == '"') {
          closed = true;
          break;
        }
        if (d != '\\') {
          word += d;
          continue;
        }
        if (i >= n) break;
        char e = line[i++];
        switch (e) {
          case 'r': word += '\r'; break;
          case 'n': word += '\n'; break;
          case 't': word += '\t'; break;
          case '\\': word += '\\'; break;
          case '"': word += '"'; break;
          case 'x': {
            int hi = i < n ? hex_digit(line[i]) : -1;
            int lo = i + 1 < n ? hex_digit(line[i + 1]) : -1;
            if (hi < 0 || lo < 0) {
              *error = "\\x needs two hexadecimal digits";
              return false;
            }
            word += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
          }
          default:
            *error = std::string("unknown escape \\") + e + " (escapes: \\r \\n \\t \\\\ \\\" \\xNN)";
            return false;
        }
      }
      if (!closed) {
        *error = "the quoted string is not closed";
        return false;
      }
      if (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') {
        *error = "a quoted string must be followed by a blank";
        return false;
      }
    } else {
      while (i < n && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        if (line[i] == '"') {
          *error = "a quote inside the word " + quote(word) + ": quote the whole argument";
          return false;
        }
        word += line[i++];
      }
    }
    words->push_back(word);
  }
  return true;
}

bool parse_number(const std::string& word, uint32_t* out) {
  if (word.empty()) return false;
  uint64_t v = 0;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    if (word.size() > 10) return false;
    for (size_t i = 2; i < word.size(); ++i) {
      int d = hex_digit(word[i]);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
    }
  } else {
    if (word.size() > 10) return false;
    for (char c : word) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

uint32_t parse_key(const std::string& word) {
  if (word.size() == 1 && word[0] >= '0' && word[0] <= '9') return kKeyDigit0 + static_cast<uint32_t>(word[0] - '0');
  for (const KeyWord& k : kKeyWords)
    if (word == k.word) return k.code;
  if (uint32_t code = key_by_name(word)) return code;
  uint32_t v;
  if (parse_number(word, &v) && v > 0 && v <= 0xFFFF) return v;
  return 0;
}

uint32_t parse_service(const std::string& word) {
  uint32_t v;
  if (parse_number(word, &v)) return service_info(v) ? v : 0;
#define KORVI_TOOL_SERVICE(number, name, result, params, args, count) \
  if (word == #name) return number;
  KORVI_FW_SERVICES(KORVI_TOOL_SERVICE)
#undef KORVI_TOOL_SERVICE
  return 0;
}

bool check_command(const std::vector<std::string>& w, std::string* error) {
  Checker c{w, error};
  if (w.empty()) return c.fail("empty command");
  const std::string& cmd = w[0];
  if (cmd == "boot" || cmd == "install" || cmd == "shutdown" || cmd == "settle" || cmd == "lock" ||
      cmd == "unlock" || cmd == "edit")
    return w.size() == 1 || c.fail(cmd + " takes no arguments");
  if (cmd == "app") {
    const char* usage = "app NAME [marker \"TEXT\"] [background]";
    if (w.size() < 2) return c.fail(c.usage_of(usage));
    bool marker = false, background = false;
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "marker" && !marker && i + 1 < w.size()) {
        marker = true;
        if (!c.text(++i)) return false;
      } else if (w[i] == "background" && !background) {
        background = true;
      } else {
        return c.fail(c.usage_of(usage));
      }
    }
    return true;
  }
  if (cmd == "close") return c.count(1, 1, "close NAME");
  if (cmd == "write") return c.count(2, 2, "write PATH \"BYTES\"") && c.path(1);
  if (cmd == "remove") return c.count(1, 1, "remove PATH") && c.path(1);
  if (cmd == "csmlist") return c.count(2, 2, "csmlist NAME \"TEXT\"") && c.text(2);
  if (cmd == "fail") return check_fail(c);
  if (cmd == "press" || cmd == "hold" || cmd == "down" || cmd == "long" || cmd == "up")
    return c.count(1, 1, (cmd + " KEY").c_str()) && c.key(1);
  if (cmd == "message")
    return c.count(2, 3, "message TASK CODE [\"PATH\"]") && c.number(2, "CODE") && (w.size() == 3 || c.text(3));
  if (cmd == "config") return c.count(2, 2, "config \"ITEM NAME\" VALUE");
  if (cmd == "expect") return check_expect(c);
  return c.fail("unknown command " + quote(cmd));
}

bool parse_script(const std::string& text, std::vector<Command>* out, ScriptError* error) {
  out->clear();
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::vector<std::string> notes;
  while (std::getline(in, line)) {
    ++number;
    Command c;
    c.line = number;
    std::string why;
    if (!split_line(line, &c.words, &why)) {
      *error = ScriptError{number, why};
      return false;
    }
    if (c.words.empty()) {
      // A comment line becomes a note of the next command; a blank line drops them.
      size_t a = line.find_first_not_of(" \t\r");
      if (a == std::string::npos) {
        notes.clear();
      } else if (line[a] == '#') {
        std::string note = line.substr(a + 1);
        if (!note.empty() && note[0] == ' ') note.erase(0, 1);
        while (!note.empty() && (note.back() == '\r' || note.back() == ' ')) note.pop_back();
        notes.push_back(note);
      }
      continue;
    }
    c.notes = std::move(notes);
    notes.clear();
    if (!check_command(c.words, &why)) {
      *error = ScriptError{number, why};
      return false;
    }
    size_t a = line.find_first_not_of(" \t");
    size_t b = line.find_last_not_of(" \t\r");
    c.source = line.substr(a, b - a + 1);
    // Cut a trailing comment from the echo (outside quotes).
    bool quoted = false;
    for (size_t i = 0; i < c.source.size(); ++i) {
      char ch = c.source[i];
      if (ch == '\\' && quoted) ++i;
      else if (ch == '"') quoted = !quoted;
      else if (ch == '#' && !quoted) {
        c.source = c.source.substr(0, c.source.find_last_not_of(" \t", i - 1) + 1);
        break;
      }
    }
    out->push_back(std::move(c));
  }
  return true;
}

// ---------------------------------------------------------------- the session

Session::Session(RunOptions options) : options_(std::move(options)) { boot(); }

Session::~Session() = default;

void Session::boot() {
  phone_.reset();
  PhoneOptions o;
  o.root = options_.root;
  o.kind = options_.kind;
  o.screen_width = options_.screen_width;
  o.screen_height = options_.screen_height;
  phone_ = std::make_unique<Phone>(o);
  if (options_.trace) {
    Phone* phone = phone_.get();
    phone_->on_trace = [this, phone](const TraceEntry& e) { options_.trace(trace_line(*phone, e)); };
  }
  trace_begin_ = trace_end_ = 0;
  popups_before_ = popups_after_ = 0;
  overlay_mark_ = 0;
}

std::vector<std::string> Session::take_faults() {
  std::vector<std::string> f = phone_->faults();
  phone_->clear_faults();
  return f;
}

void Session::finish() { phone_->shutdown(); }

std::string Session::last_popup() const {
  if (popups_after_ <= popups_before_ || phone_->popups().size() < popups_after_) return "";
  return cp1251_to_utf8(phone_->popups()[popups_after_ - 1]);
}

bool Session::overlay_drawn() const { return phone_->overlays.size() > overlay_mark_; }

CsmRecord* Session::task_by_name(const std::string& name) const {
  std::vector<CsmRecord*> stack = phone_->stack();
  for (auto it = stack.rbegin(); it != stack.rend(); ++it)
    if (phone_->task_name(*it) == name) return *it;
  return nullptr;
}

// The CSM list file Korvi reads: the configured one while Korvi is loaded,
// else the one in the configuration file, else the default.
std::string Session::csm_list_path() const {
  const uint32_t kListField = 44, kListSize = 128;
  if (phone_->image_loaded())
    if (uint32_t a = phone_->cpu().symbol("csmlist_fname")) return std::string(at<const char>(a), strnlen(at<const char>(a), kListSize));
  std::string data;
  for (const char* cfg : {"4:\\ZBin\\etc\\Korvi.bcfg", "0:\\ZBin\\etc\\Korvi.bcfg"})
    if (phone_->files().read_all(cfg, &data) && data.size() >= 2772)
      return std::string(data.data() + kListField, strnlen(data.data() + kListField, kListSize));
  return "4:\\ZBin\\etc\\CSMlist.txt";
}

bool Session::run(const Command& c, std::string* message) {
  if (c.is_expectation()) return run_expectation(c, message);
  if (c.is_input()) overlay_mark_ = phone_->overlays.size();
  size_t popups = phone_->popups().size();
  size_t trace = phone_->trace().size();
  bool ok = run_action(c, message);
  if (c.words[0] == "boot") popups = trace = 0;
  trace_begin_ = trace;
  trace_end_ = phone_->trace().size();
  popups_before_ = popups;
  popups_after_ = phone_->popups().size();
  return ok;
}

bool Session::run_fail(const std::vector<std::string>& w, std::string* message) {
  Phone& p = *phone_;
  const std::string& what = w[1];
  uint32_t n = 0;
  if (w.size() == 4 || what == "malloc" || what == "malloc-size") parse_number(w.back(), &n);
  if (what == "malloc") {
    p.fail_malloc_nth(n);
  } else if (what == "malloc-size") {
    p.fail_malloc_size(n);
  } else if (what == "keyhook") {
    p.keypad().refuse_hooks = true;
  } else if (what == "open") {
    p.files().faults_for(w[2]).open_fails = true;
  } else if (what == "write") {
    p.files().faults_for(w[2]).write_limit = static_cast<int>(n);
  } else if (what == "read") {
    p.files().faults_for(w[2]).read_limit = static_cast<int>(n);
  } else if (what == "read-error") {
    p.files().faults_for(w[2]).read_error = true;
  } else if (what == "task") {
    p.fail_create_csm = true;
  } else if (what == "menu") {
    p.gui().fail_create_menu = true;
  } else if (what == "window") {
    p.gui().fail_create_gui = true;
  } else if (what == "nothing") {
    p.fail_malloc_nth(0);
    p.fail_malloc_size(0);
    p.keypad().refuse_hooks = false;
    p.files().clear_faults();
    p.fail_create_csm = false;
    p.gui().fail_create_menu = false;
    p.gui().fail_create_gui = false;
  } else {
    *message = "unknown fault " + what;
    return false;
  }
  return true;
}

bool Session::run_action(const Command& c, std::string* message) {
  const std::vector<std::string>& w = c.words;
  const std::string& cmd = w[0];
  Phone& p = *phone_;
  Keypad& keys = p.keypad();
  if (cmd == "boot") {
    boot();
    return true;
  }
  if (cmd == "app") {
    std::string marker;
    bool background = false;
    for (size_t i = 2; i < w.size(); ++i) {
      if (w[i] == "marker") marker = utf8_to_cp1251(w[++i]);
      else background = true;
    }
    if (!p.open_app(w[1], marker, background ? Phone::AppWindow::Background : Phone::AppWindow::Main)) {
      *message = "the phone could not open " + w[1];
      return false;
    }
    return true;
  }
  if (cmd == "close") {
    CsmRecord* r = task_by_name(w[1]);
    if (!r) {
      *message = "no task " + quote(w[1]) + " in the stack (stack: " + join(stack_names(p)) + ")";
      return false;
    }
    if (r->id == p.idle_id()) {
      *message = "the idle task closes only with shutdown";
      return false;
    }
    uint32_t id = r->id;
    p.top_level([&] { p.close_task(id); });
    return true;
  }
  if (cmd == "write" || cmd == "csmlist") {
    std::string path = cmd == "write" ? w[1] : csm_list_path();
    std::string data = w[2];
    if (cmd == "csmlist") {
      CsmRecord* r = task_by_name(w[1]);
      if (!r) {
        *message = "no task " + quote(w[1]) + " in the stack (stack: " + join(stack_names(p)) + ")";
        return false;
      }
      char key[16];
      std::snprintf(key, sizeof key, "%08X ", addr_of(r->desc));
      std::string old;
      if (p.files().exists(path) && !p.files().read_all(path, &old)) {
        *message = "cannot read " + path;
        return false;
      }
      data = old + key + utf8_to_cp1251(w[2]) + "\r\n";
    }
    if (p.files().host_path(path).empty()) {
      *message = quote(path) + " is no phone path";
      return false;
    }
    if (!parent_of(path).empty()) p.files().make_dirs(parent_of(path));
    if (!p.files().write_all(path, data)) {
      *message = "cannot write " + path;
      return false;
    }
    return true;
  }
  if (cmd == "remove") {
    if (!p.files().exists(w[1])) {
      *message = "no file " + w[1] + " to remove";
      return false;
    }
    if (!p.files().remove(w[1])) {
      *message = "cannot remove " + w[1];
      return false;
    }
    return true;
  }
  if (cmd == "install") {
    if (!p.install(options_.image)) {
      *message = "the image was not installed";
      return false;
    }
    return true;
  }
  if (cmd == "shutdown") {
    p.shutdown();
    return true;
  }
  if (cmd == "fail") return run_fail(w, message);
  if (cmd == "press" || cmd == "hold" || cmd == "down" || cmd == "long" || cmd == "up") {
    uint32_t key = parse_key(w[1]);
    if (cmd == "press") keys.press(key);
    if (cmd == "hold") keys.hold(key);
    if (cmd == "down") keys.key(key, kKeyDown);
    if (cmd == "long") keys.key(key, kKeyLong);
    if (cmd == "up") keys.key(key, kKeyUp);
    return true;
  }
  if (cmd == "settle") {
    p.settle();
    return true;
  }
  if (cmd == "lock" || cmd == "unlock") {
    cmd == "lock" ? keys.lock() : keys.unlock();
    return true;
  }
  if (cmd == "message") {
    CsmRecord* r = task_by_name(w[1]);
    if (!r) {
      *message = "no task " + quote(w[1]) + " in the stack (stack: " + join(stack_names(p)) + ")";
      return false;
    }
    uint32_t code = 0;
    parse_number(w[2], &code);
    uint32_t id = r->id;
    bool with_path = w.size() == 4;
    std::string path = with_path ? utf8_to_cp1251(w[3]) : "";
    Phone* phone = &p;
    p.post([phone, id, code, with_path, path] {
      uint32_t text = with_path ? phone->firmware_text(path) : 0;
      phone->deliver_message(id, code, 0, text);
      if (text) phone->free_firmware(text);
    });
    p.settle();
    return true;
  }
  if (cmd == "config") {
    if (!configure_item(p, w[1], w[2], message)) return false;
    p.settle();
    return true;
  }
  if (cmd == "edit") {
    if (!p.image_loaded()) {
      *message = "Korvi is not loaded";
      return false;
    }
    uint32_t a = p.cpu().symbol("successed_config_filename");
    std::string path = a ? std::string(at<const char>(a), strnlen(at<const char>(a), 128)) : "";
    if (path.empty()) {
      *message = "Korvi has loaded no configuration file yet";
      return false;
    }
    if (!p.launcher().open_editor(path, message)) return false;
    return true;
  }
  *message = "unknown command " + cmd;
  return false;
}

std::vector<std::string> stack_names(Phone& p) {
  std::vector<std::string> out;
  for (CsmRecord* r : p.stack()) {
    std::string n = p.task_name(r);
    if (!is_daemon(n)) out.push_back(n);
  }
  return out;
}

bool Session::run_expectation(const Command& c, std::string* message) {
  const std::vector<std::string>& w = c.words;
  const std::string& what = w[1];
  Phone& p = *phone_;
  View v = view_of(p, "", false);
  auto differ = [&](const std::string& expected, const std::string& actual) {
    *message = "expected " + expected + ", actual " + actual;
    return false;
  };
  if (what == "top") {
    std::string top = p.task_name(p.queue()->top);
    return top == w[2] || differ(w[2], top);
  }
  if (what == "stack") {
    std::vector<std::string> expected(w.begin() + 2, w.end());
    std::vector<std::string> actual = stack_names(p);
    return actual == expected || differ(join(expected), join(actual));
  }
  if (what == "header") return v.title == w[2] || differ(quote(w[2]), quote(v.title));
  if (what == "items") {
    std::vector<std::string> expected(w.begin() + 2, w.end());
    if (v.kind != WindowKind::Menu) return differ(join_quoted(expected), std::string("no menu in front (") + window_kind_name(v.kind) + " window)");
    bool same = v.items.size() == expected.size();
    for (size_t i = 0; same && i < expected.size(); ++i) same = expected[i] == "*" || expected[i] == v.items[i];
    return same || differ(join_quoted(expected), join_quoted(v.items));
  }
  if (what == "unknown") {
    CsmRecord* r = task_by_name(w[2]);
    if (!r) return differ("a task " + quote(w[2]), "none in the stack (" + join(stack_names(p)) + ")");
    char name[32];
    std::snprintf(name, sizeof name, "Unknown %08X!", addr_of(r->desc));
    if (v.kind != WindowKind::Menu) return differ(quote(name), std::string("no menu in front (") + window_kind_name(v.kind) + " window)");
    for (const std::string& item : v.items)
      if (item == name) return true;
    return differ("an item " + quote(name), join_quoted(v.items));
  }
  if (what == "selected") {
    uint32_t n = 0;
    parse_number(w[2], &n);
    if (v.kind != WindowKind::Menu) return differ(w[2], std::string("no menu in front (") + window_kind_name(v.kind) + " window)");
    return v.selected == static_cast<int>(n) || differ(w[2], std::to_string(v.selected));
  }
  if (what == "softkeys") {
    bool same = v.left == w[2] && v.right == w[3];
    return same || differ(quote(w[2]) + " " + quote(w[3]), quote(v.left) + " " + quote(v.right));
  }
  if (what == "screen") {
    std::string text = v.text();
    if (text.find(w[2]) != std::string::npos) return true;
    *message = "expected the screen to show " + quote(w[2]) + ", it shows " + quote(text);
    return false;
  }
  if (what == "popup") {
    if (p.popups().empty()) return differ(quote(w[2]), "no pop-up since boot");
    std::string last = cp1251_to_utf8(p.popups().back());
    return last == w[2] || differ(quote(w[2]), quote(last));
  }
  if (what == "popups") {
    uint32_t n = 0;
    parse_number(w[2], &n);
    std::vector<std::string> shown;
    for (const std::string& s : p.popups()) shown.push_back(cp1251_to_utf8(s));
    return p.popups().size() == n || differ(w[2], std::to_string(p.popups().size()) + " " + join_quoted(shown));
  }
  if (what == "overlay" || what == "no") {
    bool want = what == "overlay";
    bool drawn = overlay_drawn();
    if (drawn == want) return true;
    *message = std::string("expected ") + (want ? "the dim overlay" : "no dim overlay") +
               " since the last input command, actual: " + (drawn ? "drawn" : "none drawn");
    return false;
  }
  if (what == "file" || what == "nofile") {
    const std::string& path = w[2];
    std::string data;
    bool exists = p.files().exists(path) && p.files().read_all(path, &data);
    if (what == "nofile") {
      if (!exists) return true;
      *message = "expected no file " + path + ", actual: it exists (" + std::to_string(data.size()) + " bytes)";
      return false;
    }
    if (!exists) {
      *message = "expected file " + path + ", actual: no such file";
      return false;
    }
    if (w.size() == 5) {
      uint32_t n = 0;
      parse_number(w[4], &n);
      if (data.size() == n) return true;
      *message = "expected file " + path + " of " + w[4] + " bytes, actual " + std::to_string(data.size()) + " bytes";
      return false;
    }
    if (data == w[3]) return true;
    *message = "expected file " + path + " to hold " + show_bytes(w[3]) + ", actual " + show_bytes(data);
    return false;
  }
  if (what == "loaded" || what == "unloaded") {
    bool want = what == "loaded";
    if (p.image_loaded() == want) return true;
    *message = std::string("expected the image ") + (want ? "loaded" : "unloaded") + ", actual " +
               (p.image_loaded() ? "loaded" : p.image_freed() ? "freed" : "never loaded");
    return false;
  }
  if (what == "calls") {
    uint32_t number = parse_service(w[2]), n = 0;
    parse_number(w[3], &n);
    uint32_t count = 0;
    for (size_t i = trace_begin_; i < trace_end_ && i < p.trace().size(); ++i) count += p.trace()[i].number == number;
    if (count == n) return true;
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%X", number);
    *message = std::string("expected ") + w[3] + " calls of " + buf + " " + service_info(number)->name +
               " during the last command, actual " + std::to_string(count);
    return false;
  }
  *message = "unknown expectation " + what;
  return false;
}

// ---------------------------------------------------------------- a whole scenario

int run_scenario(const std::vector<Command>& commands, const std::string& file, const RunOptions& options,
                 std::ostream& err, Listener* listener) {
  Session session(options);
  bool ok = true;
  for (const Command& c : commands) {
    std::string message;
    if (listener && !c.is_expectation()) listener->command_start(c, session);
    bool held = session.run(c, &message);
    if (!held) {
      ok = false;
      err << file << ":" << c.line << ": " << c.source << ": " << message << "\n";
    }
    if (listener) {
      if (c.is_expectation())
        listener->expectation_done(c, session, held, message);
      else
        listener->command_done(c, session);
    }
    for (const std::string& f : session.take_faults()) {
      ok = false;
      err << file << ":" << c.line << ": " << c.source << ": phone fault: " << f << "\n";
      if (listener) listener->fault(&c, f);
    }
  }
  session.finish();
  for (const std::string& f : session.take_faults()) {
    ok = false;
    err << file << ": after the last command: phone fault: " << f << "\n";
    if (listener) listener->fault(nullptr, f);
  }
  return ok ? 0 : 1;
}

}  // namespace korvi::tool
