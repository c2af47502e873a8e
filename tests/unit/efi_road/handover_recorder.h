// A recording stand-in for the boot wrapper's hand-over entry, for tests
// that run the stub's main sequence to its end: enter_boot_wrapper keeps
// its arguments in `handover` and jumps back to `back_to_test`, which the
// test sets with setjmp before it starts the road.
#ifndef KIRVO_TESTS_HANDOVER_RECORDER_H
#define KIRVO_TESTS_HANDOVER_RECORDER_H

#include <csetjmp>
#include <cstdint>

struct handover_call {
  bool made;
  uint32_t kernel;
  const void* tree;
  uint32_t size;
};

// The last hand-over; a test clears it before each run.
extern handover_call handover;
extern std::jmp_buf back_to_test;

#endif
