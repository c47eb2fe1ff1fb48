// Firmware records that Korvi reads or writes, laid out byte for byte as the
// firmware keeps them. Shared by the image and the simulated phone, so it is
// plain freestanding C++: fixed-width fields, 32-bit pointers, no methods.
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void*) == 4, "the firmware is ILP32: pointers are 32 bits");
static_assert(sizeof(int) == 4 && sizeof(long) == 4, "the firmware is ILP32");

extern "C" {

struct CsmRecord;
struct Message;

// Opaque firmware wide string; only ever handled through services.
struct WideString;

typedef int (*CsmMessageHandler)(CsmRecord* record, Message* message);
typedef void (*CsmCreateHandler)(CsmRecord* record);
typedef void (*CsmCloseHandler)(CsmRecord* record);
typedef int (*KeyHook)(int key, int message);

// Message record: a task's message, or the key event inside a menu key message.
struct Message {
  uint32_t firmware0;  // not read by Korvi
  uint32_t code;       // 0x640E window closed, 0xDEAF reconfigure, 0x6000, 0x193..0x195 keys
  uint32_t subcode;    // key code for key messages
  uint32_t data0;      // window id (0x640E), path (0xDEAF)
};
static_assert(offsetof(Message, code) == 4, "");
static_assert(offsetof(Message, subcode) == 8, "");
static_assert(offsetof(Message, data0) == 12, "");
static_assert(sizeof(Message) == 16, "");

// CSM descriptor: the static table of a task's handlers.
struct CsmDescriptor {
  CsmMessageHandler onMessage;  // 0
  CsmCreateHandler onCreate;    // 4
  uint32_t zero8;               // 8
  uint32_t zero12;              // 12
  uint32_t zero16;              // 16
  uint32_t zero20;              // 20
  CsmCloseHandler onClose;      // 24
  uint32_t datasize;            // 28: whole record, 40-byte base included
  uint32_t statesize;           // 32: entries in the state list
  const int32_t* states;        // 36
};
static_assert(offsetof(CsmDescriptor, onMessage) == 0, "");
static_assert(offsetof(CsmDescriptor, onCreate) == 4, "");
static_assert(offsetof(CsmDescriptor, zero8) == 8, "");
static_assert(offsetof(CsmDescriptor, zero20) == 20, "");
static_assert(offsetof(CsmDescriptor, onClose) == 24, "");
static_assert(offsetof(CsmDescriptor, datasize) == 28, "");
static_assert(offsetof(CsmDescriptor, statesize) == 32, "");
static_assert(offsetof(CsmDescriptor, states) == 36, "");
static_assert(sizeof(CsmDescriptor) == 40, "");

// A task may carry its name as a wide-string object right after its
// descriptor; the object's second and third words hold these values.
enum : uint32_t {
  kNameMarkerOffset = 40,
  kNameMarkerWord1 = 0x55AACCCC,  // descriptor byte 44
  kNameMarkerWord2 = 0x3333AA55,  // descriptor byte 48
};

// CSM record: one per task, the node of the doubly linked CSM stack.
struct CsmRecord {
  CsmRecord* next;             // 0: toward the top, null in the topmost
  CsmRecord* prev;             // 4: toward the bottom
  const CsmDescriptor* desc;   // 8
  uint32_t id;                 // 12: the firmware's task id
  int32_t state;               // 16
  uint32_t unk20;              // 20
  uint32_t firmware24[4];      // 24..39: the firmware's own
};
static_assert(offsetof(CsmRecord, next) == 0, "");
static_assert(offsetof(CsmRecord, prev) == 4, "");
static_assert(offsetof(CsmRecord, desc) == 8, "");
static_assert(offsetof(CsmRecord, state) == 16, "");
static_assert(offsetof(CsmRecord, unk20) == 20, "");
static_assert(sizeof(CsmRecord) == 40, "");

// The idle task's record: base part and its own data.
struct IdleCsmRecord {
  CsmRecord base;            // 0
  uint32_t firmware40;       // 40
  uint32_t keyhook_gui_id;   // 44: asked about by the key hook
  uint32_t firmware48;       // 48
  uint32_t callhide_gui_id;  // 52: asked about by the idle-screen hook
};
static_assert(offsetof(IdleCsmRecord, keyhook_gui_id) == 44, "");
static_assert(offsetof(IdleCsmRecord, callhide_gui_id) == 52, "");
static_assert(sizeof(IdleCsmRecord) == 56, "");

// The switcher task's record: base part and the id of its one window.
struct SwitcherCsmRecord {
  CsmRecord base;   // 0
  uint32_t gui_id;  // 40
};
static_assert(offsetof(SwitcherCsmRecord, gui_id) == 40, "");
static_assert(sizeof(SwitcherCsmRecord) == 44, "");

struct CsmQueue {
  uint32_t firmware0;
  uint32_t firmware4;
  CsmRecord* bottom;  // 8: the firmware's own anchor of the stack
  CsmRecord* top;     // 12: the topmost record
};
static_assert(offsetof(CsmQueue, top) == 12, "");
static_assert(sizeof(CsmQueue) == 16, "");

struct CsmRoot {
  uint32_t firmware0;
  int32_t idle_id;  // 4
  CsmQueue* queue;  // 8
};
static_assert(offsetof(CsmRoot, idle_id) == 4, "");
static_assert(offsetof(CsmRoot, queue) == 8, "");
static_assert(sizeof(CsmRoot) == 12, "");

// Rectangle by first and last pixel in each direction.
struct Rect {
  int16_t x1;
  int16_t y1;
  int16_t x2;
  int16_t y2;
};
static_assert(offsetof(Rect, y1) == 2, "");
static_assert(offsetof(Rect, x2) == 4, "");
static_assert(offsetof(Rect, y2) == 6, "");
static_assert(sizeof(Rect) == 8, "");

// Window of the firmware made from a method table.
struct GuiRecord {
  const Rect* canvas;         // 0
  const void* const* methods; // 4: eleven slots
  uint32_t firmware8;         // 8
  uint8_t state;              // 12
  uint8_t firmware13[19];     // 13..31
  void* free_fn;              // 32: the firmware's free routine
  uint32_t firmware36[3];     // 36..47
  uint32_t word48;            // 48: 2 in Korvi's window
};
static_assert(offsetof(GuiRecord, canvas) == 0, "");
static_assert(offsetof(GuiRecord, methods) == 4, "");
static_assert(offsetof(GuiRecord, state) == 12, "");
static_assert(offsetof(GuiRecord, free_fn) == 32, "");
static_assert(offsetof(GuiRecord, word48) == 48, "");
static_assert(sizeof(GuiRecord) == 52, "");

enum : unsigned { kGuiMethodSlots = 11 };

// Menu key message: the second argument of a menu's key handler.
struct MenuKeyMessage {
  int16_t firmware0;
  int16_t keys;      // 2: key code, or the soft-key code of a descriptor
  Message* message;  // 4: the key event
};
static_assert(offsetof(MenuKeyMessage, keys) == 2, "");
static_assert(offsetof(MenuKeyMessage, message) == 4, "");
static_assert(sizeof(MenuKeyMessage) == 8, "");

typedef int (*MenuKeyHandler)(void* window, MenuKeyMessage* message);
typedef void (*MenuItemHandler)(void* window, int index);
typedef void (*MenuGlobalHook)(void* window, int event);

struct SoftKeyDescriptor {
  uint16_t code;    // 0: reported in keys
  uint16_t code2;   // 2
  uint32_t text;    // 4: address of an 8-bit label, or a resource id 0x7FFFxxxx
};
static_assert(offsetof(SoftKeyDescriptor, code2) == 2, "");
static_assert(offsetof(SoftKeyDescriptor, text) == 4, "");
static_assert(sizeof(SoftKeyDescriptor) == 8, "");

struct SoftKeyTable {
  const SoftKeyDescriptor* keys;  // 0
  uint32_t count;                 // 4: 0 in both of Korvi's tables
};
static_assert(offsetof(SoftKeyTable, count) == 4, "");
static_assert(sizeof(SoftKeyTable) == 8, "");

struct HeaderDescriptor {
  Rect rect;          // 0..7
  uint32_t none8;     // 8
  const char* text;   // 12
  uint32_t word16;    // 16: 0x7FFFFFFF
};
static_assert(offsetof(HeaderDescriptor, rect) == 0, "");
static_assert(offsetof(HeaderDescriptor, none8) == 8, "");
static_assert(offsetof(HeaderDescriptor, text) == 12, "");
static_assert(offsetof(HeaderDescriptor, word16) == 16, "");
static_assert(sizeof(HeaderDescriptor) == 20, "");

struct MenuDescriptor {
  uint32_t word0;                   // 0: 8
  MenuKeyHandler onkey;             // 4
  MenuGlobalHook ghook;             // 8
  uint32_t none12;                  // 12
  const uint32_t* softkeys;         // 16: soft-key index list
  const SoftKeyTable* softkey_table;// 20
  uint32_t word24;                  // 24: 0x10
  MenuItemHandler itemhandler;      // 28
  uint32_t none32;                  // 32
  uint32_t none36;                  // 36
  uint32_t word40;                  // 40: 0
};
static_assert(offsetof(MenuDescriptor, onkey) == 4, "");
static_assert(offsetof(MenuDescriptor, ghook) == 8, "");
static_assert(offsetof(MenuDescriptor, none12) == 12, "");
static_assert(offsetof(MenuDescriptor, softkeys) == 16, "");
static_assert(offsetof(MenuDescriptor, softkey_table) == 20, "");
static_assert(offsetof(MenuDescriptor, word24) == 24, "");
static_assert(offsetof(MenuDescriptor, itemhandler) == 28, "");
static_assert(offsetof(MenuDescriptor, none32) == 32, "");
static_assert(offsetof(MenuDescriptor, word40) == 40, "");
static_assert(sizeof(MenuDescriptor) == 44, "");

}  // extern "C"

// Codes shared by the image and the phone.
enum : uint32_t {
  kMsgGuiClosed = 0x640E,
  kMsgReconfigure = 0xDEAF,
  kMsgCallHide = 0x6000,

  kKeyDown = 0x193,
  kKeyUp = 0x194,
  kKeyLong = 0x195,

  kKeyLeftSoft = 0x01,
  kKeyRightSoft = 0x04,
  kKeyRed = 0x0C,
  kKeyEnter = 0x1A,
  kKeyDigit0 = 0x30,
  kKeyDigit9 = 0x39,

  kSoftCodeLeft = 0x18,
  kSoftCodeRight = 0x01,
  kSoftCodeMiddle = 0x3D,

  kUiProcess = 0x4209,

  kKeyHookPass = 0,
  kKeyHookSwallow = 2,
};
