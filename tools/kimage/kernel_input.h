// The kernel that goes into the payload: a raw image as it is, or an ELF
// file turned into the raw image its loadable segments make, with the
// zero-initialised size past its end.
#ifndef KIMAGE_KERNEL_INPUT_H
#define KIMAGE_KERNEL_INPUT_H

#include <cstdint>
#include <string>

#include "common.h"

namespace kimage {

struct kernel_input {
  bytes raw;              // the image entered at its first byte
  uint64_t bss_size = 0;  // zero-initialised memory directly past raw
  bool from_elf = false;
  // Empty, or one line saying that the ELF file's virtual addresses do not
  // keep the physical layout the raw image follows.
  std::string layout_note;
};

// Throws io_error when the file cannot be read, refusal when it is empty, is a malformed ELF file, or makes
// a raw image that cannot fit the kernel region (checked before anything
// large is allocated).
kernel_input read_kernel(const std::string& path);

// Turns an ELF file's PT_LOAD segments into the raw image: laid out from
// the lowest physical address, gaps and earlier segments' zero tails
// filled with zeros; the zero tail past the last file byte is not part of
// the image but its bss size. The entry point must be the image's first
// byte, by its physical or its virtual address.
kernel_input kernel_from_elf(const bytes& data, const std::string& what);

}  // namespace kimage

#endif
