// The trace of service calls: each argument under the name its row in the
// service table gives it, 8-bit texts shown as texts.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/fixture.h"
#include "scenario/render.h"

namespace korvi::tool {
namespace {

std::string number(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "svc 0x%04X ", n);
  return buf;
}

TEST(TraceLine, NamesEveryArgumentAsTheServiceTableDoes) {
  korvi::test::TempDir root;
  PhoneOptions options;
  options.root = root.path();
  Phone phone(options);
  const uint32_t path = phone.firmware_text("4:\\ZBin\\etc\\Korvi.bcfg");
  const uint32_t skip = phone.firmware_text("!SKIP!");
  const uint32_t quoted = phone.firmware_text("a \"b\"\r\n");
  struct Case {
    TraceEntry entry;
    std::string line;  // after "svc 0xNNNN "
  } cases[] = {
      {{KORVI_SVC(fw_open), {path, 0x8000, 0x80, 0x60001000}, 0xFFFFFFFF},
       "fw_open(path=\"4:\\\\ZBin\\\\etc\\\\Korvi.bcfg\", flags=0x8000, mode=0x80, err=0x60001000) = 0xFFFFFFFF"},
      {{KORVI_SVC(fw_strncmp), {quoted, skip, 6}, 1}, "fw_strncmp(a=\"a \\\"b\\\"\\r\\n\", b=\"!SKIP!\", count=0x6) = 0x1"},
      // A null text stays a number; so does every parameter that is no text.
      {{KORVI_SVC(fw_show_msg), {1, 0}, 0}, "fw_show_msg(flag=0x1, text=0x0) = 0x0"},
      {{KORVI_SVC(fw_subproc), {0x1234}, 0}, "fw_subproc(fn=0x1234) = 0x0"},
      {{KORVI_SVC(fw_csm_root), {}, 0x60000000}, "fw_csm_root() = 0x60000000"},
      {{KORVI_SVC(fw_create_menu), {0, 0, 1, 2, 1, 3, 0, 0}, 7},
       "fw_create_menu(zero0=0x0, zero1=0x0, menu=0x1, header=0x2, start=0x1, count=0x3, zero6=0x0, zero7=0x0) = 0x7"},
      // Words beyond a row's parameters, or of a number without a row, have no names.
      {{KORVI_SVC(fw_find_csm), {5, 6}, 0}, "fw_find_csm(id=0x5, 0x6) = 0x0"},
      {{0x0999, {1}, 0}, "(unknown)(0x1) = 0x0"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace_line(phone, c.entry), number(c.entry.number) + c.line);
}

}  // namespace
}  // namespace korvi::tool
