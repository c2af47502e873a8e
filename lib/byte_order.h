// Explicit byte order for words that firmware tables and device-tree cells
// hold at any alignment: read a byte at a time, never through a cast.
// Internal linkage: the boot wrapper's ARMv4 objects and the EFI stub's
// ARMv7 ones each keep their own copy, so that no out-of-line copy is
// shared between the two by the linker's choice.
#ifndef KIRVO_LIB_BYTE_ORDER_H
#define KIRVO_LIB_BYTE_ORDER_H

#include <cstdint>

static inline uint16_t read_le16(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint16_t(p[0] | p[1] << 8);
}

static inline uint32_t read_le32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

static inline uint64_t read_le64(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint64_t(read_le32(p)) | uint64_t(read_le32(p + 4)) << 32;
}

static inline uint32_t read_be32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         uint32_t(p[3]);
}

static inline void write_le64(void* at, uint64_t value) {
  auto* p = static_cast<uint8_t*>(at);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

#endif
