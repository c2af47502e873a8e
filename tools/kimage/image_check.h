// Reading and checking a boot image file: every header field, the tag
// table, the payload's XZ structure, unpacked_size_word, pointer_table and
// the EFI stub's initialised globals. `kimage inspect` prints the result;
// `kimage pack` runs the same checks on what it is about to write.
#ifndef KIMAGE_IMAGE_CHECK_H
#define KIMAGE_IMAGE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "common.h"

namespace kimage {

struct image_report {
  std::vector<std::string> lines;       // the printed description
  std::vector<std::string> violations;  // one line per broken invariant

  // Values found on the way (0 when the file did not get that far).
  uint32_t payload_start = 0;
  uint32_t size_word_offset = 0;
  uint32_t unpacked_size = 0;   // the size word
  uint32_t bss_size = 0;        // tag table's unpacked_bss_size
};

image_report check_image(const bytes& image);

}  // namespace kimage

#endif
