ENTRY(_start)
SECTIONS
{
  . = 0x40010000;
  .text : { *(.text.start) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  heap_start = ALIGN(0x1000);
}
