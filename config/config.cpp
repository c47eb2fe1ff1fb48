// The configuration block: the settings in memory and, byte for byte, the
// whole content of Korvi.bcfg. The firmware's configuration editor reads the
// item headers inside the block to present each value; Korvi only copies a
// complete file over the block, or writes the block when the file will not do.
#include <stddef.h>

#include "core/korvi.h"

namespace {

// Every item starts with this header; the value follows at byte 44.
struct ItemHeader {
  uint32_t type;  // 2 path, 4 text, 5 choice
  char name[32];  // shown by the editor
  uint32_t min;   // for the editor only
  uint32_t max;
};
static_assert(offsetof(ItemHeader, type) == 0, "");
static_assert(offsetof(ItemHeader, name) == 4, "");
static_assert(offsetof(ItemHeader, min) == 36, "");
static_assert(offsetof(ItemHeader, max) == 40, "");
static_assert(sizeof(ItemHeader) == 44, "");

enum : uint32_t { kTypePath = 2, kTypeText = 4, kTypeChoice = 5 };

struct PathItem {
  ItemHeader header;
  char value[128];
};
static_assert(offsetof(PathItem, value) == 44 && sizeof(PathItem) == 172, "");

struct TextItem {
  ItemHeader header;
  char value[32];
};
static_assert(offsetof(TextItem, value) == 44 && sizeof(TextItem) == 76, "");

template <unsigned N>
struct ChoiceItem {
  ItemHeader header;
  uint32_t value;  // index of the chosen label
  char labels[N][32];
};
static_assert(offsetof(ChoiceItem<2>, value) == 44 && offsetof(ChoiceItem<2>, labels) == 48, "");
static_assert(sizeof(ChoiceItem<2>) == 112 && sizeof(ChoiceItem<3>) == 144, "");

struct Bookmark {
  TextItem name;
  PathItem file;
};
static_assert(offsetof(Bookmark, file) == 76 && sizeof(Bookmark) == 248, "");

}  // namespace

extern "C" {

struct ConfigBlock {
  PathItem csm_list;
  ChoiceItem<2> hello;
  ChoiceItem<3> red_button;
  ChoiceItem<2> lock;
  Bookmark bookmarks[9];
};
static_assert(sizeof(ConfigBlock) == kConfigSize, "the block is the whole file");

#define KORVI_BOOKMARK(n)                                 \
  {                                                       \
    {{kTypeText, "Bookmark " #n " name", 1, 31}, ""},     \
    {{kTypePath, "Bookmark " #n " file", 3, 127}, ""},    \
  }

// The defaults; every byte not named here is zero.
constinit ConfigBlock config_block = {
    {{kTypePath, "CSM list file", 3, 127}, "4:\\ZBin\\etc\\CSMlist.txt"},
    {{kTypeChoice, "Enable hello message", 0, 2}, 0, {"No", "Yes"}},
    {{kTypeChoice, "Red button mode", 0, 3}, 0, {"As in FW", "Classic", "Hide all tasks"}},
    {{kTypeChoice, "Enable if keyboard locked", 0, 2}, 0, {"No", "Yes"}},
    {
        KORVI_BOOKMARK(1), KORVI_BOOKMARK(2), KORVI_BOOKMARK(3),
        KORVI_BOOKMARK(4), KORVI_BOOKMARK(5), KORVI_BOOKMARK(6),
        KORVI_BOOKMARK(7), KORVI_BOOKMARK(8), KORVI_BOOKMARK(9),
    },
};
#undef KORVI_BOOKMARK

char successed_config_filename[128] = "";

}  // extern "C"

// The names of the places inside the block: each is a symbol at its offset
// in config_block, so other code reads the value in place with no copy and
// no code. Offset and size are checked against the record above.
#define KORVI_CONFIG_NAME(name, member, offset, size)                                        \
  static_assert(offsetof(ConfigBlock, member) == offset, #name " lies at byte " #offset);    \
  static_assert(sizeof(((ConfigBlock*)0)->member) == size, #name " is " #size " bytes");     \
  asm(".globl " #name "\n\t.type " #name ", %object\n\t.size " #name ", " #size              \
      "\n\t.set " #name ", config_block + " #offset "\n");
// A value the rest of the image reads by name: declared in core/korvi.h
// with the same size.
#define KORVI_CONFIG_VALUE(name, member, offset, size) \
  KORVI_CONFIG_NAME(name, member, offset, size)        \
  static_assert(sizeof(name) == size, #name " is declared in core/korvi.h with " #size " bytes");

KORVI_CONFIG_NAME(cfghdr0, csm_list.header, 0, 44)
KORVI_CONFIG_VALUE(csmlist_fname, csm_list.value, 44, 128)
KORVI_CONFIG_NAME(cfghdr1, hello.header, 172, 44)
KORVI_CONFIG_VALUE(ENA_HELLO_MSG, hello.value, 216, 4)
KORVI_CONFIG_NAME(cfgcbox1, hello.labels, 220, 64)
KORVI_CONFIG_NAME(cfghdr2, red_button.header, 284, 44)
KORVI_CONFIG_VALUE(RED_BUT_MODE, red_button.value, 328, 4)
KORVI_CONFIG_NAME(cfgcbox3, red_button.labels, 332, 96)
KORVI_CONFIG_NAME(cfghdr22, lock.header, 428, 44)
KORVI_CONFIG_VALUE(ENA_LOCK, lock.value, 472, 4)
KORVI_CONFIG_NAME(cfgcbox22, lock.labels, 476, 64)
KORVI_CONFIG_NAME(cfghdr4, bookmarks[0].name.header, 540, 44)
KORVI_CONFIG_VALUE(BM1NAME, bookmarks[0].name.value, 584, 32)
KORVI_CONFIG_NAME(cfghdr5, bookmarks[0].file.header, 616, 44)
KORVI_CONFIG_VALUE(BM1FILE, bookmarks[0].file.value, 660, 128)
KORVI_CONFIG_NAME(cfghdr6, bookmarks[1].name.header, 788, 44)
KORVI_CONFIG_VALUE(BM2NAME, bookmarks[1].name.value, 832, 32)
KORVI_CONFIG_NAME(cfghdr7, bookmarks[1].file.header, 864, 44)
KORVI_CONFIG_VALUE(BM2FILE, bookmarks[1].file.value, 908, 128)
KORVI_CONFIG_NAME(cfghdr8, bookmarks[2].name.header, 1036, 44)
KORVI_CONFIG_VALUE(BM3NAME, bookmarks[2].name.value, 1080, 32)
KORVI_CONFIG_NAME(cfghdr9, bookmarks[2].file.header, 1112, 44)
KORVI_CONFIG_VALUE(BM3FILE, bookmarks[2].file.value, 1156, 128)
KORVI_CONFIG_NAME(cfghdr10, bookmarks[3].name.header, 1284, 44)
KORVI_CONFIG_VALUE(BM4NAME, bookmarks[3].name.value, 1328, 32)
KORVI_CONFIG_NAME(cfghdr11, bookmarks[3].file.header, 1360, 44)
KORVI_CONFIG_VALUE(BM4FILE, bookmarks[3].file.value, 1404, 128)
KORVI_CONFIG_NAME(cfghdr12, bookmarks[4].name.header, 1532, 44)
KORVI_CONFIG_VALUE(BM5NAME, bookmarks[4].name.value, 1576, 32)
KORVI_CONFIG_NAME(cfghdr13, bookmarks[4].file.header, 1608, 44)
KORVI_CONFIG_VALUE(BM5FILE, bookmarks[4].file.value, 1652, 128)
KORVI_CONFIG_NAME(cfghdr14, bookmarks[5].name.header, 1780, 44)
KORVI_CONFIG_VALUE(BM6NAME, bookmarks[5].name.value, 1824, 32)
KORVI_CONFIG_NAME(cfghdr15, bookmarks[5].file.header, 1856, 44)
KORVI_CONFIG_VALUE(BM6FILE, bookmarks[5].file.value, 1900, 128)
KORVI_CONFIG_NAME(cfghdr16, bookmarks[6].name.header, 2028, 44)
KORVI_CONFIG_VALUE(BM7NAME, bookmarks[6].name.value, 2072, 32)
KORVI_CONFIG_NAME(cfghdr17, bookmarks[6].file.header, 2104, 44)
KORVI_CONFIG_VALUE(BM7FILE, bookmarks[6].file.value, 2148, 128)
KORVI_CONFIG_NAME(cfghdr18, bookmarks[7].name.header, 2276, 44)
KORVI_CONFIG_VALUE(BM8NAME, bookmarks[7].name.value, 2320, 32)
KORVI_CONFIG_NAME(cfghdr19, bookmarks[7].file.header, 2352, 44)
KORVI_CONFIG_VALUE(BM8FILE, bookmarks[7].file.value, 2396, 128)
KORVI_CONFIG_NAME(cfghdr20, bookmarks[8].name.header, 2524, 44)
KORVI_CONFIG_VALUE(BM9NAME, bookmarks[8].name.value, 2568, 32)
KORVI_CONFIG_NAME(cfghdr21, bookmarks[8].file.header, 2600, 44)
KORVI_CONFIG_VALUE(BM9FILE, bookmarks[8].file.value, 2644, 128)
#undef KORVI_CONFIG_VALUE
#undef KORVI_CONFIG_NAME

namespace {

template <unsigned N>
void end_text(char (&field)[N]) {
  field[N - 1] = 0;
}

void end_header(ItemHeader& header) { end_text(header.name); }

template <unsigned N>
void end_choice(ChoiceItem<N>& item) {
  end_header(item.header);
  for (unsigned i = 0; i < N; ++i) end_text(item.labels[i]);
}

// A file is taken whole and unchecked, so a text field of it may hold no
// NUL at all. The last byte of every text field is made a NUL, so that no
// reader runs past its field; a text that ends inside its field (every text
// the editor writes) keeps its meaning.
void end_every_text(ConfigBlock& block) {
  end_header(block.csm_list.header);
  end_text(block.csm_list.value);
  end_choice(block.hello);
  end_choice(block.red_button);
  end_choice(block.lock);
  for (Bookmark& b : block.bookmarks) {
    end_header(b.name.header);
    end_text(b.name.value);
    end_header(b.file.header);
    end_text(b.file.value);
  }
}

void remember_path(const char* path) {
  unsigned i = 0;
  for (; i + 1 < sizeof(successed_config_filename) && path[i]; ++i) successed_config_filename[i] = path[i];
  successed_config_filename[i] = 0;
}

}  // namespace

extern "C" {

int LoadConfigData(const char* path) {
  unsigned err;
  void* scratch = fw_malloc(kConfigSize);
  if (!scratch) return -1;

  int result = -1;
  bool loaded = false;
  int fh = fw_open(path, kOpenReadFlags, kOpenReadMode, &err);
  if (fh != -1) {
    if (fw_read(fh, scratch, kConfigSize, &err) == (int)kConfigSize) {
      fw_memcpy(&config_block, scratch, kConfigSize);
      end_every_text(config_block);
      loaded = true;
      result = 0;
    }
    fw_close(fh, &err);
  }
  if (!loaded) {
    // Missing, unreadable or short: the file gets the block as it is now.
    fh = fw_open(path, kOpenWriteFlags, kOpenWriteMode, &err);
    if (fh != -1) {
      result = fw_write(fh, &config_block, kConfigSize, &err) == (int)kConfigSize ? 0 : -1;
      fw_close(fh, &err);
    }
  }

  fw_mfree(scratch);
  if (result == 0) remember_path(path);
  return result;
}

void InitConfig(void) {
  if (LoadConfigData("4:\\ZBin\\etc\\Korvi.bcfg") < 0) LoadConfigData("0:\\ZBin\\etc\\Korvi.bcfg");
}

}  // extern "C"
