// The payload's XZ stream: one block, CRC32 check, ARM branch converter
// then LZMA2 (preset 9 extreme, 32 MiB dictionary), made with liblzma.
#ifndef KIMAGE_COMPRESS_H
#define KIMAGE_COMPRESS_H

#include <functional>

#include "common.h"

namespace kimage {

// progress(done, total) is called now and then while compressing.
using progress_fn = std::function<void(uint64_t done, uint64_t total)>;

bytes compress_payload(const bytes& raw, const progress_fn& progress);

}  // namespace kimage

#endif
