// The unpack driver and the XZ decoder glue. Globals only through
// pointer_table: this code runs at whatever address the image was loaded.
#include "wrapper/unpack.h"

#include <cstddef>

#include "wrapper/bench_clock.h"
#include "wrapper/halt.h"
#include "wrapper/wrapper_globals.h"
#include "xz.h"

namespace {
constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;  // IEEE 802.3, reflected
}

// A switch the compiler turns into tests and PC-relative branches, not a
// table of string addresses, which would need relocating.
extern "C" const char* decoder_outcome_message(int32_t outcome) {
  switch (outcome) {
    case XZ_MEM_ERROR:
      return "XZ decompressor ran out of memory";
    case XZ_FORMAT_ERROR:
      return "Input is not in the XZ format (wrong magic bytes)";
    case XZ_OPTIONS_ERROR:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case XZ_DATA_ERROR:
    case XZ_BUF_ERROR:
      return "XZ-compressed data is corrupt";
    default:
      return "Bug in the XZ decompressor";
  }
}

extern "C" void xz_crc32_init(void) {
  uint32_t* table = pointer_slot<uint32_t>(PTR_CRC32_TABLE);
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t entry = i;
    // A mask, not a conditional: arm-linux-gnueabihf-g++ 12.2 at -O1 keeps
    // only the low half of the polynomial in the conditional form.
    for (int bit = 0; bit < 8; ++bit)
      entry = (entry >> 1) ^ (CRC32_POLYNOMIAL & (0u - (entry & 1)));
    table[i] = entry;
  }
}

namespace {
// Aligned words of a byte buffer; may_alias, since the buffer is bytes.
using buffer_word = uint32_t __attribute__((may_alias));

[[gnu::always_inline]] inline uint32_t crc32_byte(const uint32_t* table, uint32_t crc, uint32_t byte) {
  return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

// One little-endian word folded in: its low byte is the first in memory.
// Inlined by force: -Os would make it a call per word.
[[gnu::always_inline]] inline uint32_t crc32_word(const uint32_t* table, uint32_t crc, uint32_t word) {
  crc ^= word;
  crc = table[crc & 0xFF] ^ (crc >> 8);
  crc = table[crc & 0xFF] ^ (crc >> 8);
  crc = table[crc & 0xFF] ^ (crc >> 8);
  return table[crc & 0xFF] ^ (crc >> 8);
}
}  // namespace

// Byte by byte up to a word boundary, then two aligned words per round (no
// unaligned loads: the wrapper may run with alignment checking on), then
// the last bytes. The image is little-endian.
extern "C" uint32_t xz_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  const uint32_t* table = pointer_slot<const uint32_t>(PTR_CRC32_TABLE);
  crc = ~crc;
  while (size != 0 && (reinterpret_cast<uintptr_t>(buf) & 3) != 0) {
    crc = crc32_byte(table, crc, *buf++);
    --size;
  }
  const buffer_word* words = reinterpret_cast<const buffer_word*>(buf);
  for (; size >= 8; size -= 8, words += 2) {
    crc = crc32_word(table, crc, words[0]);
    crc = crc32_word(table, crc, words[1]);
  }
  buf = reinterpret_cast<const uint8_t*>(words);
  while (size-- != 0) crc = crc32_byte(table, crc, *buf++);
  return ~crc;
}

extern "C" int32_t xz_decode_buffer(const uint8_t* input, uint32_t input_length,
                                    uint8_t* output, decoder_error_routine error_routine) {
  uint64_t clock_entry = bench_clock_begin();
  xz_crc32_init();

  // Single-call mode: the output buffer is the history, so no dictionary is
  // allocated whatever size the stream declares.
  xz_dec* decoder = xz_dec_init(XZ_SINGLE, 0);
  if (decoder == nullptr) {
    error_routine(decoder_outcome_message(XZ_MEM_ERROR));
    return -1;
  }

  xz_buf buffers{};
  buffers.in = input;
  buffers.in_pos = 0;
  buffers.in_size = input_length;
  buffers.out = output;
  buffers.out_pos = 0;
  buffers.out_size = 0xFFFFFFFF;
  xz_ret outcome = xz_dec_run(decoder, &buffers);
  xz_dec_end(decoder);
  bench_clock_end("decoder", clock_entry);

  if (outcome == XZ_STREAM_END) return 0;
  error_routine(decoder_outcome_message(outcome));
  return -1;
}

extern "C" void unpack_kernel(uint32_t output, uint32_t arena_first, uint32_t arena_limit,
                              uint32_t machine) {
  // The bounds go in before the decoder's first allocation.
  pointer_slot_word(PTR_OUTPUT_BASE) = output;
  pointer_slot_word(PTR_ARENA_START) = arena_first;
  pointer_slot_word(PTR_ARENA_END) = arena_limit;
  pointer_slot_word(PTR_MACHINE_NUMBER) = machine;

  emit_text("Uncompressing Kirvo...");

  // The input runs on past the stream over the unpacked-size word; the
  // decoder stops at the stream's end without reading it.
  uint32_t input = pointer_table[PTR_PAYLOAD_START];
  uint32_t input_end = pointer_table[PTR_PAYLOAD_END];
  auto error_routine =
      reinterpret_cast<decoder_error_routine>(pointer_table[PTR_HALT_WITH_MESSAGE]);
  int32_t result = xz_decode_buffer(reinterpret_cast<const uint8_t*>(input), input_end - input,
                                    reinterpret_cast<uint8_t*>(output), error_routine);
  if (result != 0) halt_with_message("decompressor returned an error");

  emit_text(" done, booting the kernel.\n");
}
