/* Linker script of the boot image. The packer links the kit's wrapper.o
 * with one payload object (section .payload: the XZ stream followed by the
 * 4-byte unpacked size) for address 0; the flat file is .head, .text and
 * .data back to back, each at the same offset in the file and in memory.
 *
 * Everything the start-up road, the EFI stub and the header rely on is
 * asserted here, so a misplaced object fails the link rather than the
 * boot. Symbols that other parts of the image provide are checked only
 * when they are defined. */
#include "image/image_format.h"
#include "kirvo/fixed_globals.h"

/* A message of several words with a list entry's name in it. */
#define TEXT_(words) #words
#define TEXT(words) TEXT_(words)

/* Asserts that an optional symbol, when defined, lies in [lo, hi). ld
 * resolves every symbol of an expression, so the guard must be a ?:
 * rather than ||. */
#define ASSERT_IN(sym, lo, hi, what) \
  ASSERT(DEFINED(sym) ? (sym >= (lo) && sym < (hi)) : 1, what)
#define ASSERT_AT(sym, where, what) \
  ASSERT(DEFINED(sym) ? sym == (where) : 1, what)

OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
/* Boot loaders enter at the first byte. */
ENTRY(image_header)

/* The packer links with --gc-sections: every function and datum sits in a
 * section of its own, and what nothing reaches does not ship. The roots are
 * the KEEP sections below (header, start-up road, cache stretch, hand-off,
 * tag table, pointer_table, the EFI stub's globals, the wrapper's .bss, the
 * payload) and these entry points, which only firmware, the header or
 * assembly reach; each must stay defined, or the layout checks below would
 * pass without it. */
EXTERN(wrapper_entry stub_main enter_boot_wrapper handoff_hyp_vectors hyp_call_vectors halt_with_message)

PHDRS
{
  code PT_LOAD FLAGS(5);
  data PT_LOAD FLAGS(6);
}

SECTIONS
{
  .head 0 : {
    KEEP(*(.head))
    ASSERT(. <= PE_PAD_NOPS_END, "image header and PE header exceed 0x140 bytes");
    . = PE_HEADERS_SIZE;
  } :code

  .text WRAPPER_ENTRY_OFFSET : {
    KEEP(*(.text.00_startup))
    _startup_end = .;
    KEEP(*(.text.10_cache_on))
    cache_stretch_start = .;
    KEEP(*(.text.20_cache_stretch))
    KEEP(*(.text.21_handoff))
    cache_stretch_end = .;
    *(.text .text.*)
    *(.glue_7t) *(.glue_7) *(.vfp11_veneer) *(.v4_bx)
    _code_end = .;
    KEEP(*(.boot_tag_table))
    *(.rodata .rodata.*)
    /* The payload directly after the last constant byte, unaligned. */
    payload_start = .;
    KEEP(*(.payload))
    payload_end = .;
    . = ALIGN(PE_SECTION_ALIGN);
    _text_end = .;
  } :code

  unpacked_size_word = payload_end - 4;

  .data _text_end : {
    _data_start = .;
    KEEP(*(.data.pointer_table))
    KEEP(*(SORT_BY_NAME(.data.stub.*)))
    ASSERT(. == _data_start + DATA_INITIALISED_END, "EFI stub globals must end at +0x7A: .data.stub.* holds other globals than STUB_GLOBALS lists");
    ASSERT(. <= _data_start + DATA_FILE_SIZE, ".data initialised part exceeds 0x200 bytes");
    . = _data_start + DATA_FILE_SIZE;
    _data_end = .;
  } :data

  .bss _data_end (NOLOAD) : {
    _bss_start = .;
    KEEP(*(SORT_BY_NAME(.bss.wrapper.*)))
    _bss_end = .;
  } :data

  _stack_top = _bss_end + STARTUP_STACK_SIZE;
  _arena_top = _stack_top + ARENA_SIZE;

  /* PE/COFF fields that head.S takes from here. .data's VirtualSize runs
   * to the end of the work arena, so that UEFI firmware reserves the arena
   * with the image. */
  PE_SIZE_OF_CODE = _text_end - WRAPPER_ENTRY_OFFSET;
  PE_DATA_RAW_SIZE = _data_end - _data_start;
  PE_DATA_VIRTUAL_SIZE = ALIGN(_arena_top - _data_start, PE_FILE_ALIGN);
  PE_SIZE_OF_IMAGE = _data_start + PE_DATA_VIRTUAL_SIZE;

  /* Catchers for what the image must not hold; each must stay empty. KEEP:
   * such a section is refused even where nothing uses it yet. */
  .stray_data (NOLOAD) : {
    _stray_data_start = .;
    KEEP(*(.data .data.* .gnu.linkonce.d.* .sdata .sdata.* .tdata .tdata.*))
    KEEP(*(.bss .bss.* .gnu.linkonce.b.* .sbss .sbss.* .tbss .tbss.* COMMON))
    _stray_data_end = .;
  }
  .constructors (NOLOAD) : {
    _constructors_start = .;
    KEEP(*(.init_array .init_array.* .preinit_array .fini_array .fini_array.*))
    KEEP(*(.ctors .ctors.* .dtors .dtors.* .init .fini))
    _constructors_end = .;
  }
  .got (NOLOAD) : {
    _got_start = .;
    KEEP(*(.got .got.* .got.plt .igot.plt .plt .iplt))
    _got_end = .;
  }
  .dynamic_catch (NOLOAD) : {
    _dynamic_start = .;
    KEEP(*(.dynamic .dynsym .dynstr .hash .gnu.hash .interp .rel.dyn .rela.dyn .rel.iplt .rel.plt))
    _dynamic_end = .;
  }

  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_info 0 : { *(.debug_info) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_macinfo 0 : { *(.debug_macinfo) }
  .debug_macro 0 : { *(.debug_macro) }
  .debug_addr 0 : { *(.debug_addr) }
  .debug_str_offsets 0 : { *(.debug_str_offsets) }
  .debug_names 0 : { *(.debug_names) }

  /DISCARD/ : {
    *(.ARM.exidx .ARM.exidx.* .ARM.extab .ARM.extab.*)
    *(.comment .note .note.* .eh_frame .eh_frame_hdr .gnu.attributes)
  }
}

/* Header and entry points. */
ASSERT(DEFINED(wrapper_entry) && DEFINED(stub_main) && DEFINED(enter_boot_wrapper) && DEFINED(handoff_hyp_vectors) && DEFINED(hyp_call_vectors) && DEFINED(halt_with_message), "an entry point is missing: wrapper_entry, stub_main, enter_boot_wrapper, handoff_hyp_vectors, hyp_call_vectors and halt_with_message must be defined")
ASSERT(image_header == 0, "image_header must be at 0")
ASSERT(SIZEOF(.head) == PE_HEADERS_SIZE, ".head must fill 0x0-0xFFF")
ASSERT(ADDR(.text) == WRAPPER_ENTRY_OFFSET, ".text must start at 0x1000")
ASSERT_AT(wrapper_entry, WRAPPER_ENTRY_OFFSET, "wrapper_entry must be the first instruction at 0x1000 (the header branch goes there)")
ASSERT((stub_main & 1) == 0, "stub_main must be A32 code (even PE entry point)")
ASSERT(stub_main >= WRAPPER_ENTRY_OFFSET && stub_main < _code_end, "stub_main must lie in the code")

/* The start-up road ends with image_layout_words. */
ASSERT_AT(image_layout_words, _startup_end - 4 * IMAGE_LAYOUT_WORDS, "image_layout_words must be the last 9 words of .text.00_startup")
ASSERT_IN(enable_caches, _startup_end, cache_stretch_start, "enable_caches must be in .text.10_cache_on")
ASSERT_IN(build_identity_map, _startup_end, cache_stretch_start, "build_identity_map must be in .text.10_cache_on")

/* The cache stretch, cleaned as one range by enter_boot_wrapper: the
 * dispatcher first, enter_boot_wrapper last. */
ASSERT_AT(dispatch_cache_op, cache_stretch_start, "dispatch_cache_op must open the cache stretch")
ASSERT_IN(cpu_cache_table, cache_stretch_start, cache_stretch_end, "cpu_cache_table must be in the cache stretch")
ASSERT_IN(disable_caches, cache_stretch_start, cache_stretch_end, "disable_caches must be in the cache stretch")
ASSERT_IN(clean_caches_range, cache_stretch_start, cache_stretch_end, "clean_caches_range must be in the cache stretch")
ASSERT_IN(handoff_hyp_vectors, cache_stretch_start, cache_stretch_end, "handoff_hyp_vectors must be in the cache stretch")
ASSERT_IN(handoff_to_kernel, cache_stretch_start, cache_stretch_end, "handoff_to_kernel must be in the cache stretch")
ASSERT_IN(hyp_mmu_off_handoff, cache_stretch_start, cache_stretch_end, "hyp_mmu_off_handoff must be in the cache stretch")
ASSERT_IN(enter_boot_wrapper, cache_stretch_start, cache_stretch_end, "enter_boot_wrapper must be in the cache stretch")
ASSERT(DEFINED(handoff_hyp_vectors) && DEFINED(clean_caches_range) ? clean_caches_range < handoff_hyp_vectors : 1, "cache methods must precede the hand-off code")
ASSERT(DEFINED(handoff_hyp_vectors) && DEFINED(enter_boot_wrapper) ? enter_boot_wrapper > handoff_hyp_vectors : 1, "enter_boot_wrapper must come after the hand-off code")

/* move_image copies the image to at least MOVE_GAP - 0xFF past the kernel's
 * end, which lies past fix_pointers_and_clear_bss; the cache methods it
 * calls after the copy (everything before handoff_hyp_vectors) must lie
 * below the copy, in the old image's untouched part. */
ASSERT(DEFINED(handoff_hyp_vectors) && DEFINED(fix_pointers_and_clear_bss) ? handoff_hyp_vectors - fix_pointers_and_clear_bss <= MOVE_GAP - 0x100 : 1, "cache code after fix_pointers_and_clear_bss too long for MOVE_GAP: move_image would overwrite it")

/* HYP vector tables need 32-byte alignment. */
ASSERT(DEFINED(handoff_hyp_vectors) ? (handoff_hyp_vectors & 31) == 0 : 1, "handoff_hyp_vectors must be 32-byte aligned")
ASSERT(DEFINED(hyp_call_vectors) ? (hyp_call_vectors & 31) == 0 : 1, "hyp_call_vectors must be 32-byte aligned")

/* Cache code (wrapper/cache.S): the SCTLR write that turns the MMU on, its
 * read-back and the return sit in one 32-byte line; the stretch holds the
 * dispatcher, its table, the off methods and the clean methods, in order. */
ASSERT(DEFINED(mmu_enable_group) ? (mmu_enable_group & 31) == 0 : 1, "mmu_enable_group must be 32-byte aligned")
ASSERT_IN(mmu_enable_group, _startup_end, cache_stretch_start, "mmu_enable_group must be in .text.10_cache_on")
ASSERT(DEFINED(cpu_cache_table) && DEFINED(disable_caches) && DEFINED(clean_caches_range) ? dispatch_cache_op < cpu_cache_table && cpu_cache_table < disable_caches && disable_caches < clean_caches_range : 1, "cache stretch order: dispatch_cache_op, cpu_cache_table, disable_caches, clean_caches_range")

/* Tag table and payload. */
ASSERT((boot_tag_table & 3) == 0 && boot_tag_table == _code_end, "boot_tag_table must directly follow the code, 4-byte aligned")
ASSERT(payload_end - payload_start > XZ_STREAM_HEADER_SIZE + XZ_STREAM_FOOTER_SIZE + 4, "payload missing (the packer links a .payload object)")

/* .data: a 4 KiB boundary directly after the payload's zero fill. */
ASSERT(_data_start == _text_end && (_data_start & (PE_SECTION_ALIGN - 1)) == 0, ".data must start on the 4 KiB boundary that ends .text")
ASSERT(_text_end - payload_end < PE_SECTION_ALIGN, ".text must end at the first 4 KiB boundary past the payload")
ASSERT(pointer_table == _data_start, "pointer_table must open .data")
ASSERT(_data_end - _data_start == DATA_FILE_SIZE, ".data must be 0x200 bytes in the file")
#define ASSERT_STUB_GLOBAL(name, offset, size, type) \
  ASSERT_AT(name, _data_start + offset, TEXT(name misplaced))
STUB_GLOBALS(ASSERT_STUB_GLOBAL)

/* The wrapper's zero-initialised data, directly behind the loaded data. */
ASSERT(_bss_start == _data_end, ".bss must start at the end of loaded data")
#define ASSERT_WRAPPER_BSS(name, offset, type) \
  ASSERT_AT(name, _bss_start + offset, TEXT(name misplaced in .bss))
WRAPPER_BSS_GLOBALS(ASSERT_WRAPPER_BSS)
ASSERT(DEFINED(arena_next) ? _bss_end == _bss_start + WRAPPER_BSS_SIZE : 1, ".bss must be exactly 0x418 bytes")
ASSERT((_stack_top & 7) == 0, "start-up stack top must be 8-byte aligned")

/* What the image must not contain. */
ASSERT(_stray_data_end == _stray_data_start, "writable data outside .data.pointer_table, .data.stub.* and .bss.wrapper.* (the boot wrapper reaches globals only through pointer_table)")
ASSERT(_constructors_end == _constructors_start, "static constructors or destructors are not allowed")
ASSERT(_got_end == _got_start, "a GOT or PLT appeared: some code is not position independent with hidden symbols")
ASSERT(_dynamic_end == _dynamic_start, "dynamic sections or relocations appeared")
