/* The phone image: one position-independent block whose first byte is
 * ELF_BEGIN. The firmware's loader copies the two loadable segments into
 * one heap block, zeroes the rest up to the end of .bss and applies the
 * dynamic relocations. Code and read-only data come first; everything
 * writable starts on a page of its own, so that no page holds both code and
 * data the program writes. Any input section not named here fails the link. */
ENTRY(main)

PHDRS
{
  code PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
  dynamic PT_DYNAMIC FLAGS(6);
}

SECTIONS
{
  . = 0;
  .text : {
    ELF_BEGIN = .;
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } :code
  .rodata : { *(.rodata .rodata.*) }
  . = ALIGN(0x1000);
  .data.rel.ro : { *(.data.rel.ro.local .data.rel.ro.local.*) *(.data.rel.ro .data.rel.ro.*) } :data
  .dynamic : { *(.dynamic) } :data :dynamic
  .got : { *(.got.plt) *(.igot.plt) *(.got) *(.igot) } :data
  .data : { *(.data .data.*) }
  /* Global constructors and destructors are not allowed (checked below). */
  .init_array : { KEEP(*(.preinit_array*)) KEEP(*(.init_array*)) KEEP(*(.ctors*)) }
  .fini_array : { KEEP(*(.fini_array*)) KEEP(*(.dtors*)) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .rel.dyn : { *(.rel.dyn) *(.rel.*) }
  .rel.plt : { *(.rel.plt) }
  .plt : { *(.plt) *(.iplt) }
  .bss : { *(.dynbss) *(.bss .bss.*) *(COMMON) }
  ELF_END = .;

  ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0,
         "the image has global constructors or destructors")
  ASSERT(SIZEOF(.plt) == 0, "the image calls through a PLT (an undefined function?)")

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .comment 0 : { *(.comment) }
  .symtab 0 : { *(.symtab) }
  .strtab 0 : { *(.strtab) }
  .shstrtab 0 : { *(.shstrtab) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_str 0 : { *(.debug_str) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_ranges 0 : { *(.debug_ranges) }
  /DISCARD/ : { *(.interp) *(.note .note.*) *(.ARM.exidx* .ARM.extab*) *(.gnu.version*) }
}
