// The boot wrapper's fatal exits and its character-output hook.
#ifndef KIRVO_WRAPPER_HALT_H
#define KIRVO_WRAPPER_HALT_H

extern "C" {
// Hands a NUL-terminated text to the output hook (one of the emit_text
// variants is linked into each kit).
void emit_text(const char* text);

// Emits "\n\n", the message and "\n\n -- System halted", then stops for
// ever. Also the decoder's error routine.
[[noreturn]] void halt_with_message(const char* message);

// The endless stop itself, a routine of its own so that unit tests can put
// a way out in its place.
[[noreturn]] void halt_stop();

[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_buffer_overflow(const char* routine_name);
[[noreturn]] void report_stack_smash();
}

#endif
