/*
 * Turns an ELF image's symbol table and section headers into a sorted list of its data objects,
 * with address, size, name and writability. The overload that takes bytes opens them with libelf
 * and hands the descriptor to the other, which does the work: it collects the sections, picks a
 * symbol table, keeps the sized object symbols, merges those that overlap and then fills the
 * uncovered stretches of read-only data. Addresses stay as the file gives them until
 * place_image_objects shifts them in place, so a second call shifts them again.
 */
#include "phone/image_objects.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace korvi {

namespace {

std::string demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // A plain C name is not a mangled one, so the demangler reports a status other than 0 and the
  // name is kept as it is. The text is copied before the free, since the demangler's buffer is
  // malloc'd and belongs to the caller.
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

struct Section {
  uint64_t addr = 0, size = 0, flags = 0;
  uint32_t type = 0;
  std::string name;
};

// Sections for relocated constants carry SHF_WRITE only so that the loader can patch them. The
// prefix test also takes in names such as .data.rel.ro.local.
bool writable(const Section& s) {
  return (s.flags & SHF_WRITE) && s.name.rfind(".data.rel.ro", 0) != 0;
}

// Read-only data that holds no code: where the compiler puts literals.
bool literal_data(const Section& s) {
  return (s.flags & SHF_ALLOC) && !(s.flags & (SHF_WRITE | SHF_EXECINSTR)) && s.type == SHT_PROGBITS && s.size;
}

}  // namespace

bool read_image_objects(Elf* elf, std::vector<ImageObject>* out, std::string* error) {
  out->clear();
  size_t shstrndx = 0;
  if (elf_getshdrstrndx(elf, &shstrndx) != 0) {
    *error = "no section names";
    return false;
  }
  std::map<size_t, Section> sections;
  Elf_Scn* table = nullptr;
  for (Elf_Scn* scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
    GElf_Shdr sh;
    if (!gelf_getshdr(scn, &sh)) continue;
    const char* name = elf_strptr(elf, shstrndx, sh.sh_name);
    sections[elf_ndxscn(scn)] = Section{sh.sh_addr, sh.sh_size, sh.sh_flags, sh.sh_type, name ? name : ""};
    // .symtab wins wherever it stands: it replaces a .dynsym found earlier, and a .dynsym is taken
    // only while there is no table yet.
    if (sh.sh_type == SHT_SYMTAB || (sh.sh_type == SHT_DYNSYM && !table)) table = scn;
  }
  if (!table) {
    *error = "no symbol table";
    return false;
  }
  GElf_Shdr sh;
  gelf_getshdr(table, &sh);
  Elf_Data* data = elf_getdata(table, nullptr);
  if (!data || !sh.sh_entsize) {
    *error = "the symbol table cannot be read";
    return false;
  }
  std::vector<ImageObject> named;
  // Entry 0 of an ELF symbol table is the reserved null symbol.
  for (size_t i = 1; i < sh.sh_size / sh.sh_entsize; ++i) {
    GElf_Sym sym;
    if (!gelf_getsym(data, static_cast<int>(i), &sym)) break;
    if (GELF_ST_TYPE(sym.st_info) != STT_OBJECT || sym.st_size == 0) continue;
    // An undefined symbol has section index 0, which elf_nextscn does not visit, so it finds no
    // section here and is dropped.
    auto sec = sections.find(sym.st_shndx);
    if (sec == sections.end() || !(sec->second.flags & SHF_ALLOC)) continue;
    // The bounds test below compares before it subtracts, so neither difference can wrap, as the
    // sum of st_value and st_size could.
    const Section& s = sec->second;
    // An object must lie in its section (a broken table names none).
    if (sym.st_value < s.addr || sym.st_size > s.size || sym.st_value - s.addr > s.size - sym.st_size) continue;
    const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
    named.push_back(ImageObject{static_cast<uint32_t>(sym.st_value), static_cast<uint32_t>(sym.st_size),
                                demangled(name && *name ? name : "?"), writable(s)});
  }
  // At equal starts the larger object comes first, so the sweep below meets a struct before its
  // first field and drops the field. The other way round the two would be merged under a joined
  // name.
  std::sort(named.begin(), named.end(), [](const ImageObject& a, const ImageObject& b) {
    return a.start != b.start ? a.start < b.start : a.size > b.size;
  });
  for (const ImageObject& o : named) {
    if (!out->empty()) {
      ImageObject& last = out->back();
      const uint64_t last_end = uint64_t{last.start} + last.size, end = uint64_t{o.start} + o.size;
      if (end <= last_end) continue;  // a field of the last object
      if (o.start < last_end) {       // overlapping in part: one object
        // Objects of 0x10 bytes at 0x100 and 0x108 become one of 0x118 - 0x100 = 0x18 bytes.
        last.size = static_cast<uint32_t>(end - last.start);
        last.name += "+" + o.name;
        // The merged object counts as writable only if both parts are.
        last.writable = last.writable && o.writable;
        continue;
      }
    }
    out->push_back(o);
  }
  // What no symbol covers in read-only data: literals, one object per gap.
  std::vector<ImageObject> gaps;
  for (const auto& [index, s] : sections) {
    if (!literal_data(s)) continue;
    uint64_t at = s.addr;
    const uint64_t end = s.addr + s.size;
    // Finds the first object that ends after the section's start. The binary search works because
    // the objects are disjoint by now, so their ends ascend along with their starts.
    auto it = std::lower_bound(out->begin(), out->end(), at,
                               [](const ImageObject& o, uint64_t a) { return uint64_t{o.start} + o.size <= a; });
    // For a section 0x200..0x240 with one object of 0x10 bytes at 0x210, the first round gives the
    // gap 0x200..0x210 and moves to 0x220; the second finds no further object and gives
    // 0x220..0x240.
    for (; at < end; ++it) {
      const uint64_t next = it == out->end() ? end : std::min<uint64_t>(it->start, end);
      if (next > at)
        gaps.push_back(ImageObject{static_cast<uint32_t>(at), static_cast<uint32_t>(next - at),
                                   "read-only data in " + s.name, false});
      if (it == out->end()) break;
      at = std::max<uint64_t>(at, uint64_t{it->start} + it->size);
    }
  }
  // The gaps join the list only now, because adding them inside the loop would upset the order the
  // search needs and invalidate its iterator.
  out->insert(out->end(), gaps.begin(), gaps.end());
  std::sort(out->begin(), out->end(), [](const ImageObject& a, const ImageObject& b) { return a.start < b.start; });
  return true;
}

bool read_image_objects(const void* file, size_t size, std::vector<ImageObject>* out, std::string* error) {
  // libelf wants its version set before any descriptor is opened.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    *error = "libelf cannot be used";
    return false;
  }
  // libelf works on the caller's bytes without a copy, so they must stay in place until elf_end.
  // The results own their names and do not point into the file.
  Elf* elf = elf_memory(static_cast<char*>(const_cast<void*>(file)), size);
  if (!elf) {
    *error = std::string("libelf: ") + (elf_errmsg(-1) ? elf_errmsg(-1) : "?");
    return false;
  }
  bool ok = read_image_objects(elf, out, error);
  elf_end(elf);
  return ok;
}

void place_image_objects(std::vector<ImageObject>* objects, uint32_t delta) {
  // The addition wraps at 32 bits, so a delta can also move objects down: 0x8000 plus 0xFFFFF000
  // gives 0x7000.
  for (ImageObject& o : *objects) o.start += delta;
}

}  // namespace korvi
