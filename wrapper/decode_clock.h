// The benchmark kit's reading of the generic timer around the decoder call
// (built into kit-bench only, with KIRVO_DECODE_CLOCK).
#ifndef KIRVO_WRAPPER_DECODE_CLOCK_H
#define KIRVO_WRAPPER_DECODE_CLOCK_H

#include <cstdint>

extern "C" {
// CNTPCT; only for processors with the generic timer.
uint64_t decode_clock_read();

// Emits "KIRVO-BENCH decoder entry=<16 hex> exit=<16 hex>\n".
void decode_clock_report(uint64_t entry, uint64_t exit);
}

#endif
