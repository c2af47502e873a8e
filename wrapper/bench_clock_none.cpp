// The clock hooks of every kit but kit-bench: nothing read, nothing told.
#include "wrapper/bench_clock.h"

extern "C" uint64_t bench_clock_begin() { return 0; }

extern "C" void bench_clock_end(const char*, uint64_t) {}
