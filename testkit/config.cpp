/*
 * Puts Korvi's configuration and program files into a known state, and changes single
 * configuration values in the file and the running image alike.
 */
#include "testkit/config.h"

#include <cstring>
#include <string>

#include "testkit/image.h"

namespace korvi::kit {

void remove_config_files(Files& files) {
  files.remove(kFirstConfig);
  files.remove(kSecondConfig);
}

bool configure(Phone& phone, uint32_t offset, uint32_t value) {
  std::string data;
  // The four bytes must end within the block: 2768 + 4 = 2772 still fits, 2769 does not.
  if (offset + 4 > kBlockSize || !phone.files().read_all(kFirstConfig, &data) || data.size() != kBlockSize) return false;
  std::memcpy(&data[offset], &value, 4);
  if (!phone.files().write_all(kFirstConfig, data)) return false;
  if (phone.image_loaded()) std::memcpy(var<char>(phone, "config_block") + offset, &value, 4);
  return true;
}

void put_programs(Files& files) {
  files.make_dirs("4:\\Apps");
  files.make_dirs("0:\\Misc");
  for (const char* program : kPrograms) files.write_all(program, "program");
}

}  // namespace korvi::kit
