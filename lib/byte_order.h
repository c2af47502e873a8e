// Explicit byte order for words that firmware tables and device-tree cells
// hold at any alignment: read a byte at a time, never through a cast.
#ifndef KIRVO_LIB_BYTE_ORDER_H
#define KIRVO_LIB_BYTE_ORDER_H

#include <cstdint>

inline uint16_t read_le16(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t read_le32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
         uint32_t(p[3]) << 24;
}

inline uint64_t read_le64(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint64_t(read_le32(p)) | uint64_t(read_le32(p + 4)) << 32;
}

inline uint32_t read_be32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 |
         uint32_t(p[3]);
}

#endif
