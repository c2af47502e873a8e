// The benchmark kit's readings of the generic timer (built into kit-bench
// only, with KIRVO_BENCH_CLOCK): around the decoder call, and from the EFI
// stub's entry to its hand-over.
#ifndef KIRVO_WRAPPER_BENCH_CLOCK_H
#define KIRVO_WRAPPER_BENCH_CLOCK_H

#include <cstdint>

extern "C" {
// CNTPCT; 0 on a processor without the generic timer.
uint64_t bench_clock_read();

// Emits "KIRVO-BENCH <what> entry=<16 hex> exit=<16 hex>\n".
void bench_clock_report(const char* what, uint64_t entry, uint64_t exit);
}

#endif
