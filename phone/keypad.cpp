// Key events, key hooks and the keypad lock.
#include "phone/keypad.h"

#include <algorithm>
#include <cstdio>

#include "phone/gui.h"
#include "phone/phone.h"

namespace korvi {

namespace {

struct KeyName {
  uint32_t code;
  const char* name;
};
// The digits are missing here because key_name and key_by_name compute them. Both take the first
// match, so a code or a name should stand in the table once.
const KeyName kKeyNames[] = {
    {kKeyLeftSoft, "LEFT_SOFT"}, {kKeyRightSoft, "RIGHT_SOFT"}, {kKeyRed, "RED"},
    {kKeyGreen, "GREEN"},        {kKeyEnter, "ENTER"},          {kKeyNavUp, "UP"},
    {kKeyNavDown, "DOWN"},       {kKeyNavLeft, "LEFT"},         {kKeyNavRight, "RIGHT"},
    {kKeyStar, "STAR"},          {kKeyHash, "HASH"},
};

}  // namespace

// Rests on key_name giving "" for an unknown code; a key added to the table is thereby accepted by
// fw_send_message too.
bool is_key_code(uint32_t key) { return !key_name(key).empty(); }

std::string key_name(uint32_t key) {
  // The digit codes are consecutive, so kKeyDigit0 + 7 gives "7".
  if (key >= kKeyDigit0 && key <= kKeyDigit9) return std::string(1, static_cast<char>('0' + (key - kKeyDigit0)));
  for (const KeyName& k : kKeyNames)
    if (k.code == key) return k.name;
  return "";
}

uint32_t key_by_name(const std::string& name) {
  if (name.size() == 1 && name[0] >= '0' && name[0] <= '9') return kKeyDigit0 + (name[0] - '0');
  for (const KeyName& k : kKeyNames)
    if (name == k.name) return k.code;
  return 0;
}

Keypad::Keypad(Phone& phone) : phone_(phone) {}

void Keypad::key(uint32_t code, uint32_t msg) {
  phone_.top_level([&] { deliver(code, msg, false); });
}

void Keypad::post_key(uint32_t code, uint32_t msg) {
  // Code and message are captured by value, since the event may run after post_key has returned.
  phone_.post([this, code, msg] { deliver(code, msg, false); });
}

void Keypad::press(uint32_t code) {
  const uint32_t msgs[] = {kKeyDown, kKeyUp};
  for (uint32_t m : msgs) {
    // The key-up is posted only after the key-down has settled, so it queues behind work that the
    // key-down posted.
    post_key(code, m);
    phone_.settle();
  }
}

void Keypad::hold(uint32_t code) {
  const uint32_t msgs[] = {kKeyDown, kKeyLong, kKeyUp};
  for (uint32_t m : msgs) {
    post_key(code, m);
    phone_.settle();
  }
}

void Keypad::deliver(uint32_t code, uint32_t msg, bool sent) {
  // Comes before the hooks and the lock test, so a swallowed or locked-out event still counts as
  // input.
  phone_.gui().input_event(msg);
  // The record is reached by index later, because a reference would dangle if log_ grew while a
  // hook ran.
  size_t index = log_.size();
  log_.push_back(KeyRecord{code, msg, sent, -1, locked_});
  // A hook removed by an earlier hook of the same event is not called.
  const std::vector<uint32_t> chain = hooks_;
  // A hook registered during this event is not in the copy and is first called for the next one.
  for (size_t i = 0; i < chain.size(); ++i) {
    if (std::find(hooks_.begin(), hooks_.end(), chain[i]) == hooks_.end()) continue;
    uint32_t r = phone_.invoke(chain[i], code, msg);
    if (r == kKeyHookSwallow) {
      // The position is that in the chain as it stood when the event began; hooks_ may have
      // changed since.
      log_[index].swallowed_by = static_cast<int>(i);
      return;
    }
    if (r != kKeyHookPass)
      phone_.fault("the key hook at " + hex(chain[i]) + " returned " + std::to_string(static_cast<int32_t>(r)));
  }
  // Read after the hooks have run, so a hook that unlocks the keypad lets this same event through,
  // although its record says locked.
  if (locked_) return;
  phone_.gui().handle_key(code, msg);
}

void Keypad::lock() { set_locked(true); }
void Keypad::unlock() { set_locked(false); }

void Keypad::set_locked(bool locked) {
  if (locked_ == locked) return;
  // Set before the windows are told, so that they see the new state.
  locked_ = locked;
  // Outside any action the notice needs a top-level action of its own; within one it runs as part
  // of that action.
  if (phone_.depth() == 0)
    phone_.top_level([this] { phone_.gui().lock_changed(); });
  else
    phone_.gui().lock_changed();
}

// ---------------------------------------------------------------- services

int Services::fw_add_key_hook_end(KeyHook hook) {
  Keypad& k = phone_.keypad();
  uint32_t addr = addr_of(hook);
  if (!addr) {
    phone_.fault("fw_add_key_hook_end with a null hook");
    return 0;
  }
  if (k.refuse_hooks) return 0;
  // An address stands in the chain at most once. Removal erases a single entry and deliver looks
  // hooks up by address, so both depend on this.
  if (std::find(k.hooks_.begin(), k.hooks_.end(), addr) != k.hooks_.end()) {
    phone_.fault("fw_add_key_hook_end: the hook at " + hex(addr) + " is registered already");
    return 0;
  }
  k.hooks_.push_back(addr);
  return 1;
}

int Services::fw_remove_key_hook(KeyHook hook) {
  Keypad& k = phone_.keypad();
  uint32_t addr = addr_of(hook);
  auto it = std::find(k.hooks_.begin(), k.hooks_.end(), addr);
  if (it == k.hooks_.end()) {
    phone_.fault("fw_remove_key_hook: the hook at " + hex(addr) + " is not registered");
    return 0;
  }
  k.hooks_.erase(it);
  return 0;
}

int Services::fw_send_message(int pid, int code, int key) {
  const uint32_t p = static_cast<uint32_t>(pid), c = static_cast<uint32_t>(code), k = static_cast<uint32_t>(key);
  if (p != kUiProcess || c != kKeyDown || !is_key_code(k)) {
    phone_.fault("fw_send_message(" + hex(p) + ", " + hex(c) + ", " + hex(k) +
                 "): only key-downs of known keys go to the user-interface process 0x4209");
    return 0;
  }
  Keypad& keypad = phone_.keypad();
  // Posted rather than delivered here, so a hook that sends a key does not re-enter deliver in the
  // middle of its own event.
  phone_.post([&keypad, k] { keypad.deliver(k, kKeyDown, true); });
  return 0;
}

// The sense is turned round: 1 means unlocked.
int Services::fw_is_unlocked(void) { return phone_.keypad().locked_ ? 0 : 1; }

}  // namespace korvi
