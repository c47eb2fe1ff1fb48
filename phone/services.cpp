// The one table from service number to typed body: every row of
// firmware/services.h is bound here to the body of the same name
// (phone/services.h says where each lives), and every call of the image
// reaches its body through the binder below.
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

template <class F>
struct Body;
template <class R, class... P>
struct Body<R (Services::*)(P...)> {
  static constexpr unsigned arity = sizeof...(P);
  static constexpr std::array<bool, sizeof...(P)> text{is_text<P>...};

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
  constexpr auto kParams_##name = params_of<decltype(&Services::name), (count)>(#args);
KORVI_FW_SERVICES(KORVI_PHONE_PARAMS)
#undef KORVI_PHONE_PARAMS

struct Row {
  ServiceInfo info;
  Bound body;
};

#define KORVI_PHONE_ROW(number, name, result, params, args, count) \
  {{number, #name, count, kParams_##name.data()}, &Body<decltype(&Services::name)>::call<&Services::name>},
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
  } else {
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

// ---------------------------------------------------------------- guest memory

const char* Services::guest_text(const char* text, const char* what) {
  if (!text) {
    phone_.fault(std::string(what) + ": null text");
    return "";
  }
  return text;
}

bool Services::guest_wide(const WideString* ws, const char* what) {
  if (phone_.wide().valid(addr_of(ws))) return true;
  phone_.fault(std::string(what) + ": " + hex(addr_of(ws)) + " is not a wide string");
  return false;
}

}  // namespace korvi
