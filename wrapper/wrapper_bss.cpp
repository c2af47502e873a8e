// The boot wrapper's zero-initialised globals, in the order of
// WRAPPER_BSS_GLOBALS (kirvo/fixed_globals.h), one input section each so
// that the linker lays them out in this order; the image's linker script
// asserts every offset. Code reaches them only through pointer_table.
#include "wrapper/wrapper_globals.h"

#define WRAPPER_BSS(n) __attribute__((section(".bss.wrapper." #n)))

extern "C" {
WRAPPER_BSS(00) uint32_t arena_end;
WRAPPER_BSS(01) uint32_t arena_start;
WRAPPER_BSS(02) uint32_t output_base;
WRAPPER_BSS(03) uint32_t machine_number;
WRAPPER_BSS(04) uint32_t crc32_table[256];
WRAPPER_BSS(05) uint32_t arena_live_count;
WRAPPER_BSS(06) uint32_t arena_next;
}
