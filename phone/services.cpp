// The one table from service number to typed body: every row of
// firmware/services.h is bound here to the body of the same name
// (phone/services.h says where each lives), and every call of the image
// reaches its body through the binder below.
//
// The binder checks every argument word before the body runs, by what the
// parameter's type says it is (a text, a wide string, a record of its
// type's size) or, for buffers and untyped words, by the rule the table of
// argument rules below gives it: a span whose length is another argument,
// a handle, or memory only the body can bound (it checks it through the
// same GuestMemory). A word that fails is a fault naming the service, and
// the body does not run: the phone never touches memory the image may not
// hand it.
#include "phone/services.h"

#include <array>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "phone/phone.h"

namespace korvi {

namespace {

// ---------------------------------------------------------------- the binder

// An argument word as the parameter's type, and a result as a word. Guest
// addresses are host addresses (the arena and the host image lie where the
// image sees them), so a pointer is the word itself.
template <class T>
T from_word(uint32_t word) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<T>(static_cast<uintptr_t>(word));
  else
    return static_cast<T>(word);
}

template <class T>
uint32_t to_word(T value) {
  if constexpr (std::is_pointer_v<T>)
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
  else
    return static_cast<uint32_t>(value);
}

// An 8-bit text parameter: the trace shows what it points to.
template <class T>
constexpr bool is_text = std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// ---------------------------------------------------------------- argument rules

enum class Arg : uint8_t {
  Unset,   // a void* or char* the table below must describe
  Word,    // a number, a handle, a routine, or a pointer the body itself checks: not read here
  Text,    // an 8-bit text, up to its NUL (or at most `length`'s count of bytes)
  Record,  // a record of `size` bytes
  Wide,    // a wide string
  Span,    // `length`'s count of bytes
  Body,    // memory only the body can bound: it checks it through GuestMemory
  Fixed,   // a number the firmware takes with one value only: `value`
};

struct ArgRule {
  Arg kind = Arg::Unset;
  Access access = Access::Read;
  uint32_t size = 0;
  int length = -1;  // the parameter whose word is the count
  uint32_t value = 0;  // the one value of a Fixed word
  uint32_t align = 1;  // a Record's alignment
};

// A word the firmware knows with one value only (a flag, a reserved zero,
// a fixed coordinate): any other is a fault naming the word.
constexpr ArgRule fixed(int32_t value) {
  ArgRule r;
  r.kind = Arg::Fixed;
  r.value = static_cast<uint32_t>(value);
  return r;
}

// What the type of a parameter says of its word.
template <class T>
constexpr ArgRule rule_of_type() {
  if constexpr (!std::is_pointer_v<T>) {
    return {Arg::Word};
  } else {
    using U = std::remove_pointer_t<T>;
    if constexpr (std::is_function_v<U>)
      return {Arg::Word};
    else if constexpr (std::is_same_v<std::remove_cv_t<U>, WideString>)
      return {Arg::Wide};
    else if constexpr (std::is_same_v<T, const char*>)
      return {Arg::Text};
    else if constexpr (std::is_void_v<std::remove_cv_t<U>> || std::is_same_v<U, char>)
      return {Arg::Unset};
    else
      return {Arg::Record, std::is_const_v<U> ? Access::Read : Access::Write, sizeof(U), -1, 0, alignof(U)};
  }
}

struct ServiceRule {
  std::string_view service;
  unsigned param;
  ArgRule rule;
};

// The words whose type does not say enough.
constexpr ServiceRule kArgRules[] = {
    // Handles and words the body checks against what the phone keeps.
    {"fw_mfree", 0, {Arg::Word}},     // the free routine knows its blocks, live and freed
    {"fw_free_ws", 0, {Arg::Word}},   // so does fw_free_ws its wide strings
    {"fw_get_cur_menu_item", 0, {Arg::Word}},
    {"fw_alloc_menu_item", 0, {Arg::Word}},
    {"fw_alloc_menu_ws", 0, {Arg::Word}},
    {"fw_set_menu_item_text", 0, {Arg::Word}},
    {"fw_set_menu_item_text", 1, {Arg::Word}},
    // Buffers and their counts.
    {"fw_zeromem", 0, {Arg::Span, Access::Write, 0, 1}},
    {"fw_memcpy", 0, {Arg::Span, Access::Write, 0, 2}},
    {"fw_memcpy", 1, {Arg::Span, Access::Read, 0, 2}},
    {"fw_read", 1, {Arg::Span, Access::Write, 0, 2}},
    {"fw_write", 1, {Arg::Span, Access::Read, 0, 2}},
    // Texts read at most so far.
    {"fw_strncmp", 0, {Arg::Text, Access::Read, 0, 2}},
    {"fw_strncmp", 1, {Arg::Text, Access::Read, 0, 2}},
    {"fw_str_to_ws", 1, {Arg::Text, Access::Read, 0, 2}},
    // The dim overlay's colours: four bytes each.
    {"fw_draw_rounded_frame", 7, {Arg::Record, Access::Read, 4}},
    {"fw_draw_rounded_frame", 8, {Arg::Record, Access::Read, 4}},
    // Words with one value only.
    {"fw_create_csm", 2, fixed(0)},
    {"fw_create_menu", 0, fixed(0)},
    {"fw_create_menu", 1, fixed(0)},
    {"fw_create_menu", 6, fixed(0)},
    {"fw_create_menu", 7, fixed(0)},
    {"fw_close_current_gui", 0, fixed(1)},
    {"fw_close_gui", 1, fixed(1)},
    {"fw_show_msg", 0, fixed(1)},
    {"fw_execute_file", 1, fixed(0)},
    {"fw_execute_file", 2, fixed(0)},
    // The dim overlay: from the left edge at the header's top edge (24),
    // with the three words between the corners and the colours 0.
    {"fw_draw_rounded_frame", 0, fixed(0)},
    {"fw_draw_rounded_frame", 1, fixed(24)},
    {"fw_draw_rounded_frame", 4, fixed(0)},
    {"fw_draw_rounded_frame", 5, fixed(0)},
    {"fw_draw_rounded_frame", 6, fixed(0)},
    // Known only to the body: the formatted length, whether "%t" reads the
    // text, the record size the descriptor gives.
    {"fw_sprintf", 0, {Arg::Body}},
    {"fw_wsprintf", 2, {Arg::Body}},
    {"fw_create_csm", 1, {Arg::Body}},
};

template <class F>
struct Body;
template <class R, class... P>
struct Body<R (Services::*)(P...)> {
  static constexpr unsigned arity = sizeof...(P);
  static constexpr std::array<bool, sizeof...(P)> text{is_text<P>...};
  static constexpr std::array<ArgRule, sizeof...(P)> rules{rule_of_type<P>()...};

  // Every argument word passes here on its way to a body.
  template <R (Services::*F)(P...), size_t... I>
  static uint32_t call(Services& services, const uint32_t* words, std::index_sequence<I...>) {
    return to_word((services.*F)(from_word<P>(words[I])...));
  }
  template <R (Services::*F)(P...)>
  static uint32_t call(Services& services, const uint32_t* words) {
    return call<F>(services, words, std::index_sequence_for<P...>{});
  }
};

using Bound = uint32_t (*)(Services&, const uint32_t*);

// ---------------------------------------------------------------- parameter names

// The names of a row's `args` column, "(a, b, c)", split at compile time.
constexpr std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr unsigned count_names(std::string_view list) {
  std::string_view inner = trimmed(list.substr(1, list.size() - 2));
  if (inner.empty()) return 0;
  unsigned n = 1;
  for (char c : inner) n += c == ',';
  return n;
}

template <class F, size_t N>
constexpr std::array<ArgRule, N> rules_of(std::string_view service) {
  std::array<ArgRule, N> out{};
  for (size_t i = 0; i < N; ++i) {
    out[i] = Body<F>::rules[i];
    for (const ServiceRule& r : kArgRules)
      if (r.service == service && r.param == i) out[i] = r.rule;
  }
  return out;
}

template <size_t N>
constexpr bool all_described(const std::array<ArgRule, N>& rules) {
  for (const ArgRule& r : rules)
    if (r.kind == Arg::Unset || ((r.kind == Arg::Span) != (r.length >= 0) && r.kind != Arg::Text)) return false;
  return true;
}

template <class F, size_t N>
constexpr std::array<ServiceParam, N> params_of(std::string_view list) {
  std::array<ServiceParam, N> out{};
  std::string_view rest = list.substr(1, list.size() - 2);
  for (size_t i = 0; i < N; ++i) {
    size_t comma = rest.find(',');
    out[i].name = trimmed(rest.substr(0, comma));
    out[i].text = Body<F>::text[i];
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// ---------------------------------------------------------------- the table

#define KORVI_PHONE_PARAMS(number, name, result, params, args, count)                                 \
  static_assert(count_names(#args) == (count), #name ": the args column does not match the count");   \
  static_assert(Body<decltype(&Services::name)>::arity == (count), #name ": parameters and count differ"); \
  constexpr auto kParams_##name = params_of<decltype(&Services::name), (count)>(#args);                  \
  constexpr auto kRules_##name = rules_of<decltype(&Services::name), (count)>(#name);                  \
  static_assert(all_described(kRules_##name), #name ": a void* or char* parameter has no argument rule");
KORVI_FW_SERVICES(KORVI_PHONE_PARAMS)
#undef KORVI_PHONE_PARAMS

struct Row {
  ServiceInfo info;
  const ArgRule* rules;  // count of them
  Bound body;
};

#define KORVI_PHONE_ROW(number, name, result, params, args, count)                    \
  {{number, #name, count, kParams_##name.data()}, kRules_##name.data(),               \
   &Body<decltype(&Services::name)>::call<&Services::name>},
const Row kRows[] = {KORVI_FW_SERVICES(KORVI_PHONE_ROW)};
#undef KORVI_PHONE_ROW

const Row* row_of(uint32_t number) {
  // Looked up on every service call: an index by number, made once.
  static const std::unordered_map<uint32_t, const Row*> by_number = [] {
    std::unordered_map<uint32_t, const Row*> m;
    for (const Row& r : kRows) m[r.info.number] = &r;
    return m;
  }();
  auto it = by_number.find(number);
  return it == by_number.end() ? nullptr : it->second;
}

// Checks every argument word of a call by its rule before the body runs.
bool arguments_hold(Phone& phone, const Row& row, const uint32_t* words) {
  GuestMemory& guest = phone.guest();
  bool ok = true;
  for (unsigned i = 0; i < row.info.count; ++i) {
    const ArgRule& r = row.rules[i];
    const std::string_view what = row.info.params[i].name;
    const uint32_t word = words[i];
    const uint32_t length = r.length >= 0 ? words[r.length] : UINT32_MAX;
    switch (r.kind) {
      case Arg::Unset:
      case Arg::Word:
      case Arg::Body: break;
      case Arg::Text: ok = guest.text(word, length, row.info.name, what) && ok; break;
      case Arg::Record: ok = guest.record(word, r.size, r.align, r.access, row.info.name, what) && ok; break;
      case Arg::Span: ok = guest.span(word, length, r.access, row.info.name, what) && ok; break;
      case Arg::Wide: ok = guest.wide(word, row.info.name, what) && ok; break;
      case Arg::Fixed:
        if (word != r.value) {
          phone.fault(std::string(row.info.name) + ": this phone does not know " + std::string(what) + " " +
                      number_text(word) + " (" + std::string(what) + " is always " + number_text(r.value) + ")");
          ok = false;
        }
        break;
    }
  }
  return ok;
}

}  // namespace

const ServiceInfo* service_info(uint32_t number) {
  const Row* r = row_of(number);
  return r ? &r->info : nullptr;
}

// ---------------------------------------------------------------- calls

uint32_t Phone::call_service(uint32_t number, const uint32_t* args, unsigned count) {
  const Row* row = row_of(number);
  uint32_t result = 0;
  if (!row) {
    // Bit 0x8000 asks for what is kept under the number: a number without a
    // row keeps nothing.
    fault(number & 0x8000 ? "service " + hex(number) + " keeps nothing" : "unknown service " + hex(number));
  } else if (count != row->info.count) {
    fault(number & 0x8000 ? "service " + hex(number) + " called with arguments"
                          : std::string(row->info.name) + " called with " + std::to_string(count) + " arguments");
  } else if (arguments_hold(*this, *row, args)) {
    result = row->body(services_, args);
  }
  if (tracing || on_trace) {
    TraceEntry e{number, std::vector<uint32_t>(args, args + count), result};
    if (on_trace) on_trace(e);
    if (tracing) trace_.push_back(std::move(e));
  }
  return result;
}

uint32_t Phone::kept(uint32_t number) {
  const Row* row = row_of(number);
  if (!row || !(number & 0x8000)) {
    fault("service " + hex(number) + " keeps nothing");
    return 0;
  }
  return row->body(services_, nullptr);
}

}  // namespace korvi
