/* The globals at fixed places in the image, each list written once as an
 * X-macro: pointer_table's slots, the EFI stub's initialised globals and the
 * boot wrapper's zero-initialised data. The C++ declarations, the linker
 * script's asserts, pointer_table itself (image/data.S), the packer's image
 * check and the unit tests' resets are expanded from these lists; the
 * definitions (stub_globals.cpp, wrapper_bss.cpp) are checked against them
 * by those asserts. The lists only name C++ types, so the assembler and the
 * linker script preprocessor read them too. */
#ifndef KIRVO_FIXED_GLOBALS_H
#define KIRVO_FIXED_GLOBALS_H

#include "kirvo/layout.h"

/* X(slot, index name, symbol whose link address the slot holds) */
#define POINTER_TABLE_SLOTS(X) \
  X(0, PTR_PAYLOAD_END,       payload_end) \
  X(1, PTR_ARENA_NEXT,        arena_next) \
  X(2, PTR_PAYLOAD_START,     payload_start) \
  X(3, PTR_ARENA_LIVE_COUNT,  arena_live_count) \
  X(4, PTR_CRC32_TABLE,       crc32_table) \
  X(5, PTR_ARENA_END,         arena_end) \
  X(6, PTR_HALT_WITH_MESSAGE, halt_with_message) \
  X(7, PTR_OUTPUT_BASE,       output_base) \
  X(8, PTR_MACHINE_NUMBER,    machine_number) \
  X(9, PTR_ARENA_START,       arena_start)

/* X(name, offset within .data, bytes in the image, C++ type); in offset
 * order, ending at DATA_INITIALISED_END. */
#define STUB_GLOBALS(X) \
  X(runtime_virtual_base,   0x28, 8,  uint64_t) \
  X(firmware_system_table,  0x30, 4,  efi_system_table*)  /* saved by stub_main */ \
  X(flat_runtime_mapping,   0x34, 4,  uint8_t) \
  X(graphics_request,       0x38, 20, graphics_request_record) \
  X(CPU_STATE_TABLE_GUID,   0x4C, 16, const efi_guid) \
  X(SCREEN_INFO_TABLE_GUID, 0x5C, 16, const efi_guid) \
  X(entry_cpu_state,        0x6C, 4,  cpu_state_record*) \
  X(log_level,              0x70, 4,  int32_t) \
  X(opt_nokaslr,            0x74, 1,  uint8_t) \
  X(opt_nosoftreserve,      0x75, 1,  uint8_t) \
  X(opt_noinitrd,           0x76, 1,  uint8_t) \
  X(opt_nochunk,            0x77, 1,  uint8_t)  /* write-only: set by the option parser, read by nothing */ \
  X(opt_novamap,            0x78, 1,  uint8_t) \
  X(opt_disable_pci_dma,    0x79, 1,  uint8_t)

/* X(name, offset from the start of .bss, C++ type); in offset order, ending
 * at WRAPPER_BSS_SIZE. Each is reached through the pointer_table slot of its
 * name. */
#define WRAPPER_BSS_GLOBALS(X) \
  X(arena_end,        0x000, uint32_t) \
  X(arena_start,      0x004, uint32_t) \
  X(output_base,      0x008, uint32_t)  /* write-only: set by unpack_kernel, read by nothing */ \
  X(machine_number,   0x00C, uint32_t)  /* write-only: set by unpack_kernel, read by nothing */ \
  X(crc32_table,      0x010, uint32_t[256]) \
  X(arena_live_count, 0x410, uint32_t) \
  X(arena_next,       0x414, uint32_t)

#if defined(__cplusplus)
/* A list's type as written, for declarations such as uint32_t[256]. */
template <typename T>
using kirvo_type = T;

enum {
#define KIRVO_SLOT_INDEX(slot, index, symbol) index = slot,
  POINTER_TABLE_SLOTS(KIRVO_SLOT_INDEX)
#undef KIRVO_SLOT_INDEX
};

constexpr bool kirvo_same_name(const char* a, const char* b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

/* The slot that holds `symbol`'s address, -1 for none. */
constexpr int pointer_table_slot_of(const char* symbol) {
#define KIRVO_SLOT_MATCH(slot, index, sym) \
  if (kirvo_same_name(symbol, #sym)) return slot;
  POINTER_TABLE_SLOTS(KIRVO_SLOT_MATCH)
#undef KIRVO_SLOT_MATCH
  return -1;
}

namespace kirvo_fixed_globals {
#define KIRVO_SLOT_COUNT(slot, index, symbol) +1
constexpr int SLOT_COUNT = 0 POINTER_TABLE_SLOTS(KIRVO_SLOT_COUNT);
#undef KIRVO_SLOT_COUNT
static_assert(SLOT_COUNT == POINTER_TABLE_WORDS, "pointer_table has POINTER_TABLE_WORDS slots");
#define KIRVO_SLOT_IN_PLACE(slot, index, symbol) static_assert(slot < POINTER_TABLE_WORDS, #symbol "'s slot");
POINTER_TABLE_SLOTS(KIRVO_SLOT_IN_PLACE)
#undef KIRVO_SLOT_IN_PLACE

/* The lists are in offset order without gaps but padding: each entry ends
 * at or before the next one's offset, the last at the section's end. */
struct extent {
  unsigned offset, size;
};
template <unsigned N>
constexpr bool packed_in_order(const extent (&e)[N], unsigned end) {
  for (unsigned i = 0; i + 1 < N; ++i)
    if (e[i].offset + e[i].size > e[i + 1].offset) return false;
  return e[N - 1].offset + e[N - 1].size == end;
}
#define KIRVO_STUB_EXTENT(name, offset, size, type) {offset, size},
constexpr extent STUB_EXTENTS[] = {STUB_GLOBALS(KIRVO_STUB_EXTENT)};
#undef KIRVO_STUB_EXTENT
static_assert(packed_in_order(STUB_EXTENTS, DATA_INITIALISED_END), "STUB_GLOBALS out of order");
#define KIRVO_BSS_SLOT(name, offset, type) \
  static_assert(pointer_table_slot_of(#name) >= 0, #name " has no pointer_table slot");
WRAPPER_BSS_GLOBALS(KIRVO_BSS_SLOT)
#undef KIRVO_BSS_SLOT
}  // namespace kirvo_fixed_globals
#endif

#endif
