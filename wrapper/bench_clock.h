// The benchmark's clock hooks, a pair around a stretch of the road: the
// decoder call, and the EFI stub from its entry to its hand-over. Every kit
// links the no-op pair (bench_clock_none.cpp) but kit-bench, whose pair
// reads the generic timer and reports (bench_clock.cpp).
#ifndef KIRVO_WRAPPER_BENCH_CLOCK_H
#define KIRVO_WRAPPER_BENCH_CLOCK_H

#include <cstdint>

extern "C" {
// The reading at the start of the stretch (0 from the no-op pair).
uint64_t bench_clock_begin();

// The end of the stretch. kit-bench reads the timer and emits
// "KIRVO-BENCH <what> entry=<16 hex> exit=<16 hex> cntfrq=<8 hex>\n".
void bench_clock_end(const char* what, uint64_t begin);
}

#endif
