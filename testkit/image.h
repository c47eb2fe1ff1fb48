// The image's symbols, variables and functions by name, on a phone that has
// it loaded: what a test, a benchmark or a fuzzer reads, writes and calls.
//
//   *kit::var<int>(phone, "mode") = 0;
//   kit::call(phone, "do_gui", 1u);
//
// A missing symbol is a phone fault (Phone::symbol), so a misspelt name
// fails the test or the run that used it.
#pragma once

#include <cstdint>
#include <string>

#include "phone/phone.h"

namespace korvi::kit {

// A variable of the image, in place.
template <class T>
T* var(Phone& phone, const std::string& name) {
  return at<T>(phone.symbol(name));
}

// Calls an image function as one top-level firmware action and gives what
// it returns.
template <class... A>
uint32_t call(Phone& phone, const std::string& name, A... args) {
  uint32_t r = 0;
  const uint32_t fn = phone.symbol(name);
  phone.top_level([&] { r = phone.invoke(fn, args...); });
  return r;
}

// The address of an image symbol, 0 (and no fault) when no image is loaded
// or it has no such symbol: for fuzzers, whose phone may have refused the
// image.
inline uint32_t symbol_if_loaded(Phone& phone, const std::string& name) {
  return phone.image_loaded() ? phone.cpu().symbol(name) : 0;
}

// The same three as members, for whatever holds a phone (a test fixture, a
// benchmark scene): derive from it and give the phone.
class ImageAccess {
 public:
  uint32_t sym(const std::string& name) { return access_phone().symbol(name); }
  template <class T>
  T* var(const std::string& name) {
    return kit::var<T>(access_phone(), name);
  }
  template <class... A>
  uint32_t call(const std::string& name, A... args) {
    return kit::call(access_phone(), name, args...);
  }

 protected:
  ~ImageAccess() = default;
  virtual Phone& access_phone() = 0;
};

}  // namespace korvi::kit
