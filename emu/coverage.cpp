/*
 * Marks each ARM instruction that runs in a bitmap and adds those marks to a shared file when the
 * process exits. CpuCoverage::from_environment creates one registry for the process, and
 * image_loaded points the CPU at its image's bitmap there. From then on the Unicorn hook on_code
 * sets bits through that pointer until image_gone clears it. The bitmaps stay in the registry, so
 * the exit handler can still merge images that were unloaded long before.
 */
#include "emu/coverage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "emu/elf_image.h"
#include "phone/arena.h"

namespace korvi::emu {

namespace {

constexpr char kHeader[] = "korvi-arm-coverage 1";

struct Bitmap {
  uint32_t link = 0;
  uint32_t words = 0;
  std::vector<uint8_t> bits;
};

// The process's bitmaps by code hash, and the file they go to at exit.
struct Registry {
  std::string path;
  // CpuCoverage keeps a pointer to a bitmap's bits in here. Adding an image to a std::map does not
  // move the others, so such a pointer stays valid.
  std::map<uint64_t, Bitmap> images;
};

// Null until coverage is first switched on. Never freed, because the exit handler reads it.
Registry* g_registry = nullptr;

// ARM condition codes 0-13 against the flags N (bit 31), Z (30), C (29), V (28).
bool condition_holds(uint32_t cond, uint32_t cpsr) {
  const bool n = cpsr >> 31 & 1, z = cpsr >> 30 & 1, c = cpsr >> 29 & 1, v = cpsr >> 28 & 1;
  switch (cond) {
    case 0x0: return z;
    case 0x1: return !z;
    case 0x2: return c;
    case 0x3: return !c;
    case 0x4: return n;
    case 0x5: return !n;
    case 0x6: return v;
    case 0x7: return !v;
    case 0x8: return c && !z;
    case 0x9: return !c || z;
    // Signed comparisons: after comparing 3 with 5, N is 1 and V is 0, so "greater or equal" fails
    // and "less than" holds.
    case 0xA: return n == v;
    case 0xB: return n != v;
    case 0xC: return !z && n == v;
    case 0xD: return z || n != v;
  }
  return true;  // AL, and the unconditional space (0xF)
}

std::string hex_bytes(const std::vector<uint8_t>& bits) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(bits.size() * 2);
  for (uint8_t b : bits) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

bool parse_hex_bytes(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2) return false;
  out->assign(s.size() / 2, 0);
  // Even positions hold the high digit: "a5" gives 0xa0 first, then 0xa5. Upper-case digits are
  // refused, as hex_bytes never writes them.
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (d < 0) return false;
    (*out)[i / 2] = static_cast<uint8_t>((*out)[i / 2] | d << (i % 2 ? 0 : 4));
  }
  return true;
}

// Reads the file's bitmaps into `images` (a missing file has none).
bool read_file(const std::string& path, std::map<uint64_t, Bitmap>* images, std::string* error) {
  // Only a file that does not exist counts as having no bitmaps. Any other failure must end in an
  // error, or merge would replace a file it could not read.
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return true;
  std::ifstream in(path);
  if (!in) {
    *error = "it cannot be read";
    return false;
  }
  std::string line;
  if (!std::getline(in, line)) return true;  // empty: as if missing
  if (line != kHeader) {
    *error = "line 1 is not \"" + std::string(kHeader) + "\"";
    return false;
  }
  for (unsigned number = 2; std::getline(in, line); ++number) {
    std::istringstream fields(line);
    std::string word, bits;
    uint64_t hash = 0;
    Bitmap b;
    fields >> word >> std::hex >> hash >> b.link >> std::dec >> b.words >> bits;
    std::string rest;
    // A sixth field, a repeated hash or a bitmap of the wrong length refuses the whole file. For
    // example, 10 words need 2 bytes, so 4 digits.
    if (word != "image" || fields.fail() || (fields >> rest) || !parse_hex_bytes(bits, &b.bits) ||
        b.bits.size() != (b.words + 7) / 8 || images->count(hash)) {
      *error = "line " + std::to_string(number) + " is no image line";
      return false;
    }
    (*images)[hash] = std::move(b);
  }
  return true;
}

bool write_file(const std::string& path, const std::map<uint64_t, Bitmap>& images, std::string* error) {
  // In the same directory as the target, so that the rename replaces it in one step.
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) {
    *error = temp + ": " + std::strerror(errno);
    return false;
  }
  std::fprintf(f, "%s\n", kHeader);
  for (const auto& [hash, b] : images)
    std::fprintf(f, "image %016llx %x %u %s\n", static_cast<unsigned long long>(hash), b.link, b.words,
                 hex_bytes(b.bits).c_str());
  const bool written = !std::ferror(f);
  // fclose comes first: it flushes what is still buffered, and a failure there must prevent the
  // rename.
  if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
    *error = path + ": " + std::strerror(errno);
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

// Merges the process's bitmaps into the file under the lock.
bool merge(const Registry& r, std::string* error) {
  // The lock has a file of its own because write_file renames a new file over the data file, and a
  // lock on the old one would no longer exclude anyone.
  const std::string lock = r.path + ".lock";
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) {
    *error = lock + ": " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  std::map<uint64_t, Bitmap> images;
  bool ok = read_file(r.path, &images, error);
  if (!ok) {
    *error = r.path + ": " + *error;
  } else {
    for (const auto& [hash, mine] : r.images) {
      auto [it, added] = images.emplace(hash, mine);
      if (added) continue;
      Bitmap& b = it->second;
      // The hash covers neither link address nor segment offsets, so equal hashes can still
      // disagree here. Equal word counts also keep the OR loop below within both bitmaps.
      if (b.words != mine.words || b.link != mine.link) {
        char name[24];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
        *error = r.path + ": the image " + name + " has another size or link address there";
        ok = false;
        break;
      }
      for (size_t i = 0; i < b.bits.size(); ++i) b.bits[i] |= mine.bits[i];
    }
    // After a mismatch nothing is written, not even the images already merged in memory.
    ok = ok && write_file(r.path, images, error);
  }
  close(fd);  // releases the lock
  return ok;
}

void merge_at_exit() {
  std::string error;
  if (g_registry && !g_registry->images.empty() && !merge(*g_registry, &error))
    std::fprintf(stderr, "phone: KORVI_ARM_COVERAGE: %s: coverage not recorded\n", error.c_str());
}

}  // namespace

// The segments are hashed as one unbroken run of bytes, without their offsets or sizes.
uint64_t code_hash(const ElfImage& image) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const ElfCode& c : image.code)
    for (uint32_t i = 0; i < c.size; ++i) h = (h ^ image.bytes[c.offset + i]) * 0x100000001b3ull;
  return h;
}

CpuCoverage* CpuCoverage::from_environment() {
  const char* path = std::getenv("KORVI_ARM_COVERAGE");
  if (!path || !*path) return nullptr;
  // The path is taken once; later CPUs share the registry, and the exit handler is registered a
  // single time.
  if (!g_registry) {
    g_registry = new Registry;
    g_registry->path = path;
    std::atexit(merge_at_exit);
  }
  return new CpuCoverage;
}

CpuCoverage::~CpuCoverage() = default;

bool CpuCoverage::attach(uc_engine* uc, uint32_t from, uint32_t to) {
  uc_hook h;
  // The engine keeps `this` as the hook's user pointer, so this object must outlive any guest code
  // run with the hook.
  return uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&on_code), this, from, to) == UC_ERR_OK;
}

void CpuCoverage::image_loaded(const ElfImage& image, uint32_t block) {
  uint32_t end = 0;
  for (const ElfCode& c : image.code) end = std::max(end, c.offset + c.size);
  Bitmap& b = g_registry->images[code_hash(image)];
  // Loading the same image again keeps the bits gathered so far. For a new one, code ending at
  // 0x1206 gives 1154 words and 145 bytes.
  if (b.bits.empty()) {
    b.link = image.link_address;
    b.words = (end + 3) / 4;
    b.bits.assign((b.words + 7) / 8, 0);
  }
  begin_ = block;
  words_ = b.words;
  bits_ = &b.bits;
}

void CpuCoverage::image_gone() {
  bits_ = nullptr;
  begin_ = words_ = 0;
}

// Before each instruction in [from, to] runs: the flags are those it tests.
void CpuCoverage::on_code(uc_engine* uc, uint64_t addr64, uint32_t, void* user) {
  CpuCoverage& c = *static_cast<CpuCoverage*>(user);
  const uint32_t addr = static_cast<uint32_t>(addr64);
  // An address below begin_ wraps to a huge index, so the one comparison with words_ rejects both
  // sides.
  const uint32_t i = (addr - c.begin_) / 4;
  if (!c.bits_ || i >= c.words_) return;
  uint8_t& byte = (*c.bits_)[i / 8];
  const uint8_t mask = static_cast<uint8_t>(1u << (i % 8));
  // Already recorded: skips the instruction fetch and the register read on every later pass.
  if (byte & mask) return;
  // The top four bits are the condition. 0x0A000003 has condition 0, so it counts only when Z is
  // set; 0xE and 0xF need no flags.
  const uint32_t cond = *at<uint32_t>(addr & ~3u) >> 28;
  if (cond < 0xE) {
    uint32_t cpsr = 0;
    uc_reg_read(uc, UC_ARM_REG_CPSR, &cpsr);
    // The bit stays clear, so a later pass whose condition holds can still set it.
    if (!condition_holds(cond, cpsr)) return;
  }
  byte |= mask;
}

}  // namespace korvi::emu
