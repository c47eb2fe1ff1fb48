// Loading the image: a fresh copy at every boot, no code that runs before
// main, and nothing the firmware does not provide.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/fixture.h"

namespace korvi::test {
namespace {

// Opened in binary so the ELF bytes arrive unaltered. A file that cannot be opened yields an empty
// string, which the size assertion in the test then reports.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Section {
  std::string name;
  uint32_t type, size;
};

// An image too short for a header, or one without a section table, gives an empty list, so the
// caller must assert that the list is not empty before its loops prove anything. Names are copied
// into strings, so the result does not depend on the ELF buffer.
std::vector<Section> sections(const std::string& elf) {
  std::vector<Section> out;
  if (elf.size() < sizeof(Elf32_Ehdr)) return out;
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(elf.data());
  if (eh->e_shoff == 0 || eh->e_shstrndx >= eh->e_shnum) return out;
  const auto* sh = reinterpret_cast<const Elf32_Shdr*>(elf.data() + eh->e_shoff);
  // A section header holds only an offset for its name. The base it counts from is the string
  // section that e_shstrndx selects.
  const char* names = elf.data() + sh[eh->e_shstrndx].sh_offset;
  for (int i = 0; i < eh->e_shnum; ++i) out.push_back(Section{names + sh[i].sh_name, sh[i].sh_type, sh[i].sh_size});
  return out;
}

class ImageLoad : public PhoneTest {};

TEST_P(ImageLoad, NothingRunsBeforeMainAndNothingIsNeededFromOutside) {
  std::string elf = read_file(image_path(GetParam()));
  ASSERT_GT(elf.size(), sizeof(Elf32_Ehdr));
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(elf.data());
  EXPECT_EQ(eh->e_ident[EI_CLASS], ELFCLASS32);
  EXPECT_EQ(eh->e_machine, GetParam() == ImageKind::Host ? EM_386 : EM_ARM);
  std::vector<Section> secs = sections(elf);
  ASSERT_FALSE(secs.empty());
  for (const Section& s : secs) {
    // Constructor arrays have section types of their own, while .ctors and .init are recognised by
    // name. Such a section may be present as long as it is empty.
    if (s.type == SHT_INIT_ARRAY || s.type == SHT_PREINIT_ARRAY || s.name == ".ctors" || s.name == ".init") {
      EXPECT_EQ(s.size, 0u) << s.name << ": code that runs before main";
    }
    EXPECT_NE(s.name, ".eh_frame_hdr") << "unwind tables are not needed without exceptions";
    EXPECT_NE(s.name, ".interp");
    EXPECT_NE(s.name, ".tdata");
    EXPECT_NE(s.name, ".tbss");
  }
  // A verneed section lists symbol versions wanted from shared libraries, so having one would mean
  // a dependency.
  if (GetParam() == ImageKind::Host) {
    // The host image needs nothing from any other library.
    for (const Section& s : secs) EXPECT_NE(s.type, static_cast<uint32_t>(SHT_GNU_verneed)) << s.name;
  }
}

TEST_P(ImageLoad, EveryBootLoadsAFreshCopy) {
  ASSERT_TRUE(install());
  // Dirty some of the image's static data.
  var<char>("csm_text")[0] = 'X';
  // A byte far into the buffer is dirtied too, so a reload that resets only its beginning is
  // noticed.
  var<char>("csm_text")[32767] = 'Y';
  *var<int>("mode_red") = 1;
  *var<int>("callhide_mode") = 1;
  std::memset(var<char>("mmenu_hdr_txt"), 'Z', 31);

  phone->shutdown();
  ASSERT_TRUE(phone->image_freed());
  // Faults of the first phone are reported here, before the second boot, so they cannot be
  // mistaken for the new phone's.
  for (const std::string& f : take_faults()) ADD_FAILURE() << f;
  reboot(default_options());
  ASSERT_TRUE(install());
  EXPECT_EQ(var<char>("csm_text")[0], 0);
  EXPECT_EQ(var<char>("csm_text")[32767], 0);
  EXPECT_EQ(*var<int>("mode_red"), 0);
  EXPECT_EQ(*var<int>("callhide_mode"), 0);
  EXPECT_EQ(var<char>("mmenu_hdr_txt")[0], 0);
  EXPECT_EQ(*var<int>("my_csm_id"), 0);
  EXPECT_EQ(*var<int>("do_idle"), 0);
}

KORVI_BOTH_IMAGES(ImageLoad);

}  // namespace
}  // namespace korvi::test
