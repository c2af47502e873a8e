// Small helpers shared by the packer and the inspector: byte access in the
// image's byte order, the refusal error, file reading.
#ifndef KIMAGE_COMMON_H
#define KIMAGE_COMMON_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kimage {

using bytes = std::vector<uint8_t>;

// A problem with the input or the environment that stops the command. The
// message names the problem; main() prints it and exits 1.
struct refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A problem with the command line; main() prints usage and exits 2.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

std::string hex(uint64_t v);

// Reads a whole file; throws refusal naming the file when it cannot.
bytes read_file(const std::string& path);

}  // namespace kimage

#endif
