// korvi-phone: boots the simulated phone, installs Korvi and shows the phone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "phone/phone.h"

namespace {

std::string make_root() {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/korvi-phone-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("korvi-phone: cannot make a root folder");
    std::exit(2);
  }
  return buf.data();
}

void print_stack(korvi::Phone& phone) {
  std::printf("task stack, bottom to top:\n");
  for (CsmRecord* r : phone.stack()) std::printf("  %s\n", phone.task_name(r).c_str());
}

}  // namespace

int main() {
  korvi::PhoneOptions options;
  options.root = make_root();
  korvi::Phone phone(options);
  phone.open_app("Browser");
  phone.open_app("Player");
  bool ok = phone.install(KORVI_HOST_IMAGE);
  std::printf("$ install\n%s\n", ok ? "image installed" : "image not installed");
  print_stack(phone);
  phone.shutdown();
  for (const std::string& f : phone.faults()) std::printf("fault: %s\n", f.c_str());
  return phone.faults().empty() ? 0 : 1;
}
