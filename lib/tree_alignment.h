// The alignment a flattened device tree's blocks need before libfdt reads
// them: its header check tests their bounds only, and its 8-byte loads of
// the reservation entries and 4-byte loads of the structure tokens fault on
// an unaligned address where unaligned access is off (with the MMU off on
// ARMv6 and later). libfdt itself insists on an 8-byte aligned tree.
#ifndef KIRVO_LIB_TREE_ALIGNMENT_H
#define KIRVO_LIB_TREE_ALIGNMENT_H

#include <cstdint>

#include "lib/byte_order.h"

// False when the header's off_mem_rsvmap (bytes 16-19) is not a multiple of
// 8 or its off_dt_struct (bytes 8-11) not a multiple of 4. Reads only those
// header words; a tree failing this is to be taken as an invalid header.
inline bool tree_blocks_aligned(const void* tree) {
  const auto* header = static_cast<const uint8_t*>(tree);
  return (read_be32(header + 16) & 7) == 0 && (read_be32(header + 8) & 3) == 0;
}

#endif
