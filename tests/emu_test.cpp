// The emulated ARM926 itself: loading the ARM image, nested calls, guest
// faults, the freed image, instruction counts, and the same service calls
// from both images.
#include <elf.h>
#include <pthread.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "emu/arm_cpu.h"
#include "phone/keypad.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

// A few ARM instructions (ARM state), for guest code the tests place in the arena.
enum : uint32_t {
  kPushR4Lr = 0xE92D4010,  // push {r4, lr}
  kPopR4Pc = 0xE8BD8010,   // pop {r4, pc}
  kMovR4R0 = 0xE1A04000,   // mov r4, r0
  kMovR2_0 = 0xE3A02000,   // mov r2, #0
  kStrR0R4_40 = 0xE5840028,  // str r0, [r4, #40]
  kLdrR0Pc = 0xE59F0000,   // ldr r0, [pc, #imm]
  kLdrR1Pc = 0xE59F1000,   // ldr r1, [pc, #imm]
  kMovR0_0 = 0xE3A00000,   // mov r0, #0
  kStrR0R4_16 = 0xE5840010,  // str r0, [r4, #16]
  kStrR0R4_20 = 0xE5840014,  // str r0, [r4, #20]
  kBxLr = 0xE12FFF1E,      // bx lr
  kBxR0 = 0xE12FFF10,      // bx r0
  kMovR0_1 = 0xE3A00001,   // mov r0, #1
  kAddR0_1 = 0xE2800001,   // add r0, r0, #1
  kUdf = 0xE7F000F0,       // udf #0
  kLdrR0R0 = 0xE5900000,   // ldr r0, [r0]
  kStrR0R1 = 0xE5810000,   // str r0, [r1]
  kMovR0_77 = 0xE3A0004D,  // mov r0, #77
  kBSelf = 0xEAFFFFFE,     // b .
  kSubSp8 = 0xE24DD008,    // sub sp, sp, #8
  kMovR4_0 = 0xE3A04000,   // mov r4, #0
  kMovR11_0 = 0xE3A0B000,  // mov r11, #0
  kWfi = 0xEE070F90,       // mcr p15, 0, r0, c7, c0, 4: wait for interrupt
  kBkpt = 0xE1200070,      // bkpt #0
  kSvc = 0xEF000000,       // svc #imm
};

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Emulator : public PhoneTest {
 protected:
  ArmCpu& arm() { return *arm_cpu(phone->cpu()); }

  // Guest code on a page block of the arena of its own, made code.
  uint32_t place(const std::vector<uint32_t>& words) {
    const uint32_t size = static_cast<uint32_t>(words.size() * 4);
    uint32_t a = phone->arena().alloc_pages(size, BlockKind::Firmware, "guest code");
    std::memcpy(at<uint32_t>(a), words.data(), size);
    arm().add_code(a, size);
    return a;
  }
  template <class... A>
  uint32_t run(uint32_t addr, A... args) {
    uint32_t r = 0;
    phone->top_level([&] { r = phone->invoke(addr, args...); });
    return r;
  }
  // A descriptor whose create handler is `on_create`; the record has one word
  // after the base record (byte 40) for the handler to fill.
  uint32_t descriptor(uint32_t on_create) {
    uint32_t d = phone->alloc_firmware(sizeof(CsmDescriptor), "test descriptor");
    CsmDescriptor* desc = at<CsmDescriptor>(d);
    uint32_t nothing = place({kMovR0_1, kBxLr});
    desc->onMessage = at<int(CsmRecord*, Message*)>(nothing);
    desc->onCreate = at<void(CsmRecord*)>(on_create);
    desc->onClose = at<void(CsmRecord*)>(nothing);
    desc->datasize = 44;
    desc->statesize = 1;  // one state, as the firmware takes it
    desc->states = at<const int32_t>(phone->alloc_firmware(4, "state list"));
    return d;
  }
  // The initial data handed to fw_create_csm: as long as the record.
  uint32_t initial_data() { return phone->alloc_firmware(44, "initial data"); }
  // onCreate: state and the word at byte 20 set to 0, as a create handler
  // must; fw_strlen(text) into the record's word at byte 40.
  uint32_t strlen_handler(uint32_t text) {
    return place({kPushR4Lr, kMovR4R0, kMovR0_0, kStrR0R4_16, kStrR0R4_20, kLdrR0Pc | 8,
                  kSvc | KORVI_SVC(fw_strlen), kStrR0R4_40, kPopR4Pc, text});
  }
  // onCreate: state and byte 20 set; fw_create_csm(inner, data, 0); the new
  // task's id into the record.
  uint32_t create_handler(uint32_t inner) {
    return place({kPushR4Lr, kMovR4R0, kMovR0_0, kStrR0R4_16, kStrR0R4_20, kLdrR0Pc | 16, kLdrR1Pc | 16, kMovR2_0,
                  kSvc | KORVI_SVC(fw_create_csm), kStrR0R4_40, kPopR4Pc, inner, initial_data()});
  }
  uint32_t word40(uint32_t task_id) { return at<uint32_t>(addr_of(phone->find_task(task_id)))[10]; }

  bool has_fault(const std::string& part) {
    for (const std::string& f : phone->faults())
      if (f.find(part) != std::string::npos) return true;
    return false;
  }
  std::string faults_text() {
    std::string s;
    for (const std::string& f : phone->faults()) s += "\n  " + f;
    return s;
  }
};

// ---------------------------------------------------------------- loading

TEST_P(Emulator, TheImageIsOneRelocatedHeapBlockStartingAtElfBegin) {
  ASSERT_TRUE(install());
  const LoadedImage& image = phone->image();
  const Block* block = phone->arena().block(image.begin);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->kind, BlockKind::Heap);
  EXPECT_EQ(block->size, image.size);
  EXPECT_EQ(sym("ELF_BEGIN"), image.begin);
  // Pointers in static data were relocated to where the block lies.
  const CsmDescriptor* maincsm = var<CsmDescriptor>("maincsm");
  EXPECT_EQ(addr_of(maincsm->onMessage), sym("maincsm_onmessage"));
  EXPECT_TRUE(phone->in_image(addr_of(maincsm->onCreate)));
  for (unsigned i = 0; i < kGuiMethodSlots; ++i) {
    uint32_t method = addr_of(var<const void* const>("gui_methods")[i]);
    if (method) {
      EXPECT_TRUE(phone->in_image(method)) << "slot " << i << " at " << hex(method);
    }
  }
  phone->shutdown();
  EXPECT_TRUE(phone->image_freed()) << faults_text();
  EXPECT_EQ(phone->arena().block_holding(image.begin), nullptr) << "the image block is released";
}

TEST_P(Emulator, AnImageNeverFreedIsOneLeakNotAlsoAHeapBlock) {
  ASSERT_TRUE(install());
  // The idle task closes with its own handler: the image is not unloaded.
  phone->idle()->base.desc = at<CsmDescriptor>(phone->idle_descriptor());
  phone->shutdown();
  EXPECT_FALSE(phone->image_freed());
  EXPECT_EQ(take_faults(), std::vector<std::string>{"leak: the image was never freed"});
}

TEST_P(Emulator, TheLoaderRefusesWhatItCannotPlace) {
  const std::vector<uint8_t> good = read_file(image_path(ImageKind::Arm));
  ASSERT_GT(good.size(), sizeof(Elf32_Ehdr));
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(good.data());
  const auto* sh = reinterpret_cast<const Elf32_Shdr*>(good.data() + eh->e_shoff);
  auto section = [&](uint32_t type) -> const Elf32_Shdr* {
    for (int i = 0; i < eh->e_shnum; ++i)
      if (sh[i].sh_type == type) return &sh[i];
    return nullptr;
  };
  // Offset in the file of the symbol table entry named `name`.
  auto symbol_entry = [&](const std::string& name) -> size_t {
    const Elf32_Shdr* symtab = section(SHT_SYMTAB);
    const char* names = reinterpret_cast<const char*>(good.data() + sh[symtab->sh_link].sh_offset);
    for (size_t off = symtab->sh_offset; off < symtab->sh_offset + symtab->sh_size; off += sizeof(Elf32_Sym)) {
      const auto* s = reinterpret_cast<const Elf32_Sym*>(good.data() + off);
      if (name == names + s->st_name && ELF32_ST_BIND(s->st_info) == STB_GLOBAL) return off;
    }
    return 0;
  };
  ASSERT_NE(section(SHT_SYMTAB), nullptr);
  ASSERT_NE(section(SHT_REL), nullptr) << "the image has relocations";
  ASSERT_NE(symbol_entry("ELF_BEGIN"), 0u);
  ASSERT_NE(symbol_entry("main"), 0u);

  using Patch = std::function<void(std::vector<uint8_t>&)>;
  auto hide = [&](const std::string& name) -> Patch {
    size_t off = symbol_entry(name);
    return [off](std::vector<uint8_t>& f) {
      auto* s = reinterpret_cast<Elf32_Sym*>(f.data() + off);
      s->st_info = ELF32_ST_INFO(STB_LOCAL, ELF32_ST_TYPE(s->st_info));
    };
  };
  struct Case {
    const char* name;
    Patch patch;
    const char* error;
  };
  const Case cases[] = {
      {"not ELF", [](std::vector<uint8_t>& f) { f[1] = 'X'; }, "not an ELF file"},
      {"64-bit", [](std::vector<uint8_t>& f) { f[EI_CLASS] = ELFCLASS64; }, "not a 32-bit ELF file"},
      {"big-endian", [](std::vector<uint8_t>& f) { f[EI_DATA] = ELFDATA2MSB; }, "not a little-endian"},
      {"x86", [](std::vector<uint8_t>& f) { reinterpret_cast<Elf32_Ehdr*>(f.data())->e_machine = EM_386; },
       "built for machine 3, not ARM"},
      {"fixed address", [](std::vector<uint8_t>& f) { reinterpret_cast<Elf32_Ehdr*>(f.data())->e_type = ET_EXEC; },
       "not position independent"},
      {"unknown relocation",
       [&](std::vector<uint8_t>& f) {
         auto* rel = reinterpret_cast<Elf32_Rel*>(f.data() + section(SHT_REL)->sh_offset);
         rel->r_info = ELF32_R_INFO(ELF32_R_SYM(rel->r_info), R_ARM_REL32);
       },
       "unknown relocation type 3 (R_ARM_REL32)"},
      {"relocation outside the image",
       [&](std::vector<uint8_t>& f) {
         reinterpret_cast<Elf32_Rel*>(f.data() + section(SHT_REL)->sh_offset)->r_offset = 0x7FFFFFF0;
       },
       "does not patch a word of the image"},
      {"no ELF_BEGIN", hide("ELF_BEGIN"), "defines no ELF_BEGIN"},
      {"no main", hide("main"), "defines no main"},
      {"ELF_BEGIN not first",
       [&](std::vector<uint8_t>& f) { reinterpret_cast<Elf32_Sym*>(f.data() + symbol_entry("ELF_BEGIN"))->st_value = 8; },
       "ELF_BEGIN is not the first byte"},
      {"two blocks",
       [](std::vector<uint8_t>& f) {
         // A second loadable segment far beyond the first.
         auto* e = reinterpret_cast<Elf32_Ehdr*>(f.data());
         auto* ph = reinterpret_cast<Elf32_Phdr*>(f.data() + e->e_phoff);
         for (int i = 0; i < e->e_phnum; ++i)
           if (ph[i].p_type != PT_LOAD) {
             ph[i].p_type = PT_LOAD;
             ph[i].p_vaddr += 0x100000;
             break;
           }
       },
       "segments not contiguous"},
      {"truncated", [](std::vector<uint8_t>& f) { f.resize(0x200); }, "beyond the end of the file"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    c.patch(bad);
    const std::string path = root.path() + "/bad.elf";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
    EXPECT_FALSE(phone->install(path)) << c.name;
    std::vector<std::string> faults = take_faults();
    ASSERT_EQ(faults.size(), 1u) << c.name;
    EXPECT_NE(faults[0].find("cannot load the image"), std::string::npos) << c.name << ": " << faults[0];
    EXPECT_NE(faults[0].find(c.error), std::string::npos) << c.name << ": " << faults[0];
    EXPECT_FALSE(phone->image_loaded()) << c.name;
  }
  // Nothing of the refused images stays in the arena; the good one still loads.
  for (auto& [addr, block] : phone->arena().blocks()) EXPECT_NE(block.kind, BlockKind::Heap) << hex(addr);
  EXPECT_TRUE(install());
}

// ---------------------------------------------------------------- calls

TEST_P(Emulator, CallsNestImageServiceHandlerServiceAndEachLevelKeepsItsState) {
  ASSERT_TRUE(install());
  const uint32_t text = phone->firmware_text("seven!!");
  const uint32_t inner = descriptor(strlen_handler(text));
  const uint32_t outer = descriptor(create_handler(inner));
  const size_t mark = phone->trace().size();
  // image stub fw_create_csm -> phone -> outer onCreate -> fw_create_csm ->
  // phone -> inner onCreate -> fw_strlen
  const uint32_t outer_id = call("fw_create_csm", outer, initial_data(), 0u);
  ASSERT_NE(outer_id, 0u) << faults_text();
  const uint32_t inner_id = word40(outer_id);
  ASSERT_NE(inner_id, 0u);
  EXPECT_NE(inner_id, outer_id);
  EXPECT_EQ(word40(inner_id), 7u);
  // Each service is traced when it returns: innermost first.
  std::vector<uint32_t> numbers;
  for (size_t i = mark; i < phone->trace().size(); ++i) numbers.push_back(phone->trace()[i].number);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{KORVI_SVC(fw_strlen), KORVI_SVC(fw_create_csm), KORVI_SVC(fw_create_csm)}));
  EXPECT_EQ(phone->trace().back().result, outer_id);
  EXPECT_TRUE(phone->faults().empty()) << faults_text();

  // Arguments beyond the fourth go on the stack, both ways: nine of them.
  const uint32_t pen = phone->firmware_text("\x01\x02\x03\x04");
  const uint32_t brush = phone->firmware_text("\x05\x06\x07\x08");
  // Words the phone takes with one value only are faults, but the trace
  // holds the call as made, in order.
  call("fw_draw_rounded_frame", 10, 20, 110, 120, 1, 2, 3, pen, brush);
  EXPECT_EQ(phone->trace().back().args, (std::vector<uint32_t>{10, 20, 110, 120, 1, 2, 3, pen, brush}));
  EXPECT_EQ(take_faults().size(), 5u) << "x1, y1 and the three words between";
  EXPECT_TRUE(phone->overlays.empty());
  const int w = phone->options().screen_width, h = phone->options().screen_height;
  call("fw_draw_rounded_frame", 0, 24, w - 1, h - 1, 0, 0, 0, pen, brush);
  ASSERT_EQ(phone->overlays.size(), 1u);
  const Overlay& o = phone->overlays[0];
  EXPECT_EQ((std::vector<int>{o.x1, o.y1, o.x2, o.y2, o.a, o.b, o.c}), (std::vector<int>{0, 24, w - 1, h - 1, 0, 0, 0}));
  EXPECT_EQ(o.pen[3], 4);
  EXPECT_EQ(o.brush[0], 5);
}

TEST_P(Emulator, GuestFaultsAreReportedWithTheirPcAndTheCallGivesZero) {
  struct Case {
    const char* name;
    std::vector<uint32_t> code;  // empty: call `addr` itself
    uint32_t r0, r1;
    unsigned pc_word;            // the word of `code` the fault names
    std::string fault;           // %PC% stands for that word's address
    bool returns = false;        // the call returned (and broke the calling convention)
  };
  const uint32_t outside = kArenaBase + kArenaSize;
  const Case cases[] = {
      {"undefined instruction", {kMovR0_1, kUdf}, 5, 0, 1, "guest undefined instruction at pc %PC%"},
      {"breakpoint", {kBkpt}, 5, 0, 0, "guest breakpoint at pc %PC%"},
      {"read outside the arena", {kLdrR0R0, kBxLr}, 0x10, 0, 0,
       "guest read of 4 bytes at 0x00000010, outside the arena, at pc %PC%"},
      {"write outside the arena", {kStrR0R1, kBxLr}, 5, outside, 0,
       "guest write of 4 bytes at " + hex(outside) + ", outside the arena, at pc %PC%"},
      {"routine svc outside its stub", {kSvc | 0xF00000, kBxLr}, 5, 0, 0, "outside the firmware's routine stubs at pc %PC%"},
      {"endless loop", {kMovR0_1, kBSelf}, 5, 0, 1, "guest step budget of 5000000 instructions exceeded at pc %PC%"},
      {"stack pointer not restored", {kSubSp8, kBxLr}, 5, 0, 0, "returned with sp", true},
      {"r4 not preserved", {kMovR4_0, kBxLr}, 5, 0, 0, "returned with r4 changed", true},
      {"r11 not preserved", {kMovR11_0, kBxLr}, 5, 0, 0, "returned with r11 changed", true},
      // The return trap halts the CPU the same way: a halt anywhere else is
      // no return (the pc named is the one after the instruction).
      {"wait for interrupt", {kMovR0_1, kWfi, kBxLr}, 5, 0, 2, "guest stopped at pc %PC% without returning"},
  };
  const uint32_t good = place({kAddR0_1, kBxLr});
  for (const Case& c : cases) {
    const uint32_t code = place(c.code);
    std::string fault = c.fault;
    if (size_t p = fault.find("%PC%"); p != std::string::npos) fault.replace(p, 4, hex(code + 4 * c.pc_word));
    const uint64_t before = arm().instructions();
    const uint32_t r = run(code, c.r0, c.r1);
    std::vector<std::string> faults = take_faults();
    ASSERT_EQ(faults.size(), 1u) << c.name;
    EXPECT_NE(faults[0].find(fault), std::string::npos) << c.name << ": " << faults[0] << "\n  wanted: " << fault;
    EXPECT_EQ(r, c.returns ? 5u : 0u) << c.name;
    if (std::string(c.name) == "endless loop") {
      EXPECT_LE(arm().instructions() - before, ArmCpu::kStepBudget + 16);
    }
    // The CPU goes on as before.
    EXPECT_EQ(run(good, 41u), 42u) << c.name;
    EXPECT_TRUE(phone->faults().empty()) << c.name << faults_text();
  }
  // Running code outside the arena.
  EXPECT_EQ(run(0x1000u), 0u);
  std::vector<std::string> faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("guest instruction fetch of 4 bytes at 0x00001000, outside the arena, at pc 0x00001000"),
            std::string::npos)
      << faults[0];
}

TEST_P(Emulator, AFaultInANestedCallEndsThatCallTheBudgetEndsThemAll) {
  ASSERT_TRUE(install());
  // The inner handler faults: its call gives 0, the outer one goes on.
  const uint32_t udf = place({kUdf});
  const uint32_t outer = descriptor(create_handler(descriptor(udf)));
  const uint32_t outer_id = call("fw_create_csm", outer, initial_data(), 0u);
  EXPECT_NE(outer_id, 0u);
  std::vector<std::string> faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("undefined instruction at pc " + hex(udf)), std::string::npos) << faults[0];
  EXPECT_NE(word40(outer_id), 0u) << "the outer handler went on with the inner task's id";

  // The inner handler never ends: the budget covers the whole top-level
  // call, and every level stops.
  const uint32_t loop = place({kBSelf});
  const uint32_t outer2 = descriptor(create_handler(descriptor(loop)));
  const uint32_t before = static_cast<uint32_t>(phone->stack().size());
  EXPECT_EQ(call("fw_create_csm", outer2, initial_data(), 0u), 0u);
  faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("step budget"), std::string::npos) << faults[0];
  EXPECT_EQ(phone->stack().size(), before + 2) << "both tasks were made before the loop";
  const uint32_t outer2_id = phone->stack().back()->prev->id;
  EXPECT_EQ(word40(outer2_id), Arena::kFillWord) << "the outer handler stopped too: the word was never written";
}

TEST_P(Emulator, EndlessNestingStopsAtAFixedDepth) {
  ASSERT_TRUE(install());
  // A create handler that creates a task like its own, and so on.
  const uint32_t desc = descriptor(0);
  at<CsmDescriptor>(desc)->onCreate = at<void(CsmRecord*)>(create_handler(desc));
  const size_t tasks = phone->stack().size();
  EXPECT_NE(call("fw_create_csm", desc, initial_data(), 0u), 0u);
  std::vector<std::string> faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("nested more than 16 deep"), std::string::npos) << faults[0];
  // The image stub is level 0, each handler one more.
  EXPECT_EQ(phone->stack().size(), tasks + 16);
}

// ---------------------------------------------------------------- the freed image

TEST_P(Emulator, KillDataFreesTheImageBlockAndNothingOfTheImageRunsAfter) {
  // The key hook is refused: main queues ElfKiller, which hands ELF_BEGIN to
  // the free routine through kill_data.
  phone->keypad().refuse_hooks = true;
  ASSERT_TRUE(phone->install(image_path(GetParam()), false));
  const LoadedImage image = phone->image();
  const uint32_t flag = phone->alloc_firmware(4, "flag");
  const uint32_t jump = place({kBxR0});
  const uint32_t free_routine = call("fw_mfree_address");
  const uint32_t old_strlen = sym("fw_strlen");
  EXPECT_EQ(phone->cpu().routine_index(free_routine),
            phone->cpu().routine_index(phone->kept(KORVI_SVC(fw_mfree_address))));
  ASSERT_FALSE(phone->image_freed());
  phone->settle();
  ASSERT_TRUE(phone->image_freed()) << faults_text();
  EXPECT_TRUE(phone->faults().empty()) << faults_text();
  EXPECT_EQ(phone->arena().block_holding(image.begin), nullptr) << "the image block is released";
  EXPECT_EQ(phone->trace().back().number, KORVI_SVC(fw_mfree_address))
      << "the free routine was reached by a jump, not a service";

  // Guest code that jumps into the freed image, where a store waits.
  const uint64_t counted = arm().image_instructions();
  const uint32_t target = old_strlen;
  ASSERT_EQ(phone->arena().block_holding(target), nullptr);
  at<uint32_t>(target)[0] = kMovR0_77;
  at<uint32_t>(target)[1] = kStrR0R1;
  at<uint32_t>(target)[2] = kBxLr;
  EXPECT_EQ(run(jump, target, flag), 0u);
  std::vector<std::string> faults = take_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("execution inside the freed image at pc " + hex(target)), std::string::npos) << faults[0];
  EXPECT_EQ(*at<uint32_t>(flag), 0u) << "the instruction did not run";
  EXPECT_EQ(arm().image_instructions(), counted);

  // The image's symbols are gone with it, and a new image loads fresh: in
  // the same place, where it runs its own code, not the code met there last.
  // (The freed block stays out of reuse until enough is freed after it.)
  EXPECT_EQ(phone->cpu().symbol("main"), 0u);
  for (uint32_t i = 0; i < Arena::kQuarantineBlocks; ++i)
    phone->free_firmware(phone->alloc_firmware(Arena::kQuarantineBytes / Arena::kQuarantineBlocks, "filler"));
  phone->keypad().refuse_hooks = false;
  ASSERT_TRUE(install());
  EXPECT_EQ(phone->image().begin, image.begin);
  EXPECT_EQ(sym("fw_strlen"), old_strlen);
  EXPECT_EQ(call("fw_strlen", phone->firmware_text("abc")), 3u);
  EXPECT_TRUE(phone->faults().empty()) << faults_text();
}

// ---------------------------------------------------------------- counting

TEST_P(Emulator, OnlyInstructionsInsideTheImageAreCounted) {
  ASSERT_TRUE(install());
  const uint32_t text = phone->firmware_text("abcd");
  uint64_t image = arm().image_instructions(), all = arm().instructions();
  EXPECT_EQ(call("fw_strlen", text), 4u);
  EXPECT_EQ(arm().image_instructions() - image, 2u) << "svc; bx lr";
  EXPECT_EQ(arm().instructions() - all, 2u);

  // kill_data jumps to a routine: one instruction in the image, two in the stub.
  std::vector<uint32_t> got;
  const uint32_t routine = phone->add_routine("test routine", [&](const uint32_t* a) {
    got.assign(a, a + 4);
    return 9u;
  });
  image = arm().image_instructions();
  all = arm().instructions();
  EXPECT_EQ(call("kill_data", 5u, routine), 9u);
  EXPECT_EQ(got, (std::vector<uint32_t>{5, routine, 0, 0}));
  EXPECT_EQ(arm().image_instructions() - image, 1u) << "bx r1";
  EXPECT_EQ(arm().instructions() - all, 3u);

  // Code outside the image counts as instructions but not as the image's.
  image = arm().image_instructions();
  all = arm().instructions();
  EXPECT_EQ(run(place({kAddR0_1, kAddR0_1, kBxLr}), 1u), 3u);
  EXPECT_EQ(arm().image_instructions(), image);
  EXPECT_EQ(arm().instructions() - all, 3u);
}

// ---------------------------------------------------------------- both images

// One run of a short scenario: every service call with its arguments and
// result, with addresses replaced by what they stand for (image, stack,
// routine, or the n-th distinct arena address), and the faults.
struct ScenarioRun {
  std::vector<std::string> calls;
  std::vector<std::string> faults;
  std::vector<std::string> popups;
};

class BothImages : public Emulator {
 protected:
  ScenarioRun scenario(ImageKind kind) {
    drives_.push_back(std::make_unique<TempDir>());
    PhoneOptions o = default_options();
    o.kind = kind;
    o.root = drives_.back()->path();
    reboot(o);
    EXPECT_TRUE(phone->install(image_path(kind)));
    phone->open_app("Notes");
    phone->open_app("Clock");
    Keypad& keys = phone->keypad();
    keys.hold(kKeyEnter);  // the switcher
    keys.press(kKeyEnter);  // to the task chosen
    const uint32_t text = phone->firmware_text("twelve chars");
    call("fw_strlen", text);
    const uint32_t block = call("fw_malloc", 24u);
    call("fw_mfree", block);
    phone->shutdown();

    ScenarioRun out;
    std::map<uint32_t, int> arena_ids;
    pthread_attr_t attr;
    void* stack_lo = nullptr;
    size_t stack_size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &stack_lo, &stack_size);
    pthread_attr_destroy(&attr);
    const uint32_t host_lo = addr_of(stack_lo), host_size = static_cast<uint32_t>(stack_size);
    ArmCpu* cpu = arm_cpu(phone->cpu());
    auto name = [&](uint32_t v) -> std::string {
      int routine = phone->cpu().routine_index(v);
      if (routine >= 0) return "routine(" + phone->routine_name(static_cast<unsigned>(routine)) + ")";
      if (phone->in_image(v)) return "image";
      if (cpu ? v - cpu->stack_base() < cpu->stack_size() : v - host_lo < host_size) return "stack";
      if (phone->arena().contains(v)) {
        auto it = arena_ids.emplace(v, static_cast<int>(arena_ids.size())).first;
        return "arena#" + std::to_string(it->second);
      }
      return hex(v);
    };
    for (const TraceEntry& e : phone->trace()) {
      std::string s = hex(e.number) + "(";
      for (size_t i = 0; i < e.args.size(); ++i) s += (i ? ", " : "") + name(e.args[i]);
      out.calls.push_back(s + ") = " + name(e.result));
    }
    out.faults = take_faults();
    out.popups = phone->popups();
    return out;
  }

 private:
  std::vector<std::unique_ptr<TempDir>> drives_;  // a fresh phone root for each run
};

TEST_P(BothImages, ServiceCallsAreTheSameOnTheHostAndTheArmImage) {
  const ScenarioRun host = scenario(ImageKind::Host);
  const ScenarioRun arm = scenario(ImageKind::Arm);
  EXPECT_GT(host.calls.size(), 20u) << "the scenario makes the image work";
  for (size_t i = 0; i < std::max(host.calls.size(), arm.calls.size()); ++i) {
    const std::string h = i < host.calls.size() ? host.calls[i] : "(none)";
    const std::string a = i < arm.calls.size() ? arm.calls[i] : "(none)";
    if (h != a) {
      ADD_FAILURE() << "call " << i << " differs:\n  host " << h << "\n  arm  " << a;
      break;
    }
  }
  EXPECT_EQ(host.faults, arm.faults);
  EXPECT_TRUE(arm.faults.empty());
  EXPECT_EQ(host.popups, arm.popups);
}

// These run on the ARM image only (when it is built).
INSTANTIATE_TEST_SUITE_P(Images, Emulator, testing::ValuesIn(arm_image_only()), kind_name);
INSTANTIATE_TEST_SUITE_P(Images, BothImages, testing::ValuesIn(arm_image_only()), kind_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Emulator);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BothImages);

}  // namespace
}  // namespace korvi::test
