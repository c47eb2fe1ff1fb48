// What the image may hand the phone: every buffer a service reads or writes
// lies inside one heap block, one data object of the image or the live
// stack; memory the phone hands out holds a fill pattern, not zeros; freed
// blocks stay out of reuse. Each misuse is planted by calling the image's
// own fw_ stubs wrongly, on both images.
#include <cstring>
#include <functional>

#include "phone/editor.h"
#include "phone/gui.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

constexpr uint32_t kOutside = 0x40000000;  // below the arena, no memory of the image

class GuestMemoryTest : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_TRUE(install());
  }

  uint32_t malloc(uint32_t size) { return call("fw_malloc", size); }
  void mfree(uint32_t block) { call("fw_mfree", block); }
  uint32_t alloc_ws(uint32_t capacity) { return call("fw_alloc_ws", capacity); }
  uint32_t text(const std::string& s) { return phone->firmware_text(s); }
  // A heap block holding these bytes and nothing after them (no NUL),
  // freed by free_blocks().
  uint32_t bytes(const std::string& s) {
    uint32_t b = malloc(static_cast<uint32_t>(s.size()));
    std::memcpy(at<char>(b), s.data(), s.size());
    blocks_.push_back(b);
    return b;
  }
  void free_blocks() {
    for (uint32_t b : blocks_) mfree(b);
    blocks_.clear();
  }
  std::vector<uint32_t> blocks_;
  uint32_t err() { return phone->alloc_firmware(4, "error word"); }

  // The faults since the last take, as one text for messages.
  std::string faults_text() { return ::testing::PrintToString(phone->faults()); }
  // Exactly one fault, containing `part`.
  void expect_one_fault(const std::string& part, const std::string& what) {
    std::vector<std::string> faults = take_faults();
    ASSERT_EQ(faults.size(), 1u) << what << ": " << ::testing::PrintToString(faults);
    EXPECT_NE(faults[0].find(part), std::string::npos) << what << ":\n  " << faults[0] << "\n  wanted: " << part;
  }

  // Service calls from a mark on.
  void mark() { mark_ = phone->trace().size(); }
  std::vector<std::vector<uint32_t>> args_of(uint32_t number) const {
    std::vector<std::vector<uint32_t>> out;
    for (size_t i = mark_; i < phone->trace().size(); ++i)
      if (phone->trace()[i].number == number) out.push_back(phone->trace()[i].args);
    return out;
  }
  size_t mark_ = 0;

  const ImageObject* object(const std::string& name) {
    for (const ImageObject& o : phone->cpu().objects())
      if (o.name == name) return &o;
    return nullptr;
  }
};

// ---------------------------------------------------------------- the image's objects

TEST_P(GuestMemoryTest, TheImageObjectsComeFromItsSymbolTableLocalsIncluded) {
  const std::vector<ImageObject>& objects = phone->cpu().objects();
  ASSERT_FALSE(objects.empty());
  for (size_t i = 1; i < objects.size(); ++i)
    EXPECT_LE(objects[i - 1].start + objects[i - 1].size, objects[i].start) << "sorted and disjoint at " << i;
  struct Want {
    const char* name;
    uint32_t size;
    bool writable;
  } wants[] = {
      {"mmenu_hdr_txt", 32, true},
      {"csm_text", 32768, true},
      {"config_block", 2772, true},
      {"maincsm", 40, false},
      // A static of the image: a local symbol.
      {"(anonymous namespace)::csm_init_data", 44, true},
  };
  for (const Want& w : wants) {
    const ImageObject* o = object(w.name);
    ASSERT_NE(o, nullptr) << w.name;
    EXPECT_EQ(o->size, w.size) << w.name;
    EXPECT_EQ(o->writable, w.writable) << w.name;
    EXPECT_TRUE(phone->in_image(o->start)) << w.name;
  }
  EXPECT_EQ(object("mmenu_hdr_txt")->start, sym("mmenu_hdr_txt"));
  // The configuration values are fields of config_block, not objects of their own.
  EXPECT_EQ(object("BM1FILE"), nullptr);
  // The literals lie in read-only data no symbol names: one object per stretch.
  bool literal = false;
  for (const ImageObject& o : objects)
    if (o.name.rfind("read-only data in .rodata", 0) == 0 && !o.writable &&
        memmem(at<char>(o.start), o.size, "!SKIP!", 7))
      literal = true;
  EXPECT_TRUE(literal) << "the literal \"!SKIP!\" lies in an unnamed read-only object";
}

// ---------------------------------------------------------------- buffers handed to services

TEST_P(GuestMemoryTest, EveryBufferOutsideItsBlockObjectOrStackIsAFaultNamingTheServiceAndAddress) {
  const uint32_t hdr = sym("mmenu_hdr_txt");  // 32 bytes
  const uint32_t canvas = sym("Canvas");      // 8 bytes
  const uint32_t maincsm = sym("maincsm");    // 40 bytes, read-only
  const uint32_t config = sym("config_block");
  const uint32_t small = malloc(12);
  const uint32_t freed = malloc(12);
  mfree(freed);
  const uint32_t ws = alloc_ws(64);
  const uint32_t freed_ws = alloc_ws(40);
  call("fw_free_ws", freed_ws);
  phone->files().write_all("4:\\f.bin", std::string(64, 'x'));
  const uint32_t path = text("4:\\f.bin");
  std::memset(at<char>(hdr), 'h', 32);
  // fw_read or fw_write of `count` bytes at `buffer`, the file opened for it.
  auto on_file = [&](const char* service, uint32_t flags, uint32_t mode, uint32_t buffer, uint32_t count) {
    const uint32_t h = call("fw_open", path, flags, mode, err());
    call(service, h, buffer, count, err());
    call("fw_close", h, err());
  };

  struct Case {
    const char* name;
    // Makes the call; gives the fault it must cause.
    std::function<std::string()> misuse;
  };
  const Case cases[] = {
      {"a text outside all memory",
       [&] {
         call("fw_strlen", kOutside);
         return "fw_strlen: text at " + hex(kOutside) + " lies in no memory the image may use";
       }},
      {"a text with no NUL in its block",
       [&] {
         const uint32_t b = bytes("abcd");
         call("fw_strlen", b);
         return "fw_strlen: text at " + hex(b) + " has no NUL before the end of the heap block (fw_malloc, 4 bytes";
       }},
      {"a text in a freed block",
       [&] {
         call("fw_strstr", freed, text("x"));
         return "fw_strstr: text at " + hex(freed) + " lies in a freed heap block (fw_malloc, 12 bytes at " +
                hex(freed) + ")";
       }},
      {"a copy into a block too small",
       [&] {
         call("fw_memcpy", small, config, 40);
         return "fw_memcpy: dst (40 bytes at " + hex(small) + ") runs past the end of the heap block (fw_malloc, 12 bytes";
       }},
      {"a copy from outside the arena",
       [&] {
         call("fw_memcpy", hdr, 0x10, 8);
         return "fw_memcpy: src (8 bytes at 0x00000010) lies in no memory the image may use";
       }},
      {"a copy that would run past the arena's end",
       [&] {
         call("fw_memcpy", kArenaBase + kArenaSize - 4, config, 16);
         return "fw_memcpy: dst (16 bytes at " + hex(kArenaBase + kArenaSize - 4) + ") lies in the arena, in no block";
       }},
      {"a copy one byte past an image object",
       [&] {
         call("fw_memcpy", hdr, config, 33);
         EXPECT_EQ(at<char>(hdr)[0], 'h') << "nothing was copied";
         return "fw_memcpy: dst (33 bytes at " + hex(hdr) + ") runs past the end of the image object mmenu_hdr_txt (32 bytes";
       }},
      {"zeroing more bytes than the record",
       [&] {
         call("fw_zeromem", canvas, 52);
         return "fw_zeromem: block (52 bytes at " + hex(canvas) + ") runs past the end of the image object Canvas (8 bytes";
       }},
      {"zeroing a read-only object",
       [&] {
         call("fw_zeromem", maincsm, 40);
         EXPECT_NE(at<CsmDescriptor>(maincsm)->datasize, 0u);
         return "fw_zeromem: block (40 bytes at " + hex(maincsm) + ") would write the read-only image object maincsm";
       }},
      {"a text formatted past its buffer",
       [&] {
         call("fw_sprintf", canvas, text("%08X "), 1);
         return "fw_sprintf: buffer (10 bytes at " + hex(canvas) + ") runs past the end of the image object Canvas";
       }},
      {"a read into a buffer smaller than the count",
       [&] {
         on_file("fw_read", 0x8000, 0x80, hdr, 64);
         return "fw_read: buffer (64 bytes at " + hex(hdr) + ") runs past the end of the image object mmenu_hdr_txt";
       }},
      {"a write from a freed block",
       [&] {
         on_file("fw_write", 0x302, 0x180, freed, 4);
         return "fw_write: data (4 bytes at " + hex(freed) + ") lies in a freed heap block";
       }},
      {"no error word",
       [&] {
         call("fw_open", path, 0x8000, 0x80, 0);
         return std::string("fw_open: err is a null pointer");
       }},
      {"a bounded text whose block ends first",
       [&] {
         const uint32_t b = bytes("abc");
         call("fw_str_to_ws", ws, b, 128);
         return "fw_str_to_ws: text at " + hex(b) + " has no NUL before the end of the heap block (fw_malloc, 3 bytes";
       }},
      {"a text \"%t\" reads outside all memory",
       [&] {
         call("fw_wsprintf", ws, text("%t"), kOutside);
         return "fw_wsprintf: text at " + hex(kOutside) + " lies in no memory the image may use";
       }},
      {"a freed wide string",
       [&] {
         call("fw_wstrlen", freed_ws);
         return "fw_wstrlen: ws at " + hex(freed_ws) + " lies in a freed wide string (fw_alloc_ws";
       }},
      {"a wide string off a word boundary",
       [&] {
         call("fw_wstrlen", ws + 1);
         return "fw_wstrlen: ws at " + hex(ws + 1) + " is not on a 4-byte boundary";
       }},
      {"a GUI record off a word boundary",
       [&] {
         const uint32_t big = bytes(std::string(64, 'g'));
         call("fw_create_gui", big + 2);
         return "fw_create_gui: gui (52 bytes at " + hex(big + 2) + ") is not on a 4-byte boundary";
       }},
      {"a heap block as a wide string",
       [&] {
         call("fw_wstrcpy", ws, small);
         return "fw_wstrcpy: src at " + hex(small) + " is not a wide string";
       }},
      {"a wide string as bytes",
       [&] {
         call("fw_zeromem", ws, 4);
         return "fw_zeromem: block (4 bytes at " + hex(ws) + ") lies in the wide string at " + hex(ws) +
                ", which only the wide-string services handle";
       }},
      {"initial data shorter than the record",
       [&] {
         call("fw_create_csm", maincsm, small, 0);
         return "fw_create_csm: data (44 bytes at " + hex(small) + ") runs past the end of the heap block (fw_malloc, 12 bytes";
       }},
      {"a GUI record in a block too small",
       [&] {
         call("fw_create_gui", small);
         return "fw_create_gui: gui (52 bytes at " + hex(small) + ") runs past the end of the heap block";
       }},
      {"a menu descriptor in an object too small",
       [&] {
         const uint32_t args[8] = {0, 0, canvas, sym("mm_menuhdr"), 0, 1, 0, 0};
         phone->top_level([&] { phone->call_service(KORVI_SVC(fw_create_menu), args, 8); });
         return "fw_create_menu: menu (44 bytes at " + hex(canvas) + ") runs past the end of the image object Canvas";
       }},
      {"colours of two bytes",
       [&] {
         const uint32_t pen = bytes("ab"), brush = bytes("abcd");
         const uint32_t args[9] = {0, 24, 131, 175, 0, 0, 0, pen, brush};
         phone->top_level([&] { phone->call_service(KORVI_SVC(fw_draw_rounded_frame), args, 9); });
         return "fw_draw_rounded_frame: pen (4 bytes at " + hex(pen) + ") runs past the end of the heap block";
       }},
  };
  for (const Case& c : cases) {
    const size_t overlays = phone->overlays.size();
    const std::string fault = c.misuse();
    expect_one_fault(fault, c.name);
    EXPECT_EQ(phone->overlays.size(), overlays) << c.name << ": the body did not run";
  }
  // The same services with their buffers in place are no fault.
  EXPECT_EQ(call("fw_strncmp", bytes("!SKIP!"), text("!SKIP!"), 6), 0u) << "a bounded text needs no NUL";
  call("fw_memcpy", hdr, config, 32);
  call("fw_zeromem", canvas, 8);
  call("fw_wsprintf", ws, text("IDLE Screen"), kOutside);  // no "%t": the text is not read
  EXPECT_EQ(call("fw_sprintf", hdr, text("Korvi2.0: %d dialogs"), 1000000), 25u);
  EXPECT_TRUE(phone->faults().empty()) << faults_text();
  free_blocks();
  mfree(small);
  call("fw_free_ws", ws);
}

// A buffer on the stack of the calling image: from its stack pointer at the
// service call up to the top of the stack (on the host image the thread's,
// on the ARM image the guest's).
TEST_P(GuestMemoryTest, TheLiveStackOfTheCallingImageIsMemoryItMayHand) {
  uint32_t low = 0, top = 0;
  EXPECT_FALSE(phone->cpu().live_stack(&low, &top)) << "no image call asks for a service now";
  // find_name formats its key into a local of 40 bytes: fw_sprintf into the
  // image's own frame.
  const uint32_t app = phone->open_app("App");
  mark();
  const uint32_t name = call("find_name", addr_of(phone->find_task(app)));
  EXPECT_STREQ(at<char>(name), ("Unknown " + hex(addr_of(phone->find_task(app)->desc)).substr(2) + "!").c_str());
  EXPECT_TRUE(phone->faults().empty()) << faults_text();
  const std::vector<std::vector<uint32_t>> sprintf_calls = args_of(KORVI_SVC(fw_sprintf));
  ASSERT_FALSE(sprintf_calls.empty());
  // Where the live stack lies during a service call, as the trace hook sees it.
  phone->on_trace = [&](const TraceEntry&) { phone->cpu().live_stack(&low, &top); };
  call("fw_strlen", text("x"));
  phone->on_trace = nullptr;
  ASSERT_NE(top, 0u);
  // The key lay on the stack, not in an object of the image.
  const uint32_t key = sprintf_calls[0][0];
  EXPECT_FALSE(phone->in_image(key)) << hex(key);
  EXPECT_LT(key, top);
  EXPECT_GT(key, top - (1u << 20));
  // Past the top of the stack; far below the stack pointer of the call.
  call("fw_zeromem", top - 8, 16);
  expect_one_fault(GetParam() == ImageKind::Host
                       ? "fw_zeromem: block (16 bytes at " + hex(top - 8) + ") runs past the end of the live stack"
                       // The image's stub calls at the top of the guest stack: the live stack is empty.
                       : "fw_zeromem: block (16 bytes at " + hex(top - 8) +
                             ") lies in the emulated CPU's own ARM stack, below the live stack",
                   "past the top");
  const uint32_t dead = GetParam() == ImageKind::Host ? low - 0x100000 : top - 0x1000;
  call("fw_zeromem", dead, 16);
  expect_one_fault("fw_zeromem: block (16 bytes at " + hex(dead) + ") lies in " +
                       (GetParam() == ImageKind::Arm ? "the emulated CPU's own ARM stack, below the live stack"
                                                     : "no memory the image may use"),
                   "below the stack pointer");
}

// ---------------------------------------------------------------- no free zeros

TEST_P(GuestMemoryTest, WhatThePhoneHandsOutHoldsTheFillButForTheWordsItSets) {
  // A heap block: all fill.
  const uint32_t block = malloc(52);
  for (uint32_t i = 0; i < 52; ++i) ASSERT_EQ(at<uint8_t>(block)[i], Arena::kFillByte) << i;
  mfree(block);
  // A wide string: empty, its first character the NUL, the rest fill.
  const uint32_t ws = alloc_ws(64);
  EXPECT_EQ(call("fw_wstrlen", ws), 0u);
  const uint16_t* body = at<uint16_t>(at<WsObject>(ws)->body);
  EXPECT_EQ(body[0], 0u);
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(body[i], 0xA5A5u) << i;
  call("fw_free_ws", ws);

  // A task record as its create handler finds it, and a message as the
  // task's message handler finds it.
  std::vector<uint32_t> record, message;
  const uint32_t d = phone->alloc_firmware(sizeof(CsmDescriptor), "descriptor");
  CsmDescriptor* desc = at<CsmDescriptor>(d);
  desc->datasize = 48;
  desc->statesize = 1;  // one state, as the firmware takes it
  desc->states = at<const int32_t>(phone->alloc_firmware(4, "state list"));
  desc->onCreate = at<void(CsmRecord*)>(phone->add_routine("create", [&](const uint32_t* a) {
    record.assign(at<uint32_t>(a[0]), at<uint32_t>(a[0]) + 12);
    at<CsmRecord>(a[0])->state = 0;
    at<CsmRecord>(a[0])->unk20 = 0;
    return 0u;
  }));
  desc->onMessage = at<int(CsmRecord*, Message*)>(phone->add_routine("message", [&](const uint32_t* a) {
    message.assign(at<uint32_t>(a[1]), at<uint32_t>(a[1]) + 4);
    return 1u;
  }));
  desc->onClose = at<void(CsmRecord*)>(phone->add_routine("close", [](const uint32_t*) { return 0u; }));
  const uint32_t below = addr_of(phone->queue()->top);
  const uint32_t id = call("fw_create_csm", d, phone->alloc_firmware(48, "initial data"), 0);
  ASSERT_NE(id, 0u) << faults_text();
  ASSERT_EQ(record.size(), 12u);
  EXPECT_EQ(record[0], 0u) << "next: the new task is topmost";
  EXPECT_EQ(record[1], below) << "prev";
  EXPECT_EQ(record[2], d) << "desc";
  EXPECT_EQ(record[3], id) << "id";
  for (unsigned w = 4; w < 12; ++w) EXPECT_EQ(record[w], Arena::kFillWord) << "word at byte " << 4 * w;
  phone->send_message(id, 0x1234, 5, 6);
  phone->settle();
  ASSERT_EQ(message.size(), 4u);
  EXPECT_EQ(message, (std::vector<uint32_t>{Arena::kFillWord, 0x1234, 5, 6}));
  phone->top_level([&] { phone->close_task(id); });
  EXPECT_TRUE(phone->faults().empty()) << faults_text();
}

TEST_P(GuestMemoryTest, ACreateHandlerMustSetStateAndTheWordAtByte20) {
  struct Case {
    const char* name;
    bool state, word20;
    const char* fault;  // null: none
  } cases[] = {
      {"neither", false, false, "left state (byte 16) and the word at byte 20 of its record unset"},
      {"state only", true, false, "left the word at byte 20 of its record unset"},
      {"byte 20 only", false, true, "left state (byte 16) of its record unset"},
      {"both", true, true, nullptr},
  };
  for (const Case& c : cases) {
    const uint32_t d = phone->alloc_firmware(sizeof(CsmDescriptor), "descriptor");
    CsmDescriptor* desc = at<CsmDescriptor>(d);
    desc->datasize = sizeof(CsmRecord);
    desc->statesize = 1;  // one state, as the firmware takes it
    desc->states = at<const int32_t>(phone->alloc_firmware(4, "state list"));
    desc->onCreate = at<void(CsmRecord*)>(phone->add_routine("create", [c](const uint32_t* a) {
      if (c.state) at<CsmRecord>(a[0])->state = 0;
      if (c.word20) at<CsmRecord>(a[0])->unk20 = 0;
      return 0u;
    }));
    desc->onMessage = at<int(CsmRecord*, Message*)>(phone->add_routine("message", [](const uint32_t*) { return 1u; }));
    desc->onClose = at<void(CsmRecord*)>(phone->add_routine("close", [](const uint32_t*) { return 0u; }));
    const uint32_t id = call("fw_create_csm", d, phone->alloc_firmware(sizeof(CsmRecord), "initial data"), 0);
    ASSERT_NE(id, 0u) << c.name;
    if (c.fault) {
      expect_one_fault("fw_create_csm: the create handler of task " + std::to_string(id) + " (descriptor " + hex(d) +
                           ") " + c.fault,
                       c.name);
    } else {
      EXPECT_TRUE(phone->faults().empty()) << c.name << faults_text();
    }
    phone->find_task(id)->state = -3;
    phone->top_level([] {});
  }
}

TEST_P(GuestMemoryTest, AGuiRecordWithAWordLeftUnsetIsAFault) {
  // The idle-switch window's record as the image makes it, but zeroed only
  // up to byte 40.
  const uint32_t gui = malloc(sizeof(GuiRecord));
  call("fw_zeromem", gui, 40);
  GuiRecord* g = at<GuiRecord>(gui);
  g->canvas = at<const Rect>(sym("Canvas"));
  g->methods = at<const void* const>(sym("gui_methods"));
  g->free_fn = at<void>(call("fw_mfree_address"));
  g->word48 = 2;
  const size_t windows = phone->gui().windows().size();
  EXPECT_EQ(call("fw_create_gui", gui), 0u);
  expect_one_fault("fw_create_gui: the word at byte 40 of the GUI record at " + hex(gui) + " was never set", "byte 40");
  EXPECT_EQ(phone->gui().windows().size(), windows);
  mfree(gui);
}

// ---------------------------------------------------------------- freed blocks

TEST_P(GuestMemoryTest, AFreedBlockStaysPoisonedAndOutOfReuseFor64BlocksAnd256KiB) {
  const Arena& arena = phone->arena();
  std::vector<uint32_t> order;  // every block freed here, in order
  const uint32_t first = malloc(12);
  mfree(first);
  order.push_back(first);
  EXPECT_TRUE(arena.in_quarantine(first));
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(at<uint8_t>(first)[i], Arena::kFreedByte) << i;
  // Many small blocks freed after it: more than 64, far from 256 KiB.
  for (int i = 0; i < 200; ++i) {
    const uint32_t b = malloc(12);
    ASSERT_EQ(arena.quarantined(b), nullptr) << "a new block is never in the quarantine";
    EXPECT_NE(b, first) << i;
    mfree(b);
    order.push_back(b);
  }
  EXPECT_TRUE(arena.in_quarantine(first)) << "64 blocks are not enough without 256 KiB";
  // Big blocks: once 64 blocks and 256 KiB were freed after it, it leaves.
  while (arena.in_quarantine(first)) {
    const uint32_t b = malloc(Arena::kQuarantineBytes / 64);
    ASSERT_NE(b, first);
    mfree(b);
    order.push_back(b);
    ASSERT_LT(order.size(), 1000u);
  }
  EXPECT_GE(arena.quarantine_blocks(), Arena::kQuarantineBlocks);
  EXPECT_GE(arena.quarantine_bytes(), Arena::kQuarantineBytes);
  // First in, first out: what is still kept is everything freed after some
  // point, the last 64 blocks at least.
  size_t kept = 0;
  while (kept < order.size() && !arena.in_quarantine(order[kept])) ++kept;
  for (size_t i = kept; i < order.size(); ++i) EXPECT_TRUE(arena.in_quarantine(order[i])) << i;
  EXPECT_GE(order.size() - kept, Arena::kQuarantineBlocks);

  // Freeing it again, or a pointer into it, is a fault.
  const uint32_t again = malloc(24);
  mfree(again);
  mfree(again);
  expect_one_fault("double free of the heap block at " + hex(again), "double free");
  mfree(again + 8);
  expect_one_fault("fw_mfree of " + hex(again + 8) + ", inside the freed heap block at " + hex(again), "inside");
}

// The records the image links and the descriptors it points them to: the
// phone reads them only where they can be read, and says so.
TEST_P(GuestMemoryTest, RecordsAndDescriptorsTheImageBrokeAreAFaultNotACrash) {
  const uint32_t app = phone->open_app("App");
  CsmRecord* rec = phone->find_task(app);
  const CsmDescriptor* desc = rec->desc;
  // A descriptor pointer off a word boundary is no descriptor either.
  rec->desc = reinterpret_cast<const CsmDescriptor*>(reinterpret_cast<const char*>(desc) + 1);
  phone->send_message(app, 0x1234);
  phone->settle();
  expect_one_fault("the descriptor of task " + std::to_string(app) + " at " + hex(addr_of(desc) + 1) +
                       " cannot be read",
                   "a message, descriptor off a word boundary");
  rec->desc = at<const CsmDescriptor>(kOutside);
  phone->send_message(app, 0x1234);
  phone->settle();
  expect_one_fault("the descriptor of task " + std::to_string(app) + " at " + hex(kOutside) + " cannot be read",
                   "a message");
  rec->desc = desc;

  // Links to nowhere: the front window and the stack stop there.
  CsmQueue* q = phone->queue();
  CsmRecord* top = q->top;
  const size_t tasks = phone->stack().size();
  q->top = at<CsmRecord>(kOutside);
  EXPECT_EQ(phone->gui().front(), 0u) << "no window is found through a broken link";
  q->top = top;
  top->prev->next = at<CsmRecord>(kOutside);
  EXPECT_EQ(phone->stack().size(), tasks - 1) << "the walk stops at the broken link";
  top->prev->next = top;
  EXPECT_NE(phone->gui().front(), 0u);
  EXPECT_EQ(phone->stack().size(), tasks);

  // A task made after the image wrote over the queue's topmost word: that
  // word is reported and not written through.
  {
    CsmRecord* const below = q->top;
    q->top = at<CsmRecord>(kOutside);
    const uint32_t late = phone->open_app("Late");
    const std::vector<std::string> faults = take_faults();
    ASSERT_FALSE(faults.empty());
    EXPECT_EQ(faults[0], "a new task: the queue's topmost record " + hex(kOutside) + " is no live task's record");
    CsmRecord* r = phone->find_task(late);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->prev, nullptr);
    below->next = r;
    r->prev = below;
    phone->top_level([] {});
    EXPECT_TRUE(phone->faults().empty()) << faults_text();
    phone->top_level([&] { phone->close_task(late); });
  }
  // A window made at the top level takes the topmost task as its owner:
  // not through a topmost word the image wrote over.
  {
    CsmRecord* const topmost = q->top;
    uint32_t menu = 0;
    phone->top_level([&] {
      q->top = at<CsmRecord>(kOutside);
      const uint32_t args[8] = {0, 0, sym("bm_menu"), sym("bm_menuhdr"), 0, 1, 0, 0};
      menu = phone->call_service(KORVI_SVC(fw_create_menu), args, 8);
      q->top = topmost;
    });
    ASSERT_NE(menu, 0u) << faults_text();
    EXPECT_EQ(phone->gui().window(menu)->owner, 0u) << "no task owns it";
    EXPECT_TRUE(phone->faults().empty()) << faults_text();
    call("fw_close_gui", menu, 1);
    phone->settle();
    EXPECT_TRUE(phone->faults().empty()) << faults_text();
  }
  // A task closed after the image wrote over its link down: the link is
  // reported and not written through, and the task closes.
  const uint32_t upper = phone->open_app("Upper");
  CsmRecord* under = phone->find_task(upper)->prev;
  phone->find_task(upper)->prev = at<CsmRecord>(kOutside);
  phone->top_level([&] { phone->close_task(upper); });
  EXPECT_EQ(phone->find_task(upper), nullptr);
  const std::vector<std::string> closing = take_faults();
  ASSERT_FALSE(closing.empty());
  EXPECT_EQ(closing[0], "closing task " + std::to_string(upper) + ": its prev link " + hex(kOutside) +
                            " is no live task's record");
  under->next = nullptr;
  q->top = under;
  phone->top_level([] {});
  EXPECT_TRUE(phone->faults().empty()) << faults_text();

  rec->desc = at<const CsmDescriptor>(kOutside);
  phone->top_level([&] { phone->close_task(app); });
  expect_one_fault("the descriptor of task " + std::to_string(app) + " at " + hex(kOutside) + " cannot be read",
                   "closing");
  EXPECT_EQ(phone->find_task(app), nullptr) << "the task is closed all the same";
}

// The message handlers of the phone's own tasks are firmware routines the
// image can call (Korvi calls the idle task's saved one): called with what
// is no record of theirs or no message, they say so and touch nothing.
TEST_P(GuestMemoryTest, ThePhonesOwnMessageHandlersCheckWhatTheyAreCalledWith) {
  std::string error;
  const uint32_t editor = phone->launcher().open_editor(kFirstConfig, &error);
  ASSERT_NE(editor, 0u) << error;
  const uint32_t app = phone->open_app("App");
  const uint32_t idle = addr_of(phone->idle());
  // The idle task's own handler, as Korvi saved it when it patched the descriptor.
  const uint32_t idle_handler = addr_of(*var<CsmMessageHandler>("old_icsm_onMessage"));
  const uint32_t editor_handler = addr_of(phone->find_task(editor)->desc->onMessage);
  const uint32_t other = addr_of(phone->find_task(app));
  const uint32_t message = phone->alloc_firmware(sizeof(Message) + 4, "message");
  at<Message>(message)->code = 0x1234;
  const struct Case {
    const char* name;
    uint32_t handler, record, message;
    std::string fault;
  } cases[] = {
      {"idle handler, another task's record", idle_handler, other, message,
       "the idle task's message handler was called with " + hex(other) + ", which is not its task's record"},
      {"idle handler, no message", idle_handler, idle, 0,
       "the idle task's message handler was called with 0x00000000 as its message, which cannot be read"},
      {"idle handler, a message off a word boundary", idle_handler, idle, message + 2,
       "the idle task's message handler was called with " + hex(message + 2) + " as its message"},
      {"editor handler, no task's record", editor_handler, message, message,
       "the editor's message handler was called with " + hex(message) + ", which is not a live task's record"},
      {"editor handler, a message outside all memory", editor_handler, other, kOutside,
       "the editor's message handler was called with " + hex(kOutside) + " as its message"},
  };
  const size_t idle_messages = phone->idle_messages.size();
  for (const Case& c : cases) {
    uint32_t r = 1;
    phone->top_level([&] { r = phone->invoke(c.handler, c.record, c.message); });
    EXPECT_EQ(r, 0u) << c.name;
    expect_one_fault(c.fault, c.name);
  }
  EXPECT_EQ(phone->idle_messages.size(), idle_messages) << "the idle handler took no message";
  EXPECT_NE(phone->find_task(app)->state, -3) << "the editor's handler wrote nothing";
  // Called as the firmware calls them, they take the message.
  phone->top_level([&] { phone->invoke(idle_handler, idle, message); });
  EXPECT_EQ(phone->idle_messages.size(), idle_messages + 1);
  EXPECT_TRUE(phone->faults().empty()) << faults_text();
  phone->free_firmware(message);
  phone->top_level([&] { phone->close_task(editor); });
  phone->settle();
  take_faults();
}

KORVI_BOTH_IMAGES(GuestMemoryTest);

}  // namespace
}  // namespace korvi::test
