/*
 * Turns the bytes of an ARM ELF file into a flat memory block plus the lists needed to place it,
 * and later patches that block for its real address. Reader checks in a fixed order: header,
 * segments, sections, symbols, relocations; the first failed check leaves a message and stops the
 * rest. Segments come early because they set the link address and block size that symbols and
 * relocations are measured against. Sections only note which symbol and relocation tables exist
 * for the two later steps. Patching is a separate step that needs the parsed result and a block
 * already holding its bytes.
 */
#include "emu/elf_image.h"

#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "phone/image_file.h"

namespace korvi::emu {

namespace {

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so the buffer cannot
// truncate it.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Used for error messages only. It knows more types than the loader accepts, so that a refused
// relocation can still be named.
const char* relocation_name(uint32_t type) {
  switch (type) {
    case R_ARM_NONE: return "R_ARM_NONE";
    case R_ARM_ABS32: return "R_ARM_ABS32";
    case R_ARM_REL32: return "R_ARM_REL32";
    case R_ARM_COPY: return "R_ARM_COPY";
    case R_ARM_GLOB_DAT: return "R_ARM_GLOB_DAT";
    case R_ARM_JUMP_SLOT: return "R_ARM_JUMP_SLOT";
    case R_ARM_RELATIVE: return "R_ARM_RELATIVE";
    case R_ARM_TLS_DTPMOD32: return "R_ARM_TLS_DTPMOD32";
    case R_ARM_TLS_DTPOFF32: return "R_ARM_TLS_DTPOFF32";
    case R_ARM_TLS_TPOFF32: return "R_ARM_TLS_TPOFF32";
    case R_ARM_IRELATIVE: return "R_ARM_IRELATIVE";
  }
  return "unnamed";
}

// Owns the libelf descriptor of one file.
class ElfFile {
 public:
  // libelf refuses to work before elf_version has been called. elf_memory reads the caller's
  // buffer in place, so the vector must outlive this object and must not be resized meanwhile. On
  // failure the descriptor stays null.
  explicit ElfFile(std::vector<uint8_t>& bytes) {
    if (elf_version(EV_CURRENT) != EV_NONE)
      elf_ = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  }
  ~ElfFile() {
    if (elf_) elf_end(elf_);
  }
  // A copy would hold the same descriptor and end it a second time.
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_ = nullptr;
};

// The argument -1 asks libelf for its most recent error, so call this right after the call that
// failed.
std::string elf_error() {
  const char* m = elf_errmsg(-1);
  return m ? m : "unknown libelf error";
}

// One PT_LOAD header. The 32-bit fields lose nothing, since header() has already refused any file
// that is not ELFCLASS32. The index is kept because sorting by address loses the header order that
// messages refer to.
struct Loadable {
  uint32_t vaddr, memsz, filesz, offset, align, flags;
  size_t index;  // in the program headers
};

// Good for one read(): the section pointers it collects belong to a descriptor that is closed when
// read() returns.
class Reader {
 public:
  Reader(std::vector<uint8_t>& file, uint32_t limit, ElfImage* out, std::string* error)
      : file_(file), limit_(limit), out_(out), error_(error) {}

  bool read() {
    ElfFile elf(file_);
    elf_ = elf.get();
    if (!elf_) return fail("libelf: " + elf_error());
    // The && chain fixes the order and stops at the first failure, so a later step may rely on
    // everything the earlier ones established.
    return header() && segments() && sections() && symbols() && relocations();
  }

 private:
  // Returns false so that a check can report and leave in one statement.
  bool fail(const std::string& what) {
    *error_ = what;
    return false;
  }

  bool header() {
    if (elf_kind(elf_) != ELF_K_ELF) return fail("not an ELF file");
    int cls = gelf_getclass(elf_);
    if (cls != ELFCLASS32) return fail("not a 32-bit ELF file (class " + std::to_string(cls) + ")");
    GElf_Ehdr eh;
    if (!gelf_getehdr(elf_, &eh)) return fail("no ELF header: " + elf_error());
    if (eh.e_ident[EI_DATA] != ELFDATA2LSB) return fail("not a little-endian ELF file");
    if (eh.e_machine != EM_ARM) return fail("built for machine " + std::to_string(eh.e_machine) + ", not ARM (40)");
    // Only a position-independent file carries the dynamic relocations that let the block be
    // placed at an address other than its link address.
    if (eh.e_type != ET_DYN)
      return fail("not position independent (ELF type " + std::to_string(eh.e_type) + ", wanted ET_DYN)");
    if ((eh.e_flags & EF_ARM_EABIMASK) != EF_ARM_EABI_VER5)
      return fail("not an EABI version 5 image (flags " + hex(eh.e_flags) + ")");
    return true;
  }

  bool segments() {
    size_t count = 0;
    if (elf_getphdrnum(elf_, &count) != 0) return fail("no program headers: " + elf_error());
    for (size_t i = 0; i < count; ++i) {
      GElf_Phdr ph;
      if (!gelf_getphdr(elf_, static_cast<int>(i), &ph)) return fail("bad program header: " + elf_error());
      const std::string name = "segment " + std::to_string(i);
      switch (ph.p_type) {
        case PT_LOAD:
          // The block is sized by memsz but filled by filesz, so a larger filesz would make the
          // copy below run past the segment's place.
          if (ph.p_filesz > ph.p_memsz) return fail(name + " is larger in the file than in memory");
          // Compares by subtraction, after the offset is known to be within the file, so that no
          // sum can overflow.
          if (ph.p_offset > file_.size() || ph.p_filesz > file_.size() - ph.p_offset)
            return fail(name + " lies beyond the end of the file");
          if (ph.p_memsz > limit_)
            return fail(name + " needs " + std::to_string(ph.p_memsz) + " bytes, more than the arena's " +
                        std::to_string(limit_));
          if ((ph.p_flags & PF_W) && (ph.p_flags & PF_X))
            return fail(name + " is both writable and executable (code and data must lie on pages of their own)");
          loads_.push_back(Loadable{static_cast<uint32_t>(ph.p_vaddr), static_cast<uint32_t>(ph.p_memsz),
                                    static_cast<uint32_t>(ph.p_filesz), static_cast<uint32_t>(ph.p_offset),
                                    static_cast<uint32_t>(ph.p_align), static_cast<uint32_t>(ph.p_flags), i});
          break;
        case PT_INTERP: return fail("the image asks for a dynamic linker");
        case PT_TLS: return fail("the image has thread-local storage");
        default: break;  // PT_DYNAMIC, PT_ARM_EXIDX, notes: nothing to place
      }
    }
    if (loads_.empty()) return fail("no loadable segment");
    // The contiguity walk and the choice of the link address both need ascending addresses,
    // whatever order the headers came in.
    std::sort(loads_.begin(), loads_.end(), [](const Loadable& a, const Loadable& b) { return a.vaddr < b.vaddr; });
    uint32_t start = loads_.front().vaddr;
    uint32_t end = start;
    for (const Loadable& l : loads_) {
      // Only alignment padding may lie between two segments.
      uint32_t slack = std::max<uint32_t>(l.align, 1) - 1;
      if (l.vaddr < end || l.vaddr - end > slack)
        return fail("segments not contiguous: one ends at " + hex(end) + ", the next starts at " + hex(l.vaddr));
      // Must precede the sum below, which would otherwise wrap to a small end and slip past the
      // limit check.
      if (l.memsz > 0xFFFFFFFFu - l.vaddr) return fail("a segment wraps around the address space");
      end = l.vaddr + l.memsz;
      if (end - start > limit_)
        return fail("the image needs at least " + std::to_string(end - start) + " bytes, more than the arena's " +
                    std::to_string(limit_));
    }
    if (end == start) return fail("the loadable segments are empty");
    if (!code_apart(start)) return false;
    out_->link_address = start;
    // Zero first, then copy: whatever the file does not supply, the tail of a segment beyond
    // filesz and the padding between segments, stays zero.
    out_->bytes.assign(end - start, 0);
    for (const Loadable& l : loads_)
      std::memcpy(out_->bytes.data() + (l.vaddr - start), file_.data() + l.offset, l.filesz);
    return true;
  }

  // The block is placed at a page boundary, so its pages are those of the
  // offsets from `start`: no page may hold both code and writable data.
  bool code_apart(uint32_t start) {
    auto first_page = [&](const Loadable& l) { return (l.vaddr - start) / kElfPageSize; };
    auto last_page = [&](const Loadable& l) { return (l.vaddr - start + l.memsz - 1) / kElfPageSize; };
    for (const Loadable& c : loads_) {
      // Empty segments occupy no page, and the size minus one in last_page would wrap for one at
      // offset 0.
      if (!(c.flags & PF_X) || c.memsz == 0) continue;
      for (const Loadable& d : loads_) {
        if (!(d.flags & PF_W) || d.memsz == 0) continue;
        if (first_page(c) <= last_page(d) && first_page(d) <= last_page(c))
          return fail("the code of segment " + std::to_string(c.index) + " and the writable data of segment " +
                      std::to_string(d.index) + " share the page at " +
                      hex(std::max(first_page(c), first_page(d)) * kElfPageSize) +
                      " of the image (code and data must lie on pages of their own)");
      }
      out_->code.push_back(ElfCode{c.vaddr - start, c.memsz});
    }
    return true;
  }

  // Gathers tables without interpreting them, except the dynamic section, which is checked on the
  // spot. Should a table type occur twice, the last one is used.
  bool sections() {
    for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf_, scn)) != nullptr;) {
      GElf_Shdr sh;
      if (!gelf_getshdr(scn, &sh)) return fail("bad section header: " + elf_error());
      if (sh.sh_type == SHT_SYMTAB) symtab_ = scn;
      if (sh.sh_type == SHT_DYNSYM) dynsym_ = scn;
      // SHF_ALLOC marks the relocations meant for load time. Those without it are left over from
      // linking and are already applied, so they are ignored.
      if (sh.sh_type == SHT_RELA && (sh.sh_flags & SHF_ALLOC)) return fail("RELA relocations are not supported");
      if (sh.sh_type == SHT_REL && (sh.sh_flags & SHF_ALLOC)) rels_.push_back(scn);
      if (sh.sh_type == SHT_DYNAMIC && !dynamic(scn, sh)) return false;
    }
    if (!symtab_ && !dynsym_) return fail("no symbol table");
    return true;
  }

  bool dynamic(Elf_Scn* scn, const GElf_Shdr& sh) {
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) return fail("cannot read the dynamic section: " + elf_error());
    // The entry-size test comes first in the condition, which also keeps a size of zero from being
    // used as a divisor. The other table loops do the same.
    for (size_t i = 0; sh.sh_entsize && i < sh.sh_size / sh.sh_entsize; ++i) {
      GElf_Dyn dyn;
      if (!gelf_getdyn(data, static_cast<int>(i), &dyn)) break;
      if (dyn.d_tag == DT_NEEDED) {
        const char* name = elf_strptr(elf_, sh.sh_link, dyn.d_un.d_val);
        return fail(std::string("the image needs the library ") + (name ? name : "?"));
      }
    }
    return true;
  }

  bool symbols() {
    // The full table is preferred; a stripped file has only the dynamic one.
    Elf_Scn* scn = symtab_ ? symtab_ : dynsym_;
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (!data) return fail("cannot read the symbol table: " + elf_error());
    uint32_t start = out_->link_address, size = static_cast<uint32_t>(out_->bytes.size());
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (size_t i = 1; sh.sh_entsize && i < sh.sh_size / sh.sh_entsize; ++i) {
      GElf_Sym sym;
      if (!gelf_getsym(data, static_cast<int>(i), &sym)) return fail("bad symbol " + std::to_string(i));
      int bind = GELF_ST_BIND(sym.st_info);
      // Absolute symbols are skipped because their values are not addresses in the block and would
      // make no sense as offsets from its start.
      if ((bind != STB_GLOBAL && bind != STB_WEAK) || sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS) continue;
      const char* name = elf_strptr(elf_, sh.sh_link, sym.st_name);
      if (!name || !*name) continue;
      uint32_t value = static_cast<uint32_t>(sym.st_value);
      // Symbols just past the end (ELF_END) are the image's own end marks.
      if (value < start || value - start > size) return fail(std::string("symbol ") + name + " lies outside the image");
      out_->symbols[name] = value - start;
    }
    // All offsets handed out are described as counted from ELF_BEGIN but are computed from the
    // lowest segment address, so the two must coincide.
    auto begin = out_->symbols.find("ELF_BEGIN");
    if (begin == out_->symbols.end()) return fail("the image defines no ELF_BEGIN");
    if (begin->second != 0)
      return fail("ELF_BEGIN is not the first byte of the image (it is " + hex(begin->second) + " bytes in)");
    if (!out_->symbols.count("main")) return fail("the image defines no main");
    std::string why;
    if (!read_image_objects(elf_, &out_->objects, &why)) return fail("the image's data objects: " + why);
    // Minus the link address, modulo 2^32: with a start of 0x8000, adding it to the link-time
    // address 0x8123 gives offset 0x123.
    place_image_objects(&out_->objects, 0u - start);
    return true;
  }

  // Resolves symbols now, to link-time values, so that relocate_elf_image needs neither the file
  // nor libelf.
  bool relocations() {
    uint32_t start = out_->link_address, size = static_cast<uint32_t>(out_->bytes.size());
    for (Elf_Scn* scn : rels_) {
      GElf_Shdr sh;
      gelf_getshdr(scn, &sh);
      Elf_Data* data = elf_getdata(scn, nullptr);
      if (!data) return fail("cannot read relocations: " + elf_error());
      Elf_Scn* symscn = sh.sh_link ? elf_getscn(elf_, sh.sh_link) : nullptr;
      GElf_Shdr symsh{};
      Elf_Data* syms = nullptr;
      // A missing symbol table is no error yet: R_ARM_RELATIVE entries do without one, and syms is
      // tested only when a symbol is named.
      if (symscn && gelf_getshdr(symscn, &symsh)) syms = elf_getdata(symscn, nullptr);
      for (size_t i = 0; sh.sh_entsize && i < sh.sh_size / sh.sh_entsize; ++i) {
        GElf_Rel rel;
        if (!gelf_getrel(data, static_cast<int>(i), &rel)) return fail("bad relocation " + std::to_string(i));
        ElfRelocation r;
        r.type = static_cast<uint32_t>(GELF_R_TYPE(rel.r_info));
        uint32_t where = static_cast<uint32_t>(rel.r_offset);
        if (r.type == R_ARM_NONE) continue;
        if (r.type != R_ARM_RELATIVE && r.type != R_ARM_ABS32 && r.type != R_ARM_GLOB_DAT && r.type != R_ARM_JUMP_SLOT)
          return fail("unknown relocation type " + std::to_string(r.type) + " (" + relocation_name(r.type) +
                      ") at " + hex(where));
        // All four bytes must lie inside, so in a block of 0x100 bytes the last valid offset is
        // 0xFC. For a size below 4 the subtraction wraps, which is why the size has a test of its
        // own.
        if (where < start || where - start > size - 4 || size < 4 || (where & 3))
          return fail(std::string(relocation_name(r.type)) + " at " + hex(where) + " does not patch a word of the image");
        r.offset = where - start;
        size_t index = GELF_R_SYM(rel.r_info);
        // Index 0 means no symbol; r then keeps its defaults, value 0 and not in the image.
        if (r.type != R_ARM_RELATIVE && index != 0) {
          GElf_Sym sym;
          if (!syms || !gelf_getsym(syms, static_cast<int>(index), &sym))
            return fail(std::string(relocation_name(r.type)) + " at " + hex(where) + " names no symbol");
          const char* name = elf_strptr(elf_, symsh.sh_link, sym.st_name);
          if (sym.st_shndx == SHN_UNDEF)
            return fail(std::string("the image needs the undefined symbol ") + (name ? name : "?"));
          r.symbol = static_cast<uint32_t>(sym.st_value);
          // Decides whether the value moves with the block: an absolute symbol keeps its value
          // wherever the image is placed.
          r.symbol_in_image = sym.st_shndx != SHN_ABS;
        }
        out_->relocations.push_back(r);
      }
    }
    return true;
  }

  std::vector<uint8_t>& file_;
  uint32_t limit_;
  ElfImage* out_;
  std::string* error_;
  Elf* elf_ = nullptr;
  std::vector<Loadable> loads_;
  Elf_Scn* symtab_ = nullptr;
  Elf_Scn* dynsym_ = nullptr;
  std::vector<Elf_Scn*> rels_;
};

}  // namespace

// The file is taken by value so that the buffer libelf reads in place lives for the whole call. On
// failure *out is emptied again, so the caller never sees a half-filled image.
bool parse_elf_image(std::vector<uint8_t> file, uint32_t limit, ElfImage* out, std::string* error) {
  *out = ElfImage{};
  Reader reader(file, limit, out, error);
  if (reader.read()) return true;
  *out = ElfImage{};
  return false;
}

bool read_elf_image(const std::string& path, uint32_t limit, ElfImage* out, std::string* error) {
  std::vector<uint8_t> bytes;
  if (!read_image_file(path, limit, &bytes, error)) return false;
  // Only parse errors get the path put in front here; a message from read_image_file is passed on
  // unchanged.
  if (!parse_elf_image(std::move(bytes), limit, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The block must already hold a fresh copy of the image's bytes: relative and ABS32 words are
// added to in place, so a second run over the same block would shift them twice.
void relocate_elf_image(const ElfImage& image, uint8_t* block, uint32_t base) {
  // Unsigned arithmetic wraps, so a base below the link address works too. Linked at 0x8000 and
  // placed at 0x40000, delta is 0x38000 and a relative word 0x8010 becomes 0x40010.
  const uint32_t delta = base - image.link_address;
  for (const ElfRelocation& r : image.relocations) {
    uint32_t word;
    std::memcpy(&word, block + r.offset, 4);
    uint32_t symbol = r.symbol + (r.symbol_in_image ? delta : 0);
    switch (r.type) {
      case R_ARM_RELATIVE: word += delta; break;
      // The word already stored is the addend: with delta 0x38000, symbol 0x8100 and a stored 4,
      // the result is 0x40104. The two types below overwrite the stored word instead.
      case R_ARM_ABS32: word += symbol; break;
      case R_ARM_GLOB_DAT:
      case R_ARM_JUMP_SLOT: word = symbol; break;
    }
    std::memcpy(block + r.offset, &word, 4);
  }
}

}  // namespace korvi::emu
