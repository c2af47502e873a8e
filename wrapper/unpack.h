// Unpacking the payload: the driver the start-up road calls and the glue
// over the XZ decoder's single-call mode.
#ifndef KIRVO_WRAPPER_UNPACK_H
#define KIRVO_WRAPPER_UNPACK_H

#include <cstdint>

extern "C" {
// Takes one NUL-terminated message; the boot wrapper always passes
// halt_with_message, which does not return.
using decoder_error_routine = void (*)(const char* message);

// Unpacks the payload to output with the arena [arena_first, arena_limit);
// returns only when the whole payload was unpacked.
void unpack_kernel(uint32_t output, uint32_t arena_first, uint32_t arena_limit,
                   uint32_t machine);

// Decodes the first XZ stream of [input, input + input_length) to output
// (unbounded: the caller guarantees room). 0 on success; -1 after handing
// error_routine one message.
int32_t xz_decode_buffer(const uint8_t* input, uint32_t input_length, uint8_t* output,
                         decoder_error_routine error_routine);

// The message for a decoder result code other than the end of the stream.
const char* decoder_outcome_message(int32_t outcome);

// xz_crc32_init and xz_crc32, which the decoder declares (xz.h), are defined
// with these: the CRC-32 over crc32_table, rebuilt at every decode.
}

#endif
