// Valid device-tree blobs with a block moved off its alignment, which dtc
// never writes: the block and everything behind it move, the header's
// offsets and totalsize follow, and the blob stays a multiple of 8 bytes.
#ifndef KIRVO_TESTS_UNIT_MISALIGNED_TREE_H
#define KIRVO_TESTS_UNIT_MISALIGNED_TREE_H

#include <cstdint>
#include <vector>

namespace misaligned_tree {

constexpr size_t TOTALSIZE = 4, OFF_DT_STRUCT = 8, OFF_DT_STRINGS = 12, OFF_MEM_RSVMAP = 16;

inline uint32_t get(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
inline void set(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// Inserts `by` zero bytes in front of the block that header word `field`
// names.
inline void shift_block(std::vector<uint8_t>& b, size_t field, uint32_t by) {
  const uint32_t at = get(b, field);
  b.insert(b.begin() + at, by, 0);
  for (size_t f : {OFF_DT_STRUCT, OFF_DT_STRINGS, OFF_MEM_RSVMAP})
    if (get(b, f) >= at) set(b, f, get(b, f) + by);
  const uint32_t pad = (8 - b.size() % 8) % 8;
  b.insert(b.end(), pad, 0);
  set(b, TOTALSIZE, uint32_t(b.size()));
}

}  // namespace misaligned_tree

// The reservation block one byte past an 8-byte boundary, the structure
// block still on a 4-byte one.
inline void misalign_reservations(std::vector<uint8_t>& b) {
  using namespace misaligned_tree;
  shift_block(b, OFF_MEM_RSVMAP, 1);
  shift_block(b, OFF_DT_STRUCT, 3);
}

// The structure block two bytes past a 4-byte boundary.
inline void misalign_structure(std::vector<uint8_t>& b) {
  using namespace misaligned_tree;
  shift_block(b, OFF_DT_STRUCT, 2);
}

#endif
