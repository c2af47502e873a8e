// The boot wrapper's writable globals, reached only through pointer_table:
// the start-up road adds the load offset to its words, while code compiled
// position-independently cannot relocate an address of its own.
#ifndef KIRVO_WRAPPER_GLOBALS_H
#define KIRVO_WRAPPER_GLOBALS_H

#include <cstdint>

#include "kirvo/fixed_globals.h"

extern "C" {
// Link addresses fixed up at start-up (defined with the image's data; a unit
// test defines its own).
extern uint32_t pointer_table[POINTER_TABLE_WORDS];

// The zero-initialised globals themselves (wrapper_bss.cpp), as
// kirvo/fixed_globals.h lists them. Only pointer_table names them for code.
#define KIRVO_DECLARE_WRAPPER_BSS(name, offset, type) extern kirvo_type<type> name;
WRAPPER_BSS_GLOBALS(KIRVO_DECLARE_WRAPPER_BSS)
#undef KIRVO_DECLARE_WRAPPER_BSS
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
