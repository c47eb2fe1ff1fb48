// The scenario language: words, whole scenarios, and the session that
// carries commands out on a phone (each command's check and action are its
// row in commands.cpp).
#include "scenario/script.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "firmware/services.h"
#include "phone/keypad.h"
#include "phone/watchdog.h"
#include "scenario/render.h"

namespace korvi::tool {

namespace {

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

// Length of the UTF-8 sequence at bytes[i] that a terminal shows as text:
// 0 for a byte to escape (a control byte, DEL, a C1 control, a byte that
// starts no well-formed sequence).
size_t text_sequence(const std::string& bytes, size_t i) {
  auto at = [&](size_t k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u; };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  unsigned c = at(i);
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) && !(c == 0xC2 && at(i + 1) < 0xA0) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// The escaping of every message: the first `limit` bytes, with \r \n \t
// \xNN for what a terminal would not show as text; with `quotes` also \"
// and \\, as inside a quoted scenario string.
std::string escape(const std::string& bytes, size_t limit, bool quotes) {
  std::string out;
  size_t end = std::min(bytes.size(), limit);
  for (size_t i = 0; i < end;) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t n = text_sequence(bytes, i);
    if (n && i + n <= end) {
      if (quotes && (c == '"' || c == '\\')) out += '\\';
      out.append(bytes, i, n);
      i += n;
      continue;
    }
    char buf[8];
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else std::snprintf(buf, sizeof buf, "\\x%02X", c), out += buf;
    ++i;
  }
  return out;
}

// A refused command's or failed expectation's message, made printable.
bool finished(bool ok, std::string* message) {
  if (!ok) *message = escape(*message, std::string::npos, false);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------- words

std::string quoted(const std::string& bytes, size_t limit) {
  std::string out = "\"" + escape(bytes, limit, true) + "\"";
  if (bytes.size() > limit) out += "... (" + std::to_string(bytes.size()) + " bytes)";
  return out;
}

std::string printable(const std::string& text) { return escape(text, std::string::npos, false); }

std::string command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    // Bare when it is text as it stands (printable() leaves it alone) and
    // split_line reads it as one word.
    bool bare = !w.empty() && w[0] != '#' && w.find_first_of(" \"") == std::string::npos && printable(w) == w;
    if (!out.empty()) out += ' ';
    out += bare ? w : quoted(w, std::string::npos);
  }
  return out;
}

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
          *error = "a quote inside the word " + quoted(word) + ": quote the whole argument";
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

bool parse_screen(const std::string& text, int* w, int* h) {
  size_t x = text.find('x');
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != x && (text[i] < '0' || text[i] > '9')) return false;
  if (x > 4 || text.size() - x - 1 > 4) return false;
  int width = std::stoi(text.substr(0, x)), height = std::stoi(text.substr(x + 1));
  if (width < 64 || width > 1024 || height < 64 || height > 1024) return false;
  *w = width;
  *h = height;
  return true;
}

bool parse_script(const std::string& text, std::vector<Command>* out, ScriptError* error) {
  out->clear();
  // A byte-order mark that an editor put in front of UTF-8 text is no part of it.
  size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  int number = 0;
  std::vector<std::string> notes;
  while (at < text.size()) {
    // A line ends at LF, CR or CR LF.
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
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
    bool in_quotes = false;
    for (size_t i = 0; i < c.source.size(); ++i) {
      char ch = c.source[i];
      if (ch == '\\' && in_quotes) ++i;
      else if (ch == '"') in_quotes = !in_quotes;
      else if (ch == '#' && !in_quotes) {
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

void Session::make_read_only(const std::string& path) {
  read_only_.push_back(path);
  phone_->files().make_read_only(path);
}

void Session::boot() {
  phone_.reset();
  PhoneOptions o;
  o.root = options_.root;
  o.kind = options_.kind;
  o.screen_width = options_.screen_width;
  o.screen_height = options_.screen_height;
  phone_ = std::make_unique<Phone>(o);
  for (const std::string& path : read_only_) phone_->files().make_read_only(path);
  Phone* phone = phone_.get();
  phone_->on_trace = [this, phone](const TraceEntry& e) {
    if (options_.trace) options_.trace(trace_line(*phone, e));
    if (phone->trace().size() >= kKeptCalls) phone->tracing = false;
    if (!phone->tracing) {
      ++calls_not_kept_;
      return;
    }
    record_texts(e);
  };
  call_texts_.clear();
  calls_not_kept_ = 0;
  trace_begin_ = trace_end_ = 0;
  popups_before_ = popups_after_ = 0;
  overlay_mark_ = 0;
  ++boots_;
}

void Session::set_screen(int width, int height) {
  options_.screen_width = width;
  options_.screen_height = height;
  phone_->set_screen(width, height);
}

std::vector<std::string> Session::take_faults() {
  std::vector<std::string> f = phone_->faults();
  phone_->clear_faults();
  for (std::string& text : f) text = printable(text);
  return f;
}

void Session::finish() { phone_->shutdown(); }

std::string Session::last_popup() const {
  if (popups_after_ <= popups_before_ || phone_->popups().size() < popups_after_) return "";
  return cp1251_to_utf8(phone_->popups()[popups_after_ - 1]);
}

std::span<const TraceEntry> Session::last_calls() const {
  const std::vector<TraceEntry>& t = phone_->trace();
  size_t end = std::min(trace_end_, t.size()), begin = std::min(trace_begin_, end);
  return std::span<const TraceEntry>(t.data() + begin, end - begin);
}

// The texts of a call as it is made: a text on the image's stack or in a
// block freed later could not be read afterwards.
void Session::record_texts(const TraceEntry& e) {
  std::vector<std::optional<std::string>> texts(e.args.size());
  const ServiceInfo* info = service_info(e.number);
  for (size_t i = 0; info && i < e.args.size() && i < info->count; ++i) {
    if (!info->params[i].text || !e.args[i]) continue;
    GuestRegion r = phone_->guest().region(e.args[i]);
    if (r.kind != GuestRegion::Block && r.kind != GuestRegion::Object && r.kind != GuestRegion::Stack) continue;
    const char* p = at<const char>(e.args[i]);
    size_t n = strnlen(p, std::min<size_t>(r.start + r.size - e.args[i], 4096));
    texts[i] = cp1251_to_utf8(std::string(p, n));
  }
  call_texts_.push_back(std::move(texts));
}

const std::vector<std::optional<std::string>>* Session::call_texts(size_t k) const {
  return call_texts_.size() == last_calls().size() && k < call_texts_.size() ? &call_texts_[k] : nullptr;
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
  if (!check_command(c.words, message)) return finished(false, message);
  size_t name_words = 0;
  const CommandRow* row = find_command(c.words, &name_words);
  std::vector<std::string> args(c.words.begin() + static_cast<std::ptrdiff_t>(name_words), c.words.end());
  // An expectation looks at what the commands before it did and changes nothing.
  if (c.is_expectation()) return finished(row->run(*this, args, message), message);
  // A phone that is off takes nothing but a new boot.
  if (phone_->is_shut_down() && std::string(row->name) != "boot") {
    *message = "the phone is off: boot first";
    return false;
  }
  if (row->input) overlay_mark_ = phone_->overlays.size();
  call_texts_.clear();
  size_t popups = phone_->popups().size();
  // The phone keeps the service calls of this command alone: nothing looks
  // at older ones (the trace, when asked for, went out as they were made),
  // so that a session's memory does not grow with its length. The same for
  // the keypad's record of key events, which no command looks at.
  phone_->trace().clear();
  phone_->tracing = true;
  calls_not_kept_ = 0;
  phone_->keypad().clear_log();
  unsigned boots = boots_;
  bool ok = row->run(*this, args, message);
  if (boots_ != boots) popups = 0;  // a new phone: everything it did is this command's
  trace_begin_ = 0;
  trace_end_ = phone_->trace().size();
  popups_before_ = popups;
  popups_after_ = phone_->popups().size();
  return finished(ok, message);
}

std::vector<std::string> stack_names(Phone& p) {
  std::vector<std::string> out;
  for (CsmRecord* r : p.user_stack()) out.push_back(p.task_name(r));
  return out;
}

// ---------------------------------------------------------------- a whole scenario

int run_scenario(const std::vector<Command>& commands, const std::string& file, const RunOptions& options,
                 std::ostream& err, Listener* listener) {
  Session session(options);
  bool ok = true;
  for (const Command& c : commands) {
    // Every line names the scenario, the line and the command as written,
    // each made printable: a message is one line on the terminal. So does
    // the watchdog's line of a handler that never returns.
    const std::string place = printable(file) + ":" + std::to_string(c.line) + ": " + printable(c.source);
    const std::string where = place + ": ";
    watchdog::Scope watch(0, place.c_str());
    std::string message;
    if (listener && !c.is_expectation()) listener->command_start(c, session);
    bool held = session.run(c, &message);
    if (!held) {
      ok = false;
      err << where << message << "\n";
    }
    if (listener) {
      if (c.is_expectation()) {
        listener->expectation_done(c, session, held, message);
      } else {
        listener->command_done(c, session);
        if (!held) listener->command_failed(c, session, message);
      }
    }
    for (const std::string& f : session.take_faults()) {
      ok = false;
      err << where << "phone fault: " << f << "\n";
      if (listener) listener->fault(&c, f);
    }
  }
  {
    const std::string place = printable(file) + ": after the last command";
    watchdog::Scope watch(0, place.c_str());
    session.finish();
  }
  for (const std::string& f : session.take_faults()) {
    ok = false;
    err << printable(file) << ": after the last command: phone fault: " << f << "\n";
    if (listener) listener->fault(nullptr, f);
  }
  return ok ? 0 : 1;
}

}  // namespace korvi::tool
