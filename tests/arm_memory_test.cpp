// The ARM926's own checks of what image code does with memory: an unaligned
// word or halfword access, and any access inside a freed block, is a fault
// naming the pc and the address; and a buffer past the top of the live
// guest stack is refused like any other. Guest code is planted in code
// pages of the arena.
#include <cstring>

#include "emu/arm_cpu.h"
#include "phone/gui.h"
#include "tests/fixture.h"

namespace korvi::test {
namespace {

enum : uint32_t {
  kLdrR0R0 = 0xE5900000,   // ldr r0, [r0]
  kStrR1R0 = 0xE5801000,   // str r1, [r0]
  kLdrhR0R0 = 0xE1D000B0,  // ldrh r0, [r0]
  kStrhR1R0 = 0xE1C010B0,  // strh r1, [r0]
  kLdrshR0R0 = 0xE1D000F0, // ldrsh r0, [r0]
  kLdrbR0R0 = 0xE5D00000,  // ldrb r0, [r0]
  kStrbR1R0 = 0xE5C01000,  // strb r1, [r0]
  kLdmR0R2R3 = 0xE890000C, // ldm r0, {r2, r3}
  kSubSp16 = 0xE24DD010,   // sub sp, sp, #16
  kSubSp2 = 0xE24DD002,    // sub sp, sp, #2
  kAddSp2 = 0xE28DD002,    // add sp, sp, #2
  kAddSp16 = 0xE28DD010,   // add sp, sp, #16
  kAddR0Sp = 0xE28D0000,   // add r0, sp, #imm
  kMovR1_16 = 0xE3A01010,  // mov r1, #16
  kSvc = 0xEF000000,       // svc #imm
  kBxLr = 0xE12FFF1E,      // bx lr
};

class ArmMemoryTest : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    ASSERT_TRUE(install());
  }
  // Guest code in a code page of its own; gives its address.
  uint32_t code(const std::vector<uint32_t>& words) {
    const uint32_t size = static_cast<uint32_t>(words.size() * 4);
    const uint32_t a = phone->arena().alloc_pages(size, BlockKind::Firmware, "guest code");
    std::memcpy(at<uint32_t>(a), words.data(), size);
    arm_cpu(phone->cpu())->add_code(a, size);
    return a;
  }
  // The access at the first word of fresh code, then a return; gives r0.
  uint32_t run(uint32_t access, uint32_t r0, uint32_t r1 = 0x55) {
    code_ = code({access, kBxLr});
    uint32_t r = 0;
    phone->top_level([&] { r = phone->invoke(code_, r0, r1); });
    return r;
  }
  void expect_one_fault(const std::string& part, const std::string& what) {
    std::vector<std::string> faults = take_faults();
    ASSERT_EQ(faults.size(), 1u) << what << ": " << ::testing::PrintToString(faults);
    EXPECT_NE(faults[0].find(part), std::string::npos) << what << ":\n  " << faults[0] << "\n  wanted: " << part;
  }
  std::string faults_text() { return ::testing::PrintToString(phone->faults()); }
  uint32_t code_ = 0;  // the code run last
};

TEST_P(ArmMemoryTest, AnUnalignedWordOrHalfwordAccessIsAFaultWithPcAndAddress) {
  const uint32_t data = phone->alloc_firmware(16, "data");
  std::memcpy(at<uint8_t>(data), "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
  struct Case {
    const char* name;
    uint32_t insn;
    uint32_t offset;
    const char* fault;  // null: none
  } cases[] = {
      {"ldr, offset 1", kLdrR0R0, 1, "unaligned 4-byte read"},
      {"ldr, offset 2", kLdrR0R0, 2, "unaligned 4-byte read"},
      {"str, offset 3", kStrR1R0, 3, "unaligned 4-byte write"},
      {"ldrh, offset 1", kLdrhR0R0, 1, "unaligned 2-byte read"},
      {"ldrsh, offset 3", kLdrshR0R0, 3, "unaligned 2-byte read"},
      {"strh, offset 1", kStrhR1R0, 1, "unaligned 2-byte write"},
      {"ldm, offset 2", kLdmR0R2R3, 2, "unaligned 4-byte read"},
      {"ldr, aligned", kLdrR0R0, 4, nullptr},
      {"ldrh, offset 2", kLdrhR0R0, 2, nullptr},
      {"ldrb, offset 1", kLdrbR0R0, 1, nullptr},
      {"strb, offset 3", kStrbR1R0, 3, nullptr},
  };
  for (const Case& c : cases) {
    const std::string before(at<char>(data), 8);
    const uint32_t r = run(c.insn, data + c.offset);
    if (c.fault) {
      expect_one_fault(std::string("guest ") + c.fault + " at " + hex(data + c.offset) + " at pc " + hex(code_), c.name);
      EXPECT_EQ(r, 0u) << c.name;
      EXPECT_EQ(std::string(at<char>(data), 8), before) << c.name << ": nothing was written";
    } else {
      EXPECT_TRUE(phone->faults().empty()) << c.name << faults_text();
    }
  }
  EXPECT_EQ(run(kLdrR0R0, data + 4), 0x88776655u) << "the CPU goes on";
}

TEST_P(ArmMemoryTest, ImageCodeTouchingAFreedBlockIsAFaultWithPcAndAddress) {
  const uint32_t neighbour = call("fw_malloc", 12u);
  const uint32_t block = call("fw_malloc", 12u);
  call("fw_mfree", block);
  EXPECT_EQ(run(kLdrR0R0, block + 4), 0u);
  expect_one_fault("guest 4-byte read at " + hex(block + 4) + " inside a freed heap block (fw_malloc, 12 bytes at " +
                       hex(block) + "), at pc " + hex(code_),
                   "read");
  run(kStrbR1R0, block + 11);
  expect_one_fault("guest 1-byte write at " + hex(block + 11) + " inside a freed heap block", "write");
  EXPECT_EQ(at<uint8_t>(block)[11], Arena::kFreedByte) << "the write was not made";
  // The live block beside it is no fault.
  at<uint32_t>(neighbour)[0] = 0x1234;
  EXPECT_EQ(run(kLdrR0R0, neighbour), 0x1234u);
  EXPECT_TRUE(phone->faults().empty()) << faults_text();
  call("fw_mfree", neighbour);
}

// A service of more than four arguments takes the rest from the stack as
// words: a stack pointer off a word boundary there is a fault, and the
// service does not run.
TEST_P(ArmMemoryTest, StackArgumentsOffAWordBoundaryAreAFault) {
  const uint32_t svc = kSvc | KORVI_SVC(fw_create_menu);
  const uint32_t odd = code({kSubSp16, kSubSp2, svc, kAddSp2, kAddSp16, kBxLr});
  const size_t windows = phone->gui().windows().size();
  phone->top_level([&] { phone->invoke(odd); });
  ArmCpu& arm = *arm_cpu(phone->cpu());
  const uint32_t sp = arm.stack_base() + arm.stack_size() - 18;
  expect_one_fault("svc " + hex(KORVI_SVC(fw_create_menu)) + " with its stack arguments at " + hex(sp) +
                       ", off a word boundary",
                   "odd sp");
  EXPECT_EQ(phone->gui().windows().size(), windows) << "the service did not run";
}

// fw_zeromem of 16 bytes at sp + offset, from a frame of 16 bytes at the top
// of the guest stack: the live stack is those 16 bytes.
TEST_P(ArmMemoryTest, ABufferPastTheTopOfTheLiveStackIsAFault) {
  ArmCpu& arm = *arm_cpu(phone->cpu());
  const uint32_t sp = arm.stack_base() + arm.stack_size() - 16;
  for (uint32_t offset : {0u, 8u}) {
    const uint32_t at_sp = code({kSubSp16, kAddR0Sp | offset, kMovR1_16, kSvc | KORVI_SVC(fw_zeromem), kAddSp16, kBxLr});
    phone->top_level([&] { phone->invoke(at_sp); });
    if (offset == 0) {
      EXPECT_TRUE(phone->faults().empty()) << "the caller's own frame: " << faults_text();
    } else {
      expect_one_fault("fw_zeromem: block (16 bytes at " + hex(sp + 8) + ") runs past the end of the live stack (16 bytes at " +
                           hex(sp) + ")",
                       "past the top");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, ArmMemoryTest, testing::ValuesIn(arm_image_only()), kind_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ArmMemoryTest);

}  // namespace
}  // namespace korvi::test
