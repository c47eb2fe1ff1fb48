// The task-list menu's handlers: one item per name-list entry, and the keys
// that switch, go idle, close or reach the bookmarks.
#include "tasks/stack.h"

extern "C" {

void mm_menu_iconhndl(void* window, int index) {
  void* item = fw_alloc_menu_item(window);
  if (!item) return;  // no item, no text: the index stays as it was
  const NameListEntry* entry = nlitem(index);  // get_nlitem
  const WideString* name = entry ? entry->name : 0;
  // A name fills its string exactly; the placeholders get 16 characters.
  WideString* text = fw_alloc_menu_ws(window, name ? fw_wstrlen(name) : 16);
  if (!text) return;
  if (name)
    fw_wstrcpy(text, name);
  else
    fw_wsprintf(text, entry ? "no name???" : "error!!!", 0);
  fw_set_menu_item_text(window, item, text, index);
}

int mm_menu_onkey(void* window, MenuKeyMessage* message) {
  const Message* event = message->message;
  if (event->code != kKeyDown) return 0;
  uint32_t key = event->subcode;

  if (key == kKeyDigit0) {
    ShowBMmenu();
    return -1;
  }
  if (key >= kKeyDigit0 + 1 && key <= kKeyDigit9) return RunBM((int)(key - (kKeyDigit0 + 1))) ? 1 : -1;
  if (key == kKeyLeftSoft) {
    SwapCSMs(0, &idle_record()->base);
    return 1;
  }
  if (key == kKeyRightSoft) return 1;
  if (key == kKeyEnter) {
    // SwapCSMs rebuilds the name list, so the entry's csm is read first. An
    // index without an entry switches to nothing; the menu closes as after
    // "Back". A task that has closed since the list was built no longer lies
    // below the switcher task, and SwapCSMs then moves nothing.
    NameListEntry* entry = get_nlitem(fw_get_cur_menu_item(window));
    if (entry) SwapCSMs(0, entry->csm);
    return 1;
  }
  return 0;
}

}  // extern "C"
