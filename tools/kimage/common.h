// Small helpers shared by the packer and the inspector: byte access in the
// image's byte order, the error kinds, file reading.
#ifndef KIMAGE_COMMON_H
#define KIMAGE_COMMON_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kimage {

using bytes = std::vector<uint8_t>;

// The kernel cannot make a bootable image, or the image breaks the format.
// The message names the reason; main() prints it and exits 1.
struct refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A file, the kit, the linker or liblzma could not be read, written or
// run: nothing is said about the input. main() prints it and exits 2.
struct io_error : std::runtime_error {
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

// Reads a whole file; throws io_error naming the file when it cannot.
bytes read_file(const std::string& path);

}  // namespace kimage

#endif
