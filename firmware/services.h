// The one table of firmware services: number, operation, result, parameters,
// arguments and argument count. The image's backends (host dispatcher call,
// ARM svc stubs) and the phone's services table are all generated from it.
//
// A number with bit 0x8000 does not act: the firmware returns what it keeps
// under the number without that bit (a value, or a routine's address).
#pragma once

// Hands the six fields of each row to whatever macro is passed as S, so code that needs the table
// expands it instead of copying it. The word backend turns a row into a function that casts its
// arguments to 32-bit words and the returned word to the result type, so a new row may use only
// types that survive those casts. Parameters and arguments are parenthesised to keep their commas
// inside one macro argument. The last field must equal the argument count, and nine is the most
// that backend can count. Notes between rows must be block comments, because a line comment would
// swallow the joined lines after it.
#define KORVI_FW_SERVICES(S)                                                                       \
  /* tasks, windows and input */                                                                   \
  S(0x8106, fw_csm_root, CsmRoot*, (void), (), 0)                                                  \
  S(0x0108, fw_find_csm, CsmRecord*, (int id), (id), 1)                                            \
  S(0x0107, fw_create_csm, int, (const CsmDescriptor* desc, void* data, int zero),                 \
    (desc, data, zero), 3)                                                                         \
  S(0x012C, fw_add_key_hook_end, int, (KeyHook hook), (hook), 1)                                   \
  S(0x012D, fw_remove_key_hook, int, (KeyHook hook), (hook), 1)                                    \
  S(0x0100, fw_send_message, int, (int pid, int code, int key), (pid, code, key), 3)               \
  S(0x0043, fw_is_unlocked, int, (void), (), 0)                                                    \
  S(0x0135, fw_is_gui_on_top, int, (int id), (id), 1)                                              \
  S(0x0137, fw_create_gui, int, (GuiRecord* gui), (gui), 1)                                        \
  S(0x0152, fw_create_menu, int,                                                                   \
    (int zero0, int zero1, const MenuDescriptor* menu, const HeaderDescriptor* header,             \
     int start, int count, void* zero6, void* zero7),                                              \
    (zero0, zero1, menu, header, start, count, zero6, zero7), 8)                                   \
  S(0x013B, fw_close_current_gui, int, (int flag), (flag), 1)                                      \
  S(0x013D, fw_close_gui, int, (int id, int flag), (id, flag), 2)                                  \
  S(0x018F, fw_get_cur_menu_item, int, (void* window), (window), 1)                                \
  S(0x0197, fw_alloc_menu_item, void*, (void* window), (window), 1)                                \
  S(0x0198, fw_alloc_menu_ws, WideString*, (void* window, int capacity), (window, capacity), 2)    \
  S(0x019A, fw_set_menu_item_text, int, (void* window, void* item, WideString* text, int index),   \
    (window, item, text, index), 4)                                                                \
  S(0x0150, fw_draw_rounded_frame, int,                                                            \
    (int x1, int y1, int x2, int y2, int a, int b, int c, const char* pen, const char* brush),     \
    (x1, y1, x2, y2, a, b, c, pen, brush), 9)                                                      \
  S(0x8188, fw_screen_width, int, (void), (), 0)                                                   \
  S(0x8189, fw_screen_height, int, (void), (), 0)                                                  \
  S(0x818A, fw_header_height, int, (void), (), 0)                                                  \
  S(0x0146, fw_lock_sched, int, (void), (), 0)                                                     \
  S(0x0147, fw_unlock_sched, int, (void), (), 0)                                                   \
  S(0x0148, fw_show_msg, int, (int flag, const char* text), (flag, text), 2)                       \
  S(0x0171, fw_subproc, int, (void (*fn)(void)), (fn), 1)                                          \
  S(0x8015, fw_mfree_address, void*, (void), (), 0)                                                \
  S(0x819C, fw_seqkiller_address, void*, (void), (), 0)                                            \
  /* memory, texts, wide strings, files, launching */                                              \
  S(0x0014, fw_malloc, void*, (unsigned size), (size), 1)                                          \
  S(0x0015, fw_mfree, int, (void* block), (block), 1)                                              \
  S(0x011D, fw_zeromem, int, (void* block, int count), (block, count), 2)                          \
  S(0x011E, fw_memcpy, void*, (void* dst, const void* src, int count), (dst, src, count), 3)       \
  S(0x001B, fw_strlen, int, (const char* text), (text), 1)                                         \
  S(0x0115, fw_strncmp, int, (const char* a, const char* b, int count), (a, b, count), 3)          \
  S(0x0118, fw_strstr, char*, (const char* text, const char* key), (text, key), 2)                 \
  S(0x0016, fw_sprintf, int, (char* buffer, const char* format, unsigned value),                   \
    (buffer, format, value), 3)                                                                    \
  S(0x0125, fw_alloc_ws, WideString*, (int capacity), (capacity), 1)                               \
  S(0x0129, fw_free_ws, int, (WideString* ws), (ws), 1)                                            \
  S(0x011F, fw_wstrcpy, int, (WideString* dst, const WideString* src), (dst, src), 2)              \
  S(0x0123, fw_wstrlen, int, (const WideString* ws), (ws), 1)                                      \
  S(0x0124, fw_wsprintf, int, (WideString* ws, const char* format, const char* text),              \
    (ws, format, text), 3)                                                                         \
  S(0x016C, fw_str_to_ws, int, (WideString* ws, const char* text, int max), (ws, text, max), 3)    \
  S(0x000A, fw_open, int, (const char* path, unsigned flags, unsigned mode, unsigned* err),        \
    (path, flags, mode, err), 4)                                                                   \
  S(0x000B, fw_read, int, (int handle, void* buffer, int count, unsigned* err),                    \
    (handle, buffer, count, err), 4)                                                               \
  S(0x000C, fw_write, int, (int handle, const void* data, int count, unsigned* err),               \
    (handle, data, count, err), 4)                                                                 \
  S(0x000D, fw_close, int, (int handle, unsigned* err), (handle, err), 2)                          \
  S(0x0094, fw_execute_file, int, (WideString* path, int zero1, int zero2), (path, zero1, zero2), 3)

#ifndef __ASSEMBLER__
// Service numbers by operation name: KORVI_SVC(fw_malloc) is 0x14.
#define KORVI_SVC_ENUM(number, name, result, params, args, count) svc_##name = number,
// A row such as fw_csm_root becomes svc_fw_csm_root = 0x8106, and the comma left after the last
// row is legal in an enum. Every number is written out, so rows can be moved or inserted without
// changing the others. A repeated operation name fails to compile here, but a repeated number does
// not: two constants would simply share a value. The enumerators are unscoped and land in the
// surrounding scope, so the svc_ prefix is what keeps them apart from the functions named fw_. The
// assembler cannot parse an enum, hence the guard around this part; the table itself stays outside
// it.
enum : unsigned { KORVI_FW_SERVICES(KORVI_SVC_ENUM) };
#undef KORVI_SVC_ENUM
// The name is pasted as written, without macro expansion, so it must be spelled exactly as in the
// table; an unknown one stops the compilation. The cast gives callers a plain unsigned instead of
// the unnamed enum type, which matters where a template deduces its argument, and the outer
// parentheses keep the result whole inside a larger expression. Bit 0x8000 is part of the value:
// KORVI_SVC(fw_mfree_address) is 0x8015, and clearing the bit gives 0x0015, the number of
// fw_mfree, so that query yields the address of the routine which fw_mfree calls.
#define KORVI_SVC(name) ((unsigned)svc_##name)
#endif
