// The phone's keypad: key events, the chain of key hooks and the keypad lock.
//
// A key event is (key code, key message): key-down 0x193, long press 0x195,
// key-up 0x194. One event is delivered as one top-level action:
//   1. every key hook in the chain, in order of registration, is called
//      through invoke with (key code, key message); 2 swallows the event
//      (nothing further happens), 0 passes it on, any other result is a
//      fault (and passes it on);
//   2. unless swallowed or the keypad is locked, the windows take it
//      (Gui::handle_key): the front menu's key handler, an application
//      window's right soft key / red key, a phone-owned window's callback.
// fw_send_message(0x4209, 0x193, key) queues a key-down of that key behind
// the events already queued; it passes the hooks again like a real one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/records.h"

namespace korvi {

class Phone;

// Key codes of the keys that the image does not name (records.h has the soft
// keys, the red key, Enter and the digits). None of them equals a soft-key
// code (0x18, 0x01, 0x3D), since a menu reports a plain key's code in the
// same field.
enum : uint32_t {
  kKeyGreen = 0x0B,
  kKeyNavUp = 0x3B,
  kKeyNavDown = 0x3C,
  kKeyNavLeft = 0x3E,
  kKeyNavRight = 0x3F,
  kKeyStar = 0x2A,
  kKeyHash = 0x23,
};

// Whether the phone has a key with that code.
bool is_key_code(uint32_t key);
// "LEFT_SOFT", "RIGHT_SOFT", "RED", "GREEN", "ENTER", "UP", "DOWN", "LEFT",
// "RIGHT", "STAR", "HASH", "0".."9"; "" for an unknown code.
std::string key_name(uint32_t key);
// The code of a key by its name (as key_name gives it), 0 when unknown.
uint32_t key_by_name(const std::string& name);

// One delivered key event.
struct KeyRecord {
  uint32_t key = 0;
  uint32_t msg = 0;
  bool sent = false;       // made by fw_send_message
  int swallowed_by = -1;   // position in the hook chain of the hook that swallowed it
  bool locked = false;     // the keypad was locked
};

class Keypad {
 public:
  explicit Keypad(Phone& phone);
  Keypad(const Keypad&) = delete;
  Keypad& operator=(const Keypad&) = delete;

  // Delivers one event at once as a top-level action, ahead of queued ones.
  void key(uint32_t code, uint32_t msg);
  // Queues one event behind the events already queued.
  void post_key(uint32_t code, uint32_t msg);
  // down, settle, up, settle
  void press(uint32_t code);
  // down, settle, long press, settle, up, settle
  void hold(uint32_t code);

  // The keypad lock: hooks still see every event, the windows none.
  void lock();
  void unlock();
  bool locked() const { return locked_; }

  // While set, fw_add_key_hook_end registers nothing and gives 0.
  bool refuse_hooks = false;
  const std::vector<uint32_t>& hooks() const { return hooks_; }
  const std::vector<KeyRecord>& log() const { return log_; }
  void clear_log() { log_.clear(); }

 private:
  friend class Services;  // the keypad's services (fw_add_key_hook_end, ...)
  void deliver(uint32_t code, uint32_t msg, bool sent);
  void set_locked(bool locked);

  Phone& phone_;
  std::vector<uint32_t> hooks_;
  std::vector<KeyRecord> log_;
  bool locked_ = false;
};

}  // namespace korvi
