// An image whose handler never returns, on both images. The ARM image stops
// at its step budget, and from then on it is taken as broken: every later
// call into it fails at once with the same fault. The host image runs
// natively and cannot be stopped but by a signal: the watchdog ends the run
// with one line naming the handler, exit status 1.
#include <elf.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "emu/arm_cpu.h"
#include "phone/keypad.h"
#include "phone/watchdog.h"
#include "tests/fixture.h"
#include "scenario/script.h"

namespace korvi::test {
namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Offset in the file of the first byte of the function `name` (from the
// symbol table and the loadable segments), or 0.
size_t function_offset(const std::vector<uint8_t>& elf, const std::string& name) {
  if (elf.size() < sizeof(Elf32_Ehdr)) return 0;
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(elf.data());
  const auto* sh = reinterpret_cast<const Elf32_Shdr*>(elf.data() + eh->e_shoff);
  const auto* ph = reinterpret_cast<const Elf32_Phdr*>(elf.data() + eh->e_phoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const char* names = reinterpret_cast<const char*>(elf.data() + sh[sh[i].sh_link].sh_offset);
    for (size_t off = sh[i].sh_offset; off + sizeof(Elf32_Sym) <= sh[i].sh_offset + sh[i].sh_size;
         off += sizeof(Elf32_Sym)) {
      const auto* s = reinterpret_cast<const Elf32_Sym*>(elf.data() + off);
      if (ELF32_ST_TYPE(s->st_info) != STT_FUNC || name != names + s->st_name) continue;
      for (int j = 0; j < eh->e_phnum; ++j)
        if (ph[j].p_type == PT_LOAD && s->st_value - ph[j].p_vaddr < ph[j].p_filesz)
          return ph[j].p_offset + (s->st_value - ph[j].p_vaddr);
    }
  }
  return 0;
}

// A copy of the image whose function `name` begins with a jump to itself.
std::string looping_copy(ImageKind kind, const std::string& name, const std::string& dir) {
  std::vector<uint8_t> elf = read_file(image_path(kind));
  const size_t at = function_offset(elf, name);
  if (at == 0) return "";
  const std::vector<uint8_t> loop = kind == ImageKind::Host ? std::vector<uint8_t>{0xEB, 0xFE}  // jmp .
                                                            : std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xEA};  // b .
  std::memcpy(elf.data() + at, loop.data(), loop.size());
  const std::string path = dir + "/loop-" + name + (kind == ImageKind::Host ? ".so" : ".elf");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), static_cast<std::streamsize>(elf.size()));
  return path;
}

// "guest step budget of 5000000 instructions exceeded at pc 0x%08X": the fault
// of the first call that ran away.
bool is_budget_fault(const std::string& f) {
  const std::string head = "guest step budget of 5000000 instructions exceeded at pc 0x";
  if (f.size() != head.size() + 8 || f.compare(0, head.size(), head) != 0) return false;
  return f.find_first_not_of("0123456789ABCDEF", head.size()) == std::string::npos;
}

struct Runaway {
  const char* handler;  // the function made to loop
  const char* named;    // how the host image's line names what ran (a regular expression)
  std::function<void(Phone&)> trigger;  // reaches it (once the image is installed)
  bool in_main = false;                 // the installation itself reaches it
};

const Runaway kRunaways[] = {
    {"my_keyhook", "the host image's handler my_keyhook \\(0x[0-9A-F]{8}\\)",
     [](Phone& p) { p.keypad().press(kKeyEnter); }},
    {"MyIDLECSM_onMessage", "the host image's handler MyIDLECSM_onMessage \\(0x[0-9A-F]{8}\\)",
     [](Phone& p) {
       p.send_message(p.idle_id(), 0x6000);
       p.settle();
     }},
    // A handler called from inside another: the key hook opens the switcher task.
    {"maincsm_oncreate",
     "the host image's handler my_keyhook \\(0x[0-9A-F]{8}\\): the handler maincsm_oncreate \\(0x[0-9A-F]{8}\\) "
     "it called",
     [](Phone& p) { p.keypad().hold(kKeyEnter); }},
    {"main", "the host image's handler main \\(0x[0-9A-F]{8}\\)", nullptr, true},
};

class RunawayHandler : public PhoneTest {};

TEST_P(RunawayHandler, EndsTheCallAndOnArmEveryLaterCallFailsAtOnce) {
  for (const Runaway& r : kRunaways) {
    SCOPED_TRACE(r.handler);
    reboot(default_options());
    const std::string image = looping_copy(GetParam(), r.handler, root.path());
    ASSERT_FALSE(image.empty()) << "no function " << r.handler << " in the image";
    if (GetParam() == ImageKind::Host) {
      // The line, alone on standard error, and exit status 1; the 1-second
      // budget is set in the child that runs the handler.
      if (!r.in_main) {
        ASSERT_TRUE(phone->install(image));
      }
      EXPECT_EXIT(
          {
            watchdog::set_handler_seconds(1);
            if (r.in_main)
              phone->install(image);
            else
              r.trigger(*phone);
            std::exit(0);
          },
          testing::ExitedWithCode(1),
          std::string("^phone fault: ") + r.named + " ran longer than 1 s: the run is ended\n$");
      continue;
    }
    ArmCpu& arm = *arm_cpu(phone->cpu());
    // The first call runs the budget out.
    const bool installed = phone->install(image);
    EXPECT_TRUE(installed) << "the loader accepts the image; only running it fails";
    if (!r.in_main) r.trigger(*phone);
    std::vector<std::string> faults = take_faults();
    ASSERT_FALSE(faults.empty());
    EXPECT_TRUE(is_budget_fault(faults[0])) << faults[0];
    const std::string first = faults[0];
    // Then the image is not run again: every call into it fails with that
    // fault, and no guest instruction runs.
    const uint64_t before = arm.instructions();
    for (int i = 0; i < 3; ++i) {
      if (r.trigger) r.trigger(*phone);
      phone->top_level([&] { phone->invoke(phone->image().begin); });
    }
    const std::vector<std::string> later = take_faults();
    faults.insert(faults.end(), later.begin(), later.end());
    ASSERT_GE(faults.size(), 4u);
    for (size_t i = 1; i < faults.size(); ++i)
      EXPECT_EQ(faults[i], first + " (in an earlier call: the image is not run again)") << "fault " << i;
    EXPECT_EQ(arm.instructions(), before);
    // A run that cannot go on still powers off: the image, never freed, is one leak.
    phone->shutdown();
    for (const std::string& f : take_faults())
      EXPECT_TRUE(f == first + " (in an earlier call: the image is not run again)" ||
                  f == "leak: the image was never freed")
          << f;
    // A fresh image runs again.
    reboot(default_options());
    ASSERT_TRUE(install());
    phone->keypad().hold(kKeyEnter);
    EXPECT_TRUE(phone->faults().empty());
  }
}

// Through a scenario, as korvi-phone runs it: the line names the command.
TEST_P(RunawayHandler, AScenarioNamesTheCommandWhoseHandlerRanAway) {
  const std::string image = looping_copy(GetParam(), "my_keyhook", root.path());
  ASSERT_FALSE(image.empty());
  std::vector<tool::Command> commands;
  tool::ScriptError bad;
  ASSERT_TRUE(tool::parse_script("app A\ninstall\npress ENTER\nhold ENTER\nexpect top A\n", &commands, &bad));
  tool::RunOptions options;
  options.root = root.path();
  options.kind = GetParam();
  options.image = image;
  phone.reset();  // the scenario boots its own
  if (GetParam() == ImageKind::Host) {
    EXPECT_EXIT(
        {
          watchdog::set_handler_seconds(1);
          std::ostringstream err;
          tool::run_scenario(commands, "loop.scn", options, err, nullptr);
          std::exit(0);
        },
        testing::ExitedWithCode(1),
        "^loop\\.scn:3: press ENTER: phone fault: the host image's handler my_keyhook \\(0x[0-9A-F]{8}\\) ran longer "
        "than 1 s: the run is ended\n$");
    return;
  }
  std::ostringstream err;
  EXPECT_EQ(tool::run_scenario(commands, "loop.scn", options, err, nullptr), 1);
  std::istringstream lines(err.str());
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line);
  ASSERT_GE(got.size(), 5u) << err.str();
  const std::string head = "loop.scn:3: press ENTER: phone fault: ";
  ASSERT_EQ(got[0].rfind(head, 0), 0u) << got[0];
  ASSERT_TRUE(is_budget_fault(got[0].substr(head.size()))) << got[0];
  const std::string again = got[0].substr(head.size()) + " (in an earlier call: the image is not run again)";
  for (size_t i = 1; i < got.size(); ++i) {
    const bool repeated = got[i].size() > again.size() && got[i].compare(got[i].size() - again.size(), again.size(), again) == 0;
    EXPECT_TRUE(repeated || got[i] == "loop.scn: after the last command: phone fault: leak: the image was never freed")
        << got[i];
  }
}

KORVI_BOTH_IMAGES(RunawayHandler);

}  // namespace
}  // namespace korvi::test
