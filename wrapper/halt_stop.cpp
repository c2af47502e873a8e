// The image's endless stop: a branch to itself, with the processor mode,
// interrupt masks, caches and MMU left as they are.
#include "wrapper/halt.h"

extern "C" [[noreturn]] void halt_stop() {
  asm volatile("1: b 1b");
  __builtin_unreachable();
}
