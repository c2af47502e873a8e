// `kimage pack`: kernel in, boot image out, or a refusal and nothing
// written.
#ifndef KIMAGE_PACK_H
#define KIMAGE_PACK_H

#include <cstdint>
#include <optional>
#include <string>

namespace kimage {

struct pack_options {
  std::string kernel;
  std::string output;
  std::string kit;     // directory with wrapper.o and image.ld
  std::string linker;  // path of the target linker
  std::optional<uint64_t> bss_size;
  bool quiet = false;
};

// Throws refusal (the kernel or the image is refused) or io_error; on any
// throw neither the output nor a temporary file is left behind.
void pack(const pack_options& options);

}  // namespace kimage

#endif
