/* Test kernel: linked at 0, runs wherever it is placed (position-
 * independent code). One loadable segment: code and constants, the
 * incompressible padding, the two checksum words; then a zero-initialised
 * tail of exactly KERNEL_BSS_SIZE bytes (NOBITS), which the packer reads as
 * the kernel's bss size. */
ENTRY(kernel_start)

PHDRS {
  image PT_LOAD FLAGS(7);
}

SECTIONS {
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
    *(.rodata .rodata.*)
  } :image
  .data : { *(.data .data.* .data.rel.ro*) } :image
  .kernel_pad : { KEEP(*(.kernel_pad)) } :image
  .kernel_check : ALIGN(4) {
    kernel_check_words = .;
    LONG(0) LONG(0)
    kernel_image_end = .;
  } :image
  .got : { *(.got .got.*) }
  .bss (NOLOAD) : {
    kernel_bss_start = .;
    *(.bss .bss.* COMMON)
    . = kernel_image_end + KERNEL_BSS_SIZE;
    kernel_bss_end = .;
  } :image
  kernel_stack_top = kernel_bss_end & ~7;

  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.init_array*) *(.fini_array*) }
}

ASSERT(kernel_start == 0, "the kernel must begin with its entry")
ASSERT(SIZEOF(.got) == 0, "a GOT means an absolute address: the kernel must run anywhere")
ASSERT(SIZEOF(.data) == 0, "initialised data may hold link addresses: build values at run time")
ASSERT(KERNEL_BSS_SIZE >= 0x1000, "the tail holds the kernel's buffers and stack")
ASSERT(kernel_bss_end - kernel_bss_start >= SIZEOF(.bss), "buffers overflow the tail")
