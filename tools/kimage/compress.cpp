/*
 * Compresses a buffer into an XZ stream in memory with liblzma. Input is fed in pieces so that
 * progress can be reported between them, and the output buffer grows on demand. Failures of the
 * library surface as io_error.
 */
#include "compress.h"

#include <lzma.h>

#include "image/image_format.h"

namespace kimage {

namespace {

// Frees the encoder's memory on every way out, including the throw inside the coding loop.
struct stream_guard {
  lzma_stream* s;
  ~stream_guard() { lzma_end(s); }
};

}  // namespace

bytes compress_payload(const bytes& raw, const progress_fn& progress) {
  lzma_options_lzma lzma2;
  if (lzma_lzma_preset(&lzma2, 9 | LZMA_PRESET_EXTREME)) throw io_error("liblzma: preset 9e not supported");
  lzma2.dict_size = XZ_DICT_SIZE;
  lzma_filter filters[] = {
      {LZMA_FILTER_ARM, nullptr},
      {LZMA_FILTER_LZMA2, &lzma2},
      {LZMA_VLI_UNKNOWN, nullptr},
  };

  lzma_stream strm = LZMA_STREAM_INIT;
  // The stream encoder writes one block whose header carries no sizes,
  // which is the block header the image format fixes.
  lzma_ret ret = lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32);
  if (ret != LZMA_OK) throw io_error("liblzma: cannot set up the encoder (error " + std::to_string(ret) + ")");
  stream_guard guard{&strm};

  // A first guess with room for slight growth: 16 MiB of input gets 17 MiB plus 4096 bytes. The
  // loop doubles it if that is not enough.
  bytes out(raw.size() + raw.size() / 16 + 4096);
  constexpr size_t chunk = 1 << 20;
  size_t fed = 0;
  strm.next_out = out.data();
  strm.avail_out = out.size();
  if (progress) progress(0, raw.size());
  for (;;) {
    // Refills only once the encoder has consumed the previous piece. The progress value leaves out
    // the piece just handed over: 2.5 MiB of input reports 0, 1 and 2 MiB here.
    if (strm.avail_in == 0 && fed < raw.size()) {
      const size_t n = std::min(chunk, raw.size() - fed);
      strm.next_in = raw.data() + fed;
      strm.avail_in = n;
      fed += n;
      if (progress) progress(fed - n, raw.size());
    }
    if (strm.avail_out == 0) {
      const size_t used = out.size();
      out.resize(out.size() * 2);
      // Recomputed from data() because resize may have moved the buffer.
      strm.next_out = out.data() + used;
      strm.avail_out = out.size() - used;
    }
    // LZMA_FINISH starts with the last piece and stays in force, since fed no longer changes.
    // Empty input finishes at once.
    ret = lzma_code(&strm, fed == raw.size() ? LZMA_FINISH : LZMA_RUN);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) throw io_error("liblzma: compression failed (error " + std::to_string(ret) + ")");
  }
  out.resize(strm.total_out);
  if (progress) progress(raw.size(), raw.size());
  return out;
}

}  // namespace kimage
