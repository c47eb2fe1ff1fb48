// Korvi's files on the phone and its values in the configuration block, at
// the places the file format fixes them (not read from the image), and one
// value changed as a user's edit leaves it.
#pragma once

#include <cstdint>

#include "phone/phone.h"

namespace korvi::kit {

constexpr uint32_t kBlockSize = 2772;  // the whole file
constexpr const char* kFirstConfig = "4:\\ZBin\\etc\\Korvi.bcfg";  // where Korvi looks first
constexpr const char* kSecondConfig = "0:\\ZBin\\etc\\Korvi.bcfg";
constexpr const char* kListFile = "4:\\ZBin\\etc\\CSMlist.txt";  // the CSM list file of the default block

// Offsets of the values in the block.
enum : uint32_t {
  kCfgListFile = 44,         // csmlist_fname, 128 bytes
  kCfgHello = 216,           // ENA_HELLO_MSG
  kCfgRedButton = 328,       // RED_BUT_MODE
  kCfgLock = 472,            // ENA_LOCK
  kCfgBookmarkName = 584,    // BM1NAME, 32 bytes
  kCfgBookmarkFile = 660,    // BM1FILE, 128 bytes
  kCfgBookmarkStride = 248,  // from one bookmark's values to the next one's
};

// RED_BUT_MODE by its labels (any other value acts as kRedHideAll).
enum : int { kRedAsInFirmware = 0, kRedClassic = 1, kRedHideAll = 2 };

// Removes the configuration file at both places Korvi looks.
void remove_config_files(Files& files);

// Writes a 32-bit value into the file at kFirstConfig (read again at every
// opening of the switcher) and, when the image is loaded, into its live
// block. False when that file is missing, not one whole block or cannot be
// written (the live block is then left as it was).
bool configure(Phone& phone, uint32_t offset, uint32_t value);

// Files a bookmark can launch, on both drives; put_programs() writes them
// (their folders made).
inline constexpr const char* kPrograms[] = {"4:\\Apps\\Game.elf", "4:\\Apps\\Clock.elf", "0:\\Misc\\Notes.txt"};
void put_programs(Files& files);

}  // namespace korvi::kit
