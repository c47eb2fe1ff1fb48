// The image loaders against files that are too large or lie about their
// sizes, and the layout of code and data in the arena: no page of the
// emulated CPU holds both code and data the guest writes.
#include <elf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "emu/arm_cpu.h"
#include "phone/keypad.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The program headers of the loadable segments, in file order.
std::vector<Elf32_Phdr*> loads(std::vector<uint8_t>& elf) {
  auto* eh = reinterpret_cast<Elf32_Ehdr*>(elf.data());
  auto* ph = reinterpret_cast<Elf32_Phdr*>(elf.data() + eh->e_phoff);
  std::vector<Elf32_Phdr*> out;
  for (int i = 0; i < eh->e_phnum; ++i)
    if (ph[i].p_type == PT_LOAD) out.push_back(&ph[i]);
  return out;
}

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// ---------------------------------------------------------------- sizes

class ImageFileSize : public PhoneTest {};

// Each file is refused with one fault before anything of its size is
// allocated or read; the good image loads after them all.
TEST_P(ImageFileSize, FilesLargerThanTheArenaOrLyingAboutSizesAreRefused) {
  const std::vector<uint8_t> good = read_file(image_path(GetParam()));
  ASSERT_GT(good.size(), sizeof(Elf32_Ehdr));
  const std::string arena = std::to_string(kArenaSize);
  const uint64_t kGiB = 1ull << 30;
  struct Case {
    const char* name;
    std::function<std::string(const std::string& dir)> make;  // gives the path
    std::string error;
  };
  // The good image with a segment's size in memory changed.
  auto memsz = [&](uint32_t size) {
    return [&good, size](const std::string& dir) {
      std::vector<uint8_t> f = good;
      loads(f).front()->p_memsz = size;
      write_file(dir + "/memsz.img", f);
      return dir + "/memsz.img";
    };
  };
  // The good image at the start of a sparse file of `size` bytes.
  auto sparse = [&](uint64_t size) {
    return [&good, size](const std::string& dir) {
      const std::string path = dir + "/sparse.img";
      write_file(path, good);
      if (truncate64(path.c_str(), static_cast<off64_t>(size)) != 0) return std::string();
      return path;
    };
  };
  const bool arm = GetParam() == ImageKind::Arm;
  const Case cases[] = {
      {"a segment of 0xFFFFFFF0 bytes", memsz(0xFFFFFFF0u),
       arm ? "segment 0 needs 4294967280 bytes, more than the arena's " + arena
           : "more than the arena's " + arena},
      {"a segment of 2 GiB", memsz(0x80000000u),
       arm ? "segment 0 needs 2147483648 bytes, more than the arena's " + arena
           : "the image needs 2147483648 bytes, more than the arena's " + arena},
      {"a segment of 2 GiB less a page", memsz(0x7FFFF000u),
       arm ? "segment 0 needs 2147479552 bytes, more than the arena's " + arena
           : "the image needs 2147479552 bytes, more than the arena's " + arena},
      {"a file of 3 GiB", sparse(3 * kGiB), "the file has 3221225472 bytes, more than the arena's " + arena},
      {"a file of 4 GiB and the image's bytes", sparse(4 * kGiB + good.size()),
       "the file has " + std::to_string(4 * kGiB + good.size()) + " bytes, more than the arena's " + arena},
      {"a file one byte larger than the arena", sparse(kArenaSize + 1ull),
       "the file has " + std::to_string(kArenaSize + 1ull) + " bytes, more than the arena's " + arena},
      {"a folder", [](const std::string& dir) { return dir; }, "not a regular file"},
      {"/dev/zero", [](const std::string&) { return std::string("/dev/zero"); }, "not a regular file"},
      {"a FIFO with no writer",
       [](const std::string& dir) {
         const std::string path = dir + "/fifo";
         return mkfifo(path.c_str(), 0600) == 0 ? path : std::string();
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.make(dir.path());
    ASSERT_FALSE(path.empty());
    const long before = peak_kib();
    EXPECT_FALSE(phone->install(path));
    EXPECT_LT(peak_kib() - before, 64 * 1024) << "KiB more at the peak";
    const std::vector<std::string> faults = take_faults();
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].rfind("cannot load the image: ", 0), 0u) << faults[0];
    EXPECT_NE(faults[0].find(c.error), std::string::npos) << faults[0];
    EXPECT_FALSE(phone->image_loaded());
  }
  for (auto& [addr, block] : phone->arena().blocks()) EXPECT_NE(block.kind, BlockKind::Heap) << hex(addr);
  // A file of exactly the arena's size is not too large: the image with
  // zeroes after it loads and runs.
  TempDir dir;
  const std::string path = dir.path() + "/padded.img";
  ASSERT_TRUE(write_file(path, good));
  ASSERT_EQ(truncate64(path.c_str(), kArenaSize), 0);
  EXPECT_TRUE(phone->install(path)) << (phone->faults().empty() ? "" : phone->faults()[0]);
}

KORVI_BOTH_IMAGES(ImageFileSize);

// ---------------------------------------------------------------- layout

// A few ARM instructions.
enum : uint32_t {
  kStrR0R1 = 0xE5810000,  // str r0, [r1]
  kBxLr = 0xE12FFF1E,     // bx lr
  kBxR1 = 0xE12FFF11,     // bx r1
  kMovR0_1 = 0xE3A00001,  // mov r0, #1
};

class CodePages : public PhoneTest {
 protected:
  ArmCpu& arm() { return *arm_cpu(phone->cpu()); }
  uint32_t code(const std::vector<uint32_t>& words) {
    const uint32_t size = static_cast<uint32_t>(words.size() * 4);
    const uint32_t a = phone->arena().alloc_pages(size, BlockKind::Firmware, "guest code");
    std::memcpy(at<uint32_t>(a), words.data(), size);
    arm().add_code(a, size);
    return a;
  }
  uint32_t run(uint32_t addr, uint32_t r0, uint32_t r1) {
    uint32_t r = 0;
    phone->top_level([&] { r = phone->invoke(addr, r0, r1); });
    return r;
  }
  std::string install_error(const std::vector<uint8_t>& elf) {
    const std::string path = root.path() + "/image.elf";
    write_file(path, elf);
    EXPECT_FALSE(phone->install(path));
    std::vector<std::string> faults = take_faults();
    return faults.size() == 1 ? faults[0] : "(" + std::to_string(faults.size()) + " faults)";
  }
};

TEST_P(CodePages, TheLoaderRefusesCodeAndWritableDataOnOnePage) {
  const std::vector<uint8_t> good = read_file(image_path(ImageKind::Arm));
  {
    std::vector<uint8_t> f = good;
    ASSERT_EQ(loads(f).size(), 2u) << "code, then writable data";
  }
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> patch;
    const char* error;
  };
  const Case cases[] = {
      {"one segment both writable and executable",
       [](std::vector<uint8_t>& f) { loads(f)[0]->p_flags = PF_R | PF_W | PF_X; },
       "segment 0 is both writable and executable"},
      {"the writable segment on the code's last page",
       [](std::vector<uint8_t>& f) {
         Elf32_Phdr* code = loads(f)[0];
         Elf32_Phdr* data = loads(f)[1];
         const uint32_t to = (code->p_vaddr + code->p_memsz + 7) & ~7u;
         data->p_offset -= data->p_vaddr - to;
         data->p_vaddr = data->p_paddr = to;
       },
       "the code of segment 0 and the writable data of segment 1 share the page at 0x"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.patch(bad);
    const std::string error = install_error(bad);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
  EXPECT_TRUE(install());
}

TEST_P(CodePages, TheGuestWritesNoCodeAndRunsNoData) {
  ASSERT_TRUE(install());
  const uint32_t store = code({kStrR0R1, kBxLr});  // *r1 = r0
  const uint32_t jump = code({kBxR1});             // runs r1
  const uint32_t main = sym("main");
  const uint32_t stub = phone->cpu().routine_address(0);
  const uint32_t heap = call("fw_malloc", 64u);
  const uint32_t firmware = phone->alloc_firmware(64, "data");
  const uint32_t stack = arm().stack_base() + arm().stack_size() - 64;
  const uint32_t data = sym("csm_text");  // the image's own writable data
  struct Case {
    const char* name;
    uint32_t code, r1;
    std::string fault;  // empty: runs without one
  };
  const Case cases[] = {
      {"store into the image's code", store, main, "guest write of 4 bytes at " + hex(main) + ", which is code,"},
      {"store into a routine stub", store, stub, "guest write of 4 bytes at " + hex(stub) + ", which is code,"},
      {"store into guest code of the phone", store, jump, "guest write of 4 bytes at " + hex(jump) + ", which is code,"},
      {"store into a heap block", store, heap, ""},
      {"store onto the stack", store, stack, ""},
      {"store into the image's data", store, data, ""},
      {"run a heap block", jump, heap, "guest instruction fetch at " + hex(heap) + ", which is not code,"},
      {"run a firmware record", jump, firmware, "guest instruction fetch at " + hex(firmware) + ", which is not code,"},
      {"run the stack", jump, stack, "guest instruction fetch at " + hex(stack) + ", which is not code,"},
      {"run the image's data", jump, data, "guest instruction fetch at " + hex(data) + ", which is not code,"},
  };
  for (const Case& c : cases) {
    if (c.code == jump) {  // what would run there
      at<uint32_t>(c.r1)[0] = kMovR0_1;
      at<uint32_t>(c.r1)[1] = kBxLr;
    }
    const uint32_t word = *at<uint32_t>(c.r1);
    const uint32_t r = run(c.code, 0x12345678u, c.r1);
    const std::vector<std::string> faults = take_faults();
    if (c.fault.empty()) {
      EXPECT_TRUE(faults.empty()) << c.name << ": " << faults.front();
      EXPECT_EQ(*at<uint32_t>(c.r1), 0x12345678u) << c.name;
    } else {
      ASSERT_EQ(faults.size(), 1u) << c.name;
      EXPECT_NE(faults[0].find(c.fault), std::string::npos) << c.name << ": " << faults[0];
      EXPECT_EQ(*at<uint32_t>(c.r1), word) << c.name << ": unchanged";
      EXPECT_EQ(r, 0u) << c.name;
    }
  }
  std::memset(at<void>(data), 0, 8);
  call("fw_mfree", heap);
}

TEST_P(CodePages, AFreedImagesPagesAreDataAgain) {
  const uint32_t store = code({kStrR0R1, kBxLr});
  const uint32_t jump = code({kBxR1});
  // The key hook is refused: the image frees itself once main has returned.
  phone->keypad().refuse_hooks = true;
  ASSERT_TRUE(install());
  const uint32_t main = phone->image().begin;
  ASSERT_TRUE(phone->image_freed());
  for (const std::string& f : take_faults()) ADD_FAILURE() << f;
  // Where the image's code was is a freed block now: a store there is the
  // quarantine's fault, not a store into code.
  run(store, 0x12345678u, main);
  std::vector<std::string> faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("guest 4-byte write at " + hex(main) + " inside a freed heap block (the image"),
            std::string::npos)
      << faults[0];
  // Out of the quarantine, its pages are data: the guest may write there and
  // may not run.
  for (uint32_t i = 0; i < Arena::kQuarantineBlocks; ++i)
    phone->free_firmware(phone->alloc_firmware(Arena::kQuarantineBytes / Arena::kQuarantineBlocks, "flood"));
  ASSERT_FALSE(phone->arena().in_quarantine(main));
  run(store, 0x12345678u, main);
  EXPECT_TRUE(phone->faults().empty());
  EXPECT_EQ(*at<uint32_t>(main), 0x12345678u);
  run(jump, 0, main);
  faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("execution inside the freed image at pc " + hex(main)), std::string::npos) << faults[0];
}

INSTANTIATE_TEST_SUITE_P(Images, CodePages, testing::ValuesIn(arm_image_only()), kind_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(CodePages);

// ---------------------------------------------------------------- the arena

TEST(ArenaPages, APageBlockHasEveryPageItTouchesToItself) {
  Arena arena;
  const uint32_t page = Arena::kPageSize;
  const uint32_t small = arena.alloc(100, BlockKind::Firmware, "small");
  const uint32_t code = arena.alloc_pages(page + 10, BlockKind::Firmware, "code");
  const uint32_t after = arena.alloc(8, BlockKind::Firmware, "after");
  const uint32_t fill = arena.alloc(16, BlockKind::Firmware, "fill");
  ASSERT_TRUE(small && code && after && fill);
  EXPECT_EQ(code % page, 0u);
  const uint32_t end = code + 2 * page;  // the pages the block touches
  for (uint32_t other : {small, after, fill}) {
    const Block* b = arena.block(other);
    EXPECT_TRUE(other + b->span <= code || other >= end) << hex(other);
  }
  EXPECT_EQ(arena.block(code)->span, 2 * page);
  // The rest of its last page is its guard zone.
  EXPECT_TRUE(arena.guard_intact(code));
  *at<uint8_t>(end - 1) = 0;
  EXPECT_EQ(arena.free(code, BlockKind::Firmware), Arena::FreeResult::GuardBroken);
  // Freed, and out of the quarantine once enough was freed after it, its
  // pages take ordinary blocks again: with the rest of the arena taken,
  // the next block lands where it was.
  EXPECT_TRUE(arena.in_quarantine(code));
  for (uint32_t i = 0; i < Arena::kQuarantineBlocks; ++i)
    arena.free(arena.alloc(Arena::kQuarantineBytes / Arena::kQuarantineBlocks, BlockKind::Firmware, "flood"),
               BlockKind::Firmware);
  ASSERT_FALSE(arena.in_quarantine(code));
  const uint32_t last = arena.alloc(8, BlockKind::Firmware, "last");
  const uint32_t rest = kArenaBase + kArenaSize - (last + arena.block(last)->span);
  ASSERT_NE(arena.alloc(rest - Arena::kGuard, BlockKind::Firmware, "the rest"), 0u);
  const uint32_t reuse = arena.alloc(page, BlockKind::Firmware, "reuse");
  EXPECT_LT(reuse, code);
  EXPECT_GT(reuse + page, code);
}

}  // namespace
}  // namespace korvi::test
