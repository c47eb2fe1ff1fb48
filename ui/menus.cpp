// The records that describe Korvi's two firmware menus, the bookmark menu and
// the task-list menu. The firmware reads them as they stand while a menu is
// open, so they are static data of the image; only the header rectangles are
// rewritten, right before each creation of their menu.
#include "core/korvi.h"

// A soft key's text field holds a label's address or a resource id.
#define KORVI_LABEL(text) ((uint32_t)(uintptr_t)(text))

extern "C" {

// Shown on the middle key of both menus: a firmware resource, not a text.
enum : uint32_t { kMiddleKeyText = 0x7FFFC0FB };

// Soft-key descriptors shown on the left soft key, the right soft key and
// the middle key, in that order, for both menus.
const uint32_t menusoftkeys[3] = {0, 1, 2};

const SoftKeyDescriptor menu_sk[3] = {
    {kSoftCodeLeft, 0, KORVI_LABEL("Config")},
    {kSoftCodeRight, 0, KORVI_LABEL("Close")},
    {kSoftCodeMiddle, 0, kMiddleKeyText},
};

const SoftKeyDescriptor mm_menu_sk[3] = {
    {kSoftCodeLeft, 0, KORVI_LABEL("Idle")},
    {kSoftCodeRight, 0, KORVI_LABEL("Back")},
    {kSoftCodeMiddle, 0, kMiddleKeyText},
};

// The second word is 0, not the number of descriptors.
const SoftKeyTable menu_skt = {menu_sk, 0};
const SoftKeyTable mm_menu_skt = {mm_menu_sk, 0};

MenuDescriptor bm_menu = {
    8, bm_menu_onkey, bm_menu_ghook, 0, menusoftkeys, &menu_skt, 0x10, bm_menu_iconhndl, 0, 0, 0,
};

MenuDescriptor mm_menu = {
    8, mm_menu_onkey, mm_menu_ghook, 0, menusoftkeys, &mm_menu_skt, 0x10, mm_menu_iconhndl, 0, 0, 0,
};

// The rectangles are written by set_header_rect before each creation.
HeaderDescriptor bm_menuhdr = {{0, 0, 0, 0}, 0, "Bookmarks...", 0x7FFFFFFF};
HeaderDescriptor mm_menuhdr = {{0, 0, 0, 0}, 0, mmenu_hdr_txt, 0x7FFFFFFF};

void set_header_rect(HeaderDescriptor* header) {
  header->rect.x1 = 0;
  header->rect.y1 = 24;
  header->rect.x2 = (int16_t)(fw_screen_width() - 1);
  header->rect.y2 = (int16_t)(fw_header_height() + 24);
}

// The menus' global hooks have nothing to do.
void bm_menu_ghook(void*, int) {}
void mm_menu_ghook(void*, int) {}

}  // extern "C"
