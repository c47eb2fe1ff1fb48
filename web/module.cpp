// The WebAssembly module's entry points: the simulated phone with the web
// image, for the page (one live phone, driven command by command, and
// scenarios step by step) and for the tests under Node.js (whole scenarios,
// as `korvi-phone --script` runs them). Every entry returns JSON, valid
// until the next call.
#include <emscripten/emscripten.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "phone/editor.h"
#include "phone/keypad.h"
#include "phone/phone.h"
#include "phone/wstring.h"
#include "scenario/render.h"
#include "scenario/script.h"

extern "C" char __start_korvi_image[], __stop_korvi_image[];

namespace {

using korvi::tool::Command;
using korvi::tool::Session;

// ---------------------------------------------------------------- JSON

std::string json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json(bool value) { return value ? "true" : "false"; }
std::string json(const char* text) { return json(std::string(text)); }
std::string json(int value) { return std::to_string(value); }
std::string json(unsigned value) { return std::to_string(value); }

std::string json(const std::vector<std::string>& list) {
  std::string out = "[";
  for (const std::string& s : list) out += (out.size() > 1 ? "," : "") + json(s);
  return out + "]";
}

// {"a":1,"b":"x"} from name and already-encoded value pairs.
class Object {
 public:
  template <class T>
  Object& add(const char* name, const T& value) {
    return raw(name, json(value));
  }
  Object& raw(const char* name, const std::string& encoded) {
    text_ += (text_.size() > 1 ? "," : "") + json(name) + ":" + encoded;
    return *this;
  }
  std::string str() const { return text_ + "}"; }

 private:
  std::string text_ = "{";
};

const char* returned(const std::string& text) {
  static std::string out;
  out = text;
  return out.c_str();
}

// ---------------------------------------------------------------- the phone

// A fresh folder in the module's file system for the drives, removed with
// the session.
class Drives {
 public:
  Drives() : path_(korvi::make_temp_dir("korvi-web")) {}
  ~Drives() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Live {
  Drives drives;
  std::unique_ptr<Session> session;
  std::vector<Command> script;  // a scenario played step by step
  std::string script_name;
  size_t next = 0;
  bool finished = false;  // powered off and checked for leaks
};
std::unique_ptr<Live> g_live;

korvi::tool::RunOptions options(const std::string& root) {
  korvi::tool::RunOptions o;
  o.root = root;
  o.kind = korvi::ImageKind::Web;
  o.image = korvi::kWebImageName;
  return o;
}

void new_live() {
  g_live.reset();
  g_live = std::make_unique<Live>();
  g_live->session = std::make_unique<Session>(options(g_live->drives.path()));
}

std::string editor_json(korvi::Phone& phone) {
  korvi::Launcher& launcher = phone.launcher();
  korvi::ConfigEditor* editor = launcher.editor();
  if (!editor) return "null";
  std::string items = "[";
  for (const korvi::ConfigItem& item : editor->items()) {
    Object o;
    o.add("name", item.name)
        .add("type", item.is_choice() ? "choice" : item.type == korvi::kItemPath ? "path" : "text")
        .add("value", item.is_choice() ? std::to_string(item.choice) : item.text)
        .add("shown", item.value())
        .add("labels", item.labels)
        .add("max", static_cast<unsigned>(item.max));
    items += (items.size() > 1 ? "," : "") + o.str();
  }
  return Object()
      .add("path", korvi::cp1251_to_utf8(editor->path()))
      .add("selected", launcher.selected())
      .add("modified", editor->modified())
      .raw("items", items + "]")
      .str();
}

// What the page shows: the screen (the storyboard's picture of it), the
// view behind it, the task stack with its marks, and the phone's state.
std::string state_json(Session& session) {
  korvi::Phone& phone = session.phone();
  Object o;
  bool off = phone.is_shut_down();
  korvi::tool::View view = korvi::tool::view_of(phone, session.last_popup(), session.overlay_drawn());
  std::vector<korvi::tool::StackRow> rows = korvi::tool::stack_rows(phone);
  const korvi::Overlay* overlay = phone.overlays.empty() ? nullptr : &phone.overlays.back();
  std::string stack = "[";
  for (const korvi::tool::StackRow& r : rows) {
    Object row;
    row.add("name", r.name)
        .add("under_idle", r.under_idle)
        .add("idle", r.idle)
        .add("switcher", r.switcher)
        .add("top", r.top)
        .add("marks", r.marks());
    stack += (stack.size() > 1 ? "," : "") + row.str();
  }
  Object v;
  v.add("kind", korvi::window_kind_name(view.kind))
      .add("title", view.title)
      .add("items", view.items)
      .add("selected", view.selected)
      .add("body", view.body)
      .add("left", view.left)
      .add("middle", view.middle)
      .add("right", view.right)
      .add("popup", view.popup)
      .add("dimmed", view.dimmed);
  o.raw("view", v.str())
      .add("svg", korvi::tool::screen_svg(view, rows, phone.options().screen_width, phone.options().screen_height,
                                          overlay))
      .add("width", phone.options().screen_width)
      .add("height", phone.options().screen_height)
      .raw("stack", stack + "]")
      .add("locked", phone.keypad().locked())
      .add("loaded", phone.image_loaded())
      .add("off", off)
      .raw("editor", editor_json(phone));
  return o.str();
}

std::string command_json(const Command& c) {
  return Object().add("line", c.line).add("source", c.source).add("notes", c.notes).add("expectation", c.is_expectation()).str();
}

// Runs one parsed command on the live phone; adds "ok", "message" and "faults".
void run_live(const Command& c, Object& out) {
  Session& s = *g_live->session;
  std::string message;
  bool ok = s.run(c, &message);
  out.add("ok", ok).add("message", message).add("faults", s.take_faults());
}

std::string finish_live() {
  Session& s = *g_live->session;
  s.finish();
  g_live->finished = true;
  return json(s.take_faults());
}

}  // namespace

extern "C" {

// A fresh phone running `setup` (scenario commands; the demo's set-up when
// empty): {"ok", "error", "state"}.
EMSCRIPTEN_KEEPALIVE const char* korvi_open(const char* setup) {
  new_live();
  std::string text = setup && *setup ? setup : korvi::tool::demo_setup();
  std::vector<Command> commands;
  korvi::tool::ScriptError bad;
  std::string error;
  if (!korvi::tool::parse_script(text, &commands, &bad)) {
    error = "line " + std::to_string(bad.line) + ": " + bad.message;
  } else {
    for (const Command& c : commands) {
      std::string message;
      bool ok = g_live->session->run(c, &message);
      std::vector<std::string> faults = g_live->session->take_faults();
      if (!ok || !faults.empty()) {
        error = c.source + ": " + (ok ? "phone fault: " + faults.front() : message);
        break;
      }
    }
  }
  return returned(Object().add("ok", error.empty()).add("error", error).raw("state", state_json(*g_live->session)).str());
}

// One scenario command on the live phone: {"ok", "message", "faults", "state"}.
EMSCRIPTEN_KEEPALIVE const char* korvi_do(const char* line) {
  if (!g_live) new_live();
  std::vector<std::string> words;
  std::string why;
  if (!korvi::tool::split_line(line ? line : "", &words, &why) || words.empty() ||
      !korvi::tool::check_command(words, &why)) {
    if (why.empty()) why = "no command";
    return returned(Object().add("ok", false).add("message", why).raw("faults", "[]").raw("state", state_json(*g_live->session)).str());
  }
  Command c;
  c.words = words;
  c.source = line;
  Object out;
  run_live(c, out);
  return returned(out.raw("state", state_json(*g_live->session)).str());
}

EMSCRIPTEN_KEEPALIVE const char* korvi_state(void) {
  if (!g_live) new_live();
  return returned(state_json(*g_live->session));
}

// What the editor's text entry does to item `index` of the open
// configuration editor: {"ok", "message", "state"}.
EMSCRIPTEN_KEEPALIVE const char* korvi_editor_enter(int index, const char* value) {
  if (!g_live) new_live();
  korvi::Phone& phone = g_live->session->phone();
  std::string error;
  bool ok = index >= 0 && phone.launcher().enter(static_cast<size_t>(index), value ? value : "", &error);
  if (!ok && error.empty()) error = "no such item";
  return returned(Object().add("ok", ok).add("message", error).raw("state", state_json(*g_live->session)).str());
}

// The demo: {"setup", "script"}.
EMSCRIPTEN_KEEPALIVE const char* korvi_demo(void) {
  return returned(Object().add("setup", korvi::tool::demo_setup()).add("script", korvi::tool::demo_script()).str());
}

// A scenario to play step by step on a fresh phone: {"ok", "error", "commands", "state"}.
EMSCRIPTEN_KEEPALIVE const char* korvi_script_load(const char* name, const char* text) {
  new_live();
  korvi::tool::ScriptError bad;
  g_live->script_name = name ? name : "scenario";
  if (!korvi::tool::parse_script(text ? text : "", &g_live->script, &bad)) {
    g_live->script.clear();
    return returned(Object()
                        .add("ok", false)
                        .add("error", g_live->script_name + ":" + std::to_string(bad.line) + ": " + bad.message)
                        .raw("commands", "[]")
                        .raw("state", state_json(*g_live->session))
                        .str());
  }
  std::string commands = "[";
  for (const Command& c : g_live->script) commands += (commands.size() > 1 ? "," : "") + command_json(c);
  return returned(Object().add("ok", true).add("error", "").raw("commands", commands + "]").raw("state", state_json(*g_live->session)).str());
}

// The next command of the loaded scenario: {"index", "command", "ok",
// "message", "faults", "done", "state"}. After the last command the phone is
// powered off and checked for leaks: {"index": -1, "faults", "done": true}.
EMSCRIPTEN_KEEPALIVE const char* korvi_script_step(void) {
  if (!g_live) new_live();
  Live& live = *g_live;
  if (live.next < live.script.size()) {
    const Command& c = live.script[live.next];
    Object out;
    out.add("index", static_cast<int>(live.next++)).raw("command", command_json(c)).add("done", false);
    run_live(c, out);
    return returned(out.raw("state", state_json(*live.session)).str());
  }
  std::string faults = live.finished ? "[]" : finish_live();
  return returned(Object().add("index", -1).add("done", true).raw("faults", faults).raw("state", state_json(*live.session)).str());
}

// A whole scenario, as `korvi-phone --script NAME` runs it: {"status",
// "errors", "summary"}; status 2 when it does not parse.
EMSCRIPTEN_KEEPALIVE const char* korvi_run_scenario(const char* name, const char* text) {
  std::string file = name ? name : "scenario";
  std::vector<Command> commands;
  korvi::tool::ScriptError bad;
  if (!korvi::tool::parse_script(text ? text : "", &commands, &bad))
    return returned(Object()
                        .add("status", 2)
                        .add("errors", file + ":" + std::to_string(bad.line) + ": " + bad.message + "\n")
                        .add("summary", "")
                        .str());
  Drives drives;
  std::ostringstream errors;
  int status = korvi::tool::run_scenario(commands, file, options(drives.path()), errors);
  size_t expectations = 0;
  for (const Command& c : commands) expectations += c.is_expectation();
  std::string summary = file + ": " + std::to_string(commands.size() - expectations) + " commands, " +
                        std::to_string(expectations) + " expectations: " +
                        (status == 0 ? "all held, no phone fault" : "FAILED");
  return returned(Object().add("status", status).add("errors", errors.str()).add("summary", summary).str());
}

// Where the web image's data lies in the module's memory: {"begin", "size"}
// (the text check reads it before any phone has run the image).
EMSCRIPTEN_KEEPALIVE const char* korvi_image_block(void) {
  return returned(Object()
                      .add("begin", static_cast<unsigned>(reinterpret_cast<uintptr_t>(__start_korvi_image)))
                      .add("size", static_cast<unsigned>(__stop_korvi_image - __start_korvi_image))
                      .str());
}

}  // extern "C"
