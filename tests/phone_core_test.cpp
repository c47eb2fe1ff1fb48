// The simulated phone's own rules: services by number, strict heap and wide
// strings, files, the scheduler lock and the task stack.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "tests/fixture.h"

namespace korvi::test {
namespace {

class PhoneCore : public PhoneTest {
 public:
  uint32_t svc(uint32_t number, std::vector<uint32_t> args = {}) {
    const ServiceInfo* info = service_info(number);
    args.resize(info ? info->count : args.size());
    uint32_t r = 0;
    phone->top_level([&] { r = phone->call_service(number, args.data(), static_cast<unsigned>(args.size())); });
    return r;
  }
  uint32_t alloc(uint32_t size) { return svc(KORVI_SVC(fw_malloc), {size}); }
  void mfree(uint32_t block) { svc(KORVI_SVC(fw_mfree), {block}); }
  uint32_t alloc_ws(uint32_t capacity) { return svc(KORVI_SVC(fw_alloc_ws), {capacity}); }
  void free_ws(uint32_t ws) { svc(KORVI_SVC(fw_free_ws), {ws}); }
  uint32_t text(const std::string& s) { return phone->firmware_text(s); }
  uint32_t err() { return phone->alloc_firmware(4, "error word"); }
  std::string faults_text() {
    std::string out;
    for (const std::string& f : phone->faults()) out += "\n  " + f;
    return out;
  }
  bool has_fault(const std::string& part) {
    for (const std::string& f : phone->faults())
      if (f.find(part) != std::string::npos) return true;
    return false;
  }
};

TEST_P(PhoneCore, KeptValuesAnswerUnderTheNumberWithBit0x8000) {
  EXPECT_EQ(svc(KORVI_SVC(fw_csm_root)), addr_of(phone->root()));
  EXPECT_EQ(svc(KORVI_SVC(fw_screen_width)), 132u);
  EXPECT_EQ(svc(KORVI_SVC(fw_screen_height)), 176u);
  uint32_t free_routine = svc(KORVI_SVC(fw_mfree_address));
  EXPECT_NE(free_routine, 0u);
  EXPECT_NE(svc(KORVI_SVC(fw_seqkiller_address)), 0u);
  EXPECT_NE(svc(KORVI_SVC(fw_seqkiller_address)), free_routine);
  EXPECT_TRUE(phone->faults().empty());

  // The free routine behind fw_mfree_address is the one fw_mfree uses: it frees a block.
  uint32_t block = alloc(16);
  // Calls the routine by its address instead of its service number. The mfree that follows must
  // then find the block already freed.
  phone->top_level([&] { phone->invoke(free_routine, block); });
  EXPECT_TRUE(phone->faults().empty());
  mfree(block);
  EXPECT_TRUE(has_fault("double free"));
  take_faults();
}

TEST_P(PhoneCore, ServicesThatDoNotExistOrKeepNothingAreFaults) {
  struct Case {
    uint32_t number;
    const char* fault;
  } cases[] = {
      {0x0999, "unknown service"},
      {KORVI_SVC(fw_malloc) | 0x8000, "keeps nothing"},  // fw_malloc is a routine of its own, it keeps no value
  };
  for (const Case& c : cases) {
    uint32_t args[4] = {};
    // Numbers with bit 0x8000 ask for a kept value and take no arguments. The unknown number
    // 0x0999 lacks the bit and is called with one.
    phone->top_level([&] { phone->call_service(c.number, args, c.number & 0x8000 ? 0 : 1); });
    EXPECT_TRUE(has_fault(c.fault)) << std::hex << c.number;
    take_faults();
  }
  // A known service called with the wrong number of arguments.
  uint32_t args[4] = {};
  // Not through svc(), which would resize the list to the registered count and hide the mismatch.
  phone->top_level([&] { phone->call_service(KORVI_SVC(fw_malloc), args, 2); });
  EXPECT_TRUE(has_fault("fw_malloc called with 2 arguments"));
  take_faults();
}

TEST_P(PhoneCore, HeapMisuseIsReported) {
  struct Case {
    const char* name;
    // Receives the fixture as a PhoneCore&, which is why the helpers are public: the test's own
    // class derives from PhoneCore and could not reach protected members through such a reference.
    std::function<void(PhoneCore&)> misuse;
    const char* fault;
  };
  // A rejected free leaves its block allocated, so the cases that pass a wrong address or use the
  // wrong routine free the block properly afterwards. In the write case a block of 12 bytes has
  // offsets 0 to 11, and offset 12 is the first one past it. That write is a plain memory access,
  // noticed only once mfree runs.
  const Case cases[] = {
      {"double free", [](PhoneCore& t) { uint32_t b = t.alloc(12); t.mfree(b); t.mfree(b); }, "double free"},
      {"foreign pointer", [](PhoneCore& t) { t.mfree(kArenaBase + 0x12345); }, "not a heap block"},
      {"inside a block", [](PhoneCore& t) { uint32_t b = t.alloc(12); t.mfree(b + 4); t.mfree(b); },
       "not a heap block"},
      {"wide string freed as a block", [](PhoneCore& t) { uint32_t w = t.alloc_ws(40); t.mfree(w); t.free_ws(w); },
       "fw_mfree of a wide string"},
      {"block freed as a wide string", [](PhoneCore& t) { uint32_t b = t.alloc(52); t.free_ws(b); t.mfree(b); },
       "no wide string"},
      {"write past the end", [](PhoneCore& t) { uint32_t b = t.alloc(12); at<uint8_t>(b)[12] = 1; t.mfree(b); },
       "past its end"},
      {"null", [](PhoneCore& t) { t.mfree(0); }, "null pointer"},
  };
  for (const Case& c : cases) {
    c.misuse(*this);
    EXPECT_TRUE(has_fault(c.fault)) << c.name;
    take_faults();
  }
}

// An image in a loop can misuse the firmware millions of times: the phone
// keeps the first faults and counts the rest, so its memory stays bounded.
TEST_P(PhoneCore, FaultsPastTheFirstThousandAreCountedNotKept) {
  const uint32_t bogus = text("no heap block");
  const size_t extra = 500;
  for (size_t i = 0; i < Phone::kKeptFaults + extra; ++i) mfree(bogus + 1);
  const std::vector<std::string>& f = phone->faults();
  ASSERT_EQ(f.size(), Phone::kKeptFaults + 1);
  EXPECT_NE(f[Phone::kKeptFaults - 1].find(hex(bogus + 1)), std::string::npos) << f[Phone::kKeptFaults - 1];
  EXPECT_EQ(f.back(), "500 more fault(s) after these, not kept");
  take_faults();
  mfree(bogus + 1);
  ASSERT_EQ(phone->faults().size(), 1u) << "the count starts again after the faults are taken";
  EXPECT_NE(phone->faults()[0].find(hex(bogus + 1)), std::string::npos);
  take_faults();
  phone->free_firmware(bogus);
}

// Between two phones the arena's addresses stay reserved, so that nothing
// else the process maps (the emulator's buffers, sanitizer memory) takes
// them and leaves the next phone without its arena.
TEST_P(PhoneCore, TheArenaStaysReservedBetweenPhones) {
  phone->shutdown();
  take_faults();
  phone.reset();
  void* const base = reinterpret_cast<void*>(static_cast<uintptr_t>(kArenaBase));
  void* p = mmap(base, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  const int error = errno;
  if (p != MAP_FAILED) munmap(p, 4096);
  EXPECT_EQ(p, MAP_FAILED) << "the arena's range was free for another mapping";
  EXPECT_EQ(error, EEXIST);
  reboot(default_options());
  const uint32_t block = alloc(16);
  ASSERT_NE(block, 0u);
  EXPECT_TRUE(phone->arena().contains(block, 16));
  std::memset(at<void>(block), 0x5A, 16);  // its pages are mapped again, writable
  mfree(block);
}

TEST_P(PhoneCore, LeaksAreReportedAtShutdown) {
  uint32_t block = alloc(2772);
  uint32_t ws = alloc_ws(64);
  ASSERT_NE(block, 0u);
  ASSERT_NE(ws, 0u);
  phone->shutdown();
  std::vector<std::string> faults = take_faults();
  // An ASSERT, because the two lines below index the list. The faults come in the order of the
  // allocations.
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_NE(faults[0].find("heap block of 2772 bytes"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("wide string"), std::string::npos) << faults[1];
}

TEST_P(PhoneCore, AllocationFailuresCanBeInjected) {
  phone->fail_malloc_nth(2);
  EXPECT_NE(alloc(12), 0u);     // 1st
  EXPECT_EQ(alloc_ws(40), 0u);  // 2nd: wide strings count as allocations too
  uint32_t third = alloc(12);
  EXPECT_NE(third, 0u);
  // Chooses by size instead of by count: the request for 52 bytes fails and the one for 44 still
  // succeeds.
  phone->fail_malloc_size(52);
  EXPECT_EQ(alloc(52), 0u);
  uint32_t other = alloc(44);
  EXPECT_NE(other, 0u);
  mfree(third);
  mfree(other);
  // The block from the 1st allocation stays: a leak, reported at shutdown.
  phone->shutdown();
  EXPECT_EQ(take_faults().size(), 1u);
}

TEST_P(PhoneCore, WideStringsNeverTakeMoreThanTheirCapacity) {
  // Capacity 5 is one less than the six characters of "123456" and well below the eleven of "IDLE
  // Screen", so each writer below overruns it.
  uint32_t small = alloc_ws(5);
  uint32_t big = alloc_ws(40);
  svc(KORVI_SVC(fw_wsprintf), {big, text("IDLE Screen"), 0});
  EXPECT_EQ(svc(KORVI_SVC(fw_wstrlen), {big}), 11u);
  EXPECT_TRUE(phone->faults().empty());

  struct Case {
    const char* name;
    std::function<void()> write;
  } cases[] = {
      {"wstrcpy", [&] { svc(KORVI_SVC(fw_wstrcpy), {small, big}); }},
      {"wsprintf", [&] { svc(KORVI_SVC(fw_wsprintf), {small, text("%t"), text("123456")}); }},
      {"str_to_ws", [&] { svc(KORVI_SVC(fw_str_to_ws), {small, text("123456"), 128}); }},
  };
  for (auto& c : cases) {
    c.write();
    EXPECT_TRUE(has_fault("into a wide string of capacity 5")) << c.name;
    take_faults();
    // Reporting the overrun is not enough: the string must also stay within its capacity and the
    // guard of its block must be untouched.
    EXPECT_LE(svc(KORVI_SVC(fw_wstrlen), {small}), 5u) << c.name;
    EXPECT_TRUE(phone->arena().guard_intact(small)) << c.name;
  }
  // Exactly the capacity fits.
  svc(KORVI_SVC(fw_str_to_ws), {small, text("12345"), 128});
  EXPECT_TRUE(phone->faults().empty());
  // str_to_ws takes at most its count of characters.
  svc(KORVI_SVC(fw_str_to_ws), {big, text("abcdef"), 3});
  EXPECT_EQ(svc(KORVI_SVC(fw_wstrlen), {big}), 3u);
  free_ws(small);
  free_ws(big);
}

TEST_P(PhoneCore, Cp1251TextsBecomeTheirCharacters) {
  // "Korvi установлен!" as cp1251 bytes.
  const std::string cp1251 = "Korvi \xF3\xF1\xF2\xE0\xED\xEE\xE2\xEB\xE5\xED!";
  uint32_t ws = alloc_ws(40);
  svc(KORVI_SVC(fw_wsprintf), {ws, text("%t"), text(cp1251)});
  std::u16string wide = phone->wide().get(ws);
  EXPECT_EQ(wide_to_utf8(wide), "Korvi установлен!");
  // "Korvi " takes indexes 0 to 5, so index 6 is the first Cyrillic letter, the byte F3 in cp1251.
  EXPECT_EQ(wide[6], u'\u0443');
  EXPECT_EQ(cp1251_to_utf8(cp1251), "Korvi установлен!");
  EXPECT_EQ(utf8_to_cp1251("Невозможно"), "\xCD\xE5\xE2\xEE\xE7\xEC\xEE\xE6\xED\xEE");
  free_ws(ws);
}

TEST_P(PhoneCore, SprintfFormatsTheThreeFormsKorviUses) {
  uint32_t buf = phone->alloc_firmware(40, "buffer");
  struct Case {
    const char* format;
    uint32_t value;
    const char* out;
  } cases[] = {
      {"%08X ", 0x2000ABCu, "02000ABC "},
      {"Unknown %08X!", 0xDEADBEEFu, "Unknown DEADBEEF!"},
      {"Korvi2.0: %d dialogs", 4294967295u, "Korvi2.0: -1 dialogs"},
      {"Korvi2.0: %d dialogs", 2147483647u, "Korvi2.0: 2147483647 dialogs"},
  };
  for (const Case& c : cases) {
    // The result is the length without the terminator. With %d the value is read as signed, so
    // 4294967295 prints as -1.
    EXPECT_EQ(svc(KORVI_SVC(fw_sprintf), {buf, text(c.format), c.value}), std::strlen(c.out));
    EXPECT_STREQ(at<char>(buf), c.out);
  }
  svc(KORVI_SVC(fw_sprintf), {buf, text("%s"), 0});
  EXPECT_TRUE(has_fault("unsupported format"));
  take_faults();
  uint32_t tiny = phone->alloc_firmware(4, "tiny buffer");
  // "%08X " makes nine characters and a terminator, ten bytes for a record of four. The fault
  // names that full size.
  svc(KORVI_SVC(fw_sprintf), {tiny, text("%08X "), 1});
  EXPECT_TRUE(has_fault("fw_sprintf: buffer (10 bytes at " + hex(tiny) + ") runs past the end of the firmware record"))
      << ::testing::PrintToString(phone->faults());
  take_faults();
}

TEST_P(PhoneCore, FilesOpenByFlagsAndFaultsAreInjectedPerPath) {
  const std::string path = "4:\\ZBin\\etc\\test.bin";
  // The result is cast to signed so that a failed open compares equal to -1. In the calls below
  // 0x8000 opens an existing file for reading, and 0x302 opens for writing, creating or emptying
  // the file.
  auto open = [&](uint32_t flags, uint32_t mode) {
    return static_cast<int32_t>(svc(KORVI_SVC(fw_open), {text(path), flags, mode, err()}));
  };
  uint32_t buf = phone->alloc_firmware(64, "buffer");

  EXPECT_EQ(open(0x8000, 0x80), -1) << "reading needs an existing file";
  int h = open(0x302, 0x180);
  ASSERT_GE(h, 0) << "writing creates a missing file";
  std::memcpy(at<char>(buf), "0123456789", 10);
  EXPECT_EQ(static_cast<int32_t>(svc(KORVI_SVC(fw_write), {static_cast<uint32_t>(h), buf, 10, err()})), 10);
  svc(KORVI_SVC(fw_close), {static_cast<uint32_t>(h), err()});
  std::string data;
  ASSERT_TRUE(phone->files().read_all(path, &data));
  EXPECT_EQ(data, "0123456789");

  h = open(0x8000, 0x80);
  ASSERT_GE(h, 0);
  EXPECT_EQ(static_cast<int32_t>(svc(KORVI_SVC(fw_write), {static_cast<uint32_t>(h), buf, 1, err()})), -1)
      << "read-only handle";
  // 64 bytes are asked for and the file holds 10, so a short count is the normal end of the file
  // and not an error.
  EXPECT_EQ(static_cast<int32_t>(svc(KORVI_SVC(fw_read), {static_cast<uint32_t>(h), buf, 64, err()})), 10)
      << "short at the end";
  svc(KORVI_SVC(fw_close), {static_cast<uint32_t>(h), err()});

  h = open(0x302, 0x180);
  svc(KORVI_SVC(fw_close), {static_cast<uint32_t>(h), err()});
  ASSERT_TRUE(phone->files().read_all(path, &data));
  EXPECT_EQ(data, "") << "opening for writing empties the file";

  phone->files().write_all(path, "abcdef");
  // A reference to the settings for this path, so each change below acts on the calls that follow
  // it. One setting is put back before the next is tried, up to the write limit, which stays while
  // opening is made to fail.
  auto& f = phone->files().faults_for(path);
  f.read_limit = 2;
  h = open(0x8000, 0x80);
  EXPECT_EQ(static_cast<int32_t>(svc(KORVI_SVC(fw_read), {static_cast<uint32_t>(h), buf, 64, err()})), 2);
  svc(KORVI_SVC(fw_close), {static_cast<uint32_t>(h), err()});
  f.read_limit = -1;
  f.read_error = true;
  h = open(0x8000, 0x80);
  EXPECT_LT(static_cast<int32_t>(svc(KORVI_SVC(fw_read), {static_cast<uint32_t>(h), buf, 64, err()})), 0);
  svc(KORVI_SVC(fw_close), {static_cast<uint32_t>(h), err()});
  f.read_error = false;
  f.write_limit = 3;
  h = open(0x302, 0x180);
  EXPECT_EQ(static_cast<int32_t>(svc(KORVI_SVC(fw_write), {static_cast<uint32_t>(h), buf, 10, err()})), 3);
  svc(KORVI_SVC(fw_close), {static_cast<uint32_t>(h), err()});
  f.open_fails = true;
  EXPECT_EQ(open(0x8000, 0x80), -1);
  EXPECT_EQ(open(0x302, 0x180), -1);
  // Injected failures show up as results of the services. They are not misuse by the caller, so no
  // fault is recorded.
  EXPECT_TRUE(phone->faults().empty());

  // A handle closed twice is a fault; a missing error word too.
  svc(KORVI_SVC(fw_close), {static_cast<uint32_t>(h), err()});
  EXPECT_TRUE(has_fault("not open"));
  take_faults();
}

TEST_P(PhoneCore, PathsStayOnTheirDrive) {
  Files& files = phone->files();
  const std::string root = files.root();
  EXPECT_EQ(files.host_path("4:\\ZBin\\etc\\Korvi.bcfg"), root + "/4/ZBin/etc/Korvi.bcfg");
  EXPECT_EQ(files.host_path("0:\\a"), root + "/0/a");
  // The good form is a digit, a colon, a backslash and names joined by single backslashes. Each
  // entry breaks it somewhere: no drive or no backslash after it, a letter as the drive, a "." or
  // ".." part, a doubled backslash or a forward slash.
  for (const char* bad : {"", "4:", "4:ZBin", "x:\\a", "4:\\..\\..\\etc\\passwd", "4:\\a\\.\\b", "4:\\a\\\\b",
                          "4:\\a/../../b", "/etc/passwd"})
    EXPECT_EQ(files.host_path(bad), "") << bad;
  // The flags would create a missing file, yet a path that climbs out of its drive is refused.
  EXPECT_EQ(static_cast<int32_t>(svc(KORVI_SVC(fw_open), {text("4:\\..\\x"), 0x302, 0x180, err()})), -1);
}

TEST_P(PhoneCore, TheSchedulerLockMustBeBalancedWhenAHandlerReturns) {
  // svc() ends its action right after the lock is taken, so the lock counts as still held when the
  // handler returns.
  svc(KORVI_SVC(fw_lock_sched));
  EXPECT_TRUE(has_fault("lock is held (1)"));
  take_faults();
  // Reporting the held lock also resets the depth to 0. The unlock below therefore has no lock to
  // match.
  EXPECT_EQ(phone->lock_depth(), 0);
  svc(KORVI_SVC(fw_unlock_sched));
  EXPECT_TRUE(has_fault("without fw_lock_sched"));
  take_faults();
  // All four calls share one action, so the depth goes 1, 2, 1, 0 and is balanced when it ends.
  phone->top_level([&] {
    uint32_t none[1] = {};
    phone->call_service(KORVI_SVC(fw_lock_sched), none, 0);
    phone->call_service(KORVI_SVC(fw_lock_sched), none, 0);
    phone->call_service(KORVI_SVC(fw_unlock_sched), none, 0);
    phone->call_service(KORVI_SVC(fw_unlock_sched), none, 0);
  });
  EXPECT_TRUE(phone->faults().empty());
}

// The user's part of the stack leaves out the two daemons the phone boots
// with, and nothing else: an application may carry a daemon's name.
TEST_P(PhoneCore, TheUsersStackIsTheStackWithoutTheDaemons) {
  phone->open_app("A");
  phone->open_app("daemon:net");
  std::vector<std::string> names;
  for (CsmRecord* r : phone->user_stack()) names.push_back(phone->task_name(r));
  EXPECT_EQ(names, (std::vector<std::string>{"idle", "A", "daemon:net"}));
  const std::vector<CsmRecord*> stack = phone->stack();
  ASSERT_EQ(stack.size(), 5u);
  // The daemons sit at indexes 0 and 1. The application named "daemon:net" is at index 4 and must
  // not count as one, so the name can't be what decides.
  for (size_t i = 0; i < stack.size(); ++i) EXPECT_EQ(phone->is_daemon(stack[i]), i < 2) << i;
  EXPECT_FALSE(phone->is_daemon(nullptr));
}

TEST_P(PhoneCore, TheStackIsCheckedAfterEveryAction) {
  uint32_t a = phone->open_app("A");
  uint32_t b = phone->open_app("B");
  const uint32_t gone = phone->open_app("C");
  CsmRecord* rc = phone->find_task(gone);
  phone->top_level([&] { phone->close_task(gone); });
  std::vector<std::string> names;
  for (CsmRecord* r : phone->stack()) names.push_back(phone->task_name(r));
  EXPECT_EQ(names, (std::vector<std::string>{"daemon:mmi", "daemon:net", "idle", "A", "B"}));
  EXPECT_EQ(phone->queue()->top, phone->find_task(b));
  EXPECT_EQ(static_cast<uint32_t>(phone->root()->idle_id), phone->idle_id());
  ASSERT_TRUE(phone->faults().empty()) << faults_text();

  // Every way the links can be broken, each mended before the next.
  CsmRecord* ra = phone->find_task(a);
  CsmRecord* rb = phone->find_task(b);
  CsmRecord* idle = &phone->idle()->base;
  CsmRecord* bottom = phone->queue()->bottom;
  CsmRecord* stranger = at<CsmRecord>(phone->alloc_firmware(sizeof(CsmRecord), "no task's record"));
  struct Case {
    const char* name;
    std::function<void()> break_it, mend;
    const char* fault;
  } cases[] = {
      {"cycle", [&] { rb->next = ra; }, [&] { rb->next = nullptr; }, "cycle"},
      {"record linked to itself", [&] { rb->next = rb; }, [&] { rb->next = nullptr; }, "cycle"},
      {"record linked twice: the idle record again on top", [&] { rb->next = idle; }, [&] { rb->next = nullptr; },
       "cycle"},
      {"cycle to the bottom", [&] { rb->next = bottom; }, [&] { rb->next = nullptr; }, "cycle"},
      {"lost", [&] { ra->next = nullptr; }, [&] { ra->next = rb; }, "1 live task(s) are not in the stack"},
      {"bottom lost", [&] { phone->queue()->bottom = nullptr; }, [&] { phone->queue()->bottom = bottom; },
       "5 live task(s) are not in the stack"},
      {"bypassed: B's links skip A", [&] { idle->next = rb, rb->prev = idle; }, [&] { idle->next = ra, rb->prev = ra; },
       "1 live task(s) are not in the stack"},
      {"bypassed on one side", [&] { idle->next = rb; }, [&] { idle->next = ra; }, "prev of B"},
      {"prev", [&] { rb->prev = ra->prev; }, [&] { rb->prev = ra; }, "prev of B"},
      {"prev of the bottom record", [&] { bottom->prev = rb; }, [&] { bottom->prev = nullptr; },
       "prev of daemon:mmi"},
      {"prev null in the middle", [&] { ra->prev = nullptr; }, [&] { ra->prev = idle; }, "prev of A"},
      {"freed record in the stack", [&] { rb->next = rc; }, [&] { rb->next = nullptr; }, "in the stack is no live task"},
      {"record of no task in the stack", [&] { rb->next = stranger; }, [&] { rb->next = nullptr; },
       "in the stack is no live task"},
      {"record of no task in the middle", [&] { idle->next = stranger; }, [&] { idle->next = ra; },
       "in the stack is no live task"},
      {"top not the last record", [&] { phone->queue()->top = ra; }, [&] { phone->queue()->top = rb; },
       "topmost record is not the last"},
      {"top null", [&] { phone->queue()->top = nullptr; }, [&] { phone->queue()->top = rb; },
       "topmost record is not the last"},
  };
  for (auto& c : cases) {
    phone->top_level(c.break_it);
    ASSERT_EQ(phone->faults().size(), 1u) << c.name << faults_text();
    EXPECT_TRUE(has_fault("broken task stack: ") && has_fault(c.fault)) << c.name << ": " << faults_text();
    take_faults();
    c.mend();
    phone->top_level([] {});
    EXPECT_TRUE(phone->faults().empty()) << c.name << " (mended): " << faults_text();
  }
  // Closing a task whose state is -3 happens after the action that set it.
  phone->top_level([&] { ra->state = -3; });
  EXPECT_FALSE(phone->is_live(a));
  EXPECT_EQ(phone->find_task(b)->prev, &phone->idle()->base);
  EXPECT_TRUE(phone->faults().empty());
  phone->free_firmware(addr_of(stranger));
}

TEST_P(PhoneCore, DeferredCallsRunAfterTheCurrentAction) {
  std::vector<int> order;
  // The routine pushes into a local vector by reference, so the queued call has to run, through
  // settle(), before the test returns.
  uint32_t fn = phone->add_routine("deferred", [&](const uint32_t*) {
    order.push_back(2);
    return 0u;
  });
  phone->top_level([&] {
    uint32_t args[1] = {fn};
    phone->call_service(KORVI_SVC(fw_subproc), args, 1);
    order.push_back(1);
  });
  // The queued call is still waiting although the action has ended; settle() is what runs it.
  EXPECT_EQ(order, std::vector<int>{1});
  phone->settle();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_P(PhoneCore, CallsThroughNullHandlersAreFaults) {
  // Address 0 must end as a recorded fault, not as a jump to it that would bring down the test
  // program.
  phone->top_level([&] { phone->invoke(0u, 1u); });
  EXPECT_TRUE(has_fault("null handler"));
  take_faults();
}

KORVI_BOTH_IMAGES(PhoneCore);

}  // namespace
}  // namespace korvi::test
