// Every failure in the boot wrapper ends here; nothing is retried or undone.
#include "wrapper/halt.h"

extern "C" [[noreturn]] void halt_with_message(const char* message) {
  emit_text("\n\n");
  emit_text(message);
  emit_text("\n\n -- System halted");
  halt_stop();
}

extern "C" [[noreturn]] void report_division_by_zero() {
  halt_with_message("Attempting division by 0!");
}

// The name of the detecting routine is not shown.
extern "C" [[noreturn]] void report_buffer_overflow(const char*) {
  halt_with_message("detected buffer overflow");
}

extern "C" [[noreturn]] void report_stack_smash() {
  halt_with_message("stack-protector: Kernel stack is corrupted\n");
}

#ifndef KIRVO_UNIT_WORLD
// The name under which compiler-inserted stack checks report (the image is
// built without them; a library built with them still links).
extern "C" [[noreturn]] void __stack_chk_fail() __attribute__((alias("report_stack_smash")));
#endif
