// The boot wrapper's writable globals, reached only through pointer_table:
// the start-up road adds the load offset to its words, while code compiled
// position-independently cannot relocate an address of its own.
#ifndef KIRVO_WRAPPER_GLOBALS_H
#define KIRVO_WRAPPER_GLOBALS_H

#include <cstdint>

#include "kirvo/layout.h"

extern "C" {
// Link addresses fixed up at start-up (defined with the image's data; a unit
// test defines its own).
extern uint32_t pointer_table[POINTER_TABLE_WORDS];

// The zero-initialised globals themselves (wrapper_bss.cpp), in the order
// the image's layout gives them. Only pointer_table names them for code.
extern uint32_t arena_end;
extern uint32_t arena_start;
extern uint32_t output_base;
extern uint32_t machine_number;
extern uint32_t crc32_table[256];
extern uint32_t arena_live_count;
extern uint32_t arena_next;
}

// The object that pointer_table slot `slot` holds the address of.
template <typename T>
inline T* pointer_slot(unsigned slot) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(pointer_table[slot]));
}

inline uint32_t& pointer_slot_word(unsigned slot) {
  return *pointer_slot<uint32_t>(slot);
}

#endif
