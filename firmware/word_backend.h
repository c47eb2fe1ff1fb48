// What the host and web backends of the fw_ layer share: every operation
// hands its number and its arguments, as 32-bit words, to one entry of the
// phone, KORVI_WORD_ENTRY(number, words, count). Included once, by the
// backend's one source, after it has declared that entry.
#pragma once

#include "firmware/fw.h"

namespace {

template <class T>
unsigned fw_word(T value) {
  return (unsigned)value;
}

template <class R, class... A>
R fw_call(unsigned number, A... a) {
  const unsigned args[sizeof...(A) + 1] = {fw_word(a)..., 0u};
  return (R)KORVI_WORD_ENTRY(number, args, sizeof...(A));
}

}  // namespace

#define KORVI_TAIL(...) __VA_OPT__(, ) __VA_ARGS__
#define KORVI_NARGS(...) KORVI_NARGS_(0 __VA_OPT__(, ) __VA_ARGS__, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KORVI_NARGS_(z, a, b, c, d, e, f, g, h, i, n, ...) n
#define KORVI_FW_DEFINE(number, name, result, params, args, count)          \
  extern "C" result name params {                                            \
    static_assert(KORVI_NARGS args == count, #name " count"); \
    return fw_call<result>(number KORVI_TAIL args);                          \
  }
KORVI_FW_SERVICES(KORVI_FW_DEFINE)
