// What the unit tests of the boot wrapper stand in for: pointer_table (the
// image's data section), the output hook (recorded) and the endless stop
// (a way back into the test).
#ifndef KIRVO_TESTS_WRAPPER_FIXTURE_H
#define KIRVO_TESTS_WRAPPER_FIXTURE_H

#include <csetjmp>
#include <cstdint>
#include <string>
#include <vector>

#include "wrapper/wrapper_globals.h"

namespace wrapper_test {

// Every text handed to emit_text, in order.
extern std::vector<std::string> emitted;

// Points the table at the real zero-initialised globals, cleared as the
// start-up road clears them, with the payload [payload, payload + length)
// and halt_with_message in its slots.
void reset_globals(const uint8_t* payload = nullptr, uint32_t length = 0);

inline uint32_t address_of(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Where halt_stop returns to while armed.
extern std::jmp_buf halt_exit;
extern bool halt_armed;

// Runs f; true when it ended in the endless stop, false when it returned.
template <typename F>
bool ends_in_halt(F f) {
  if (setjmp(halt_exit) != 0) {
    halt_armed = false;
    return true;
  }
  halt_armed = true;
  f();
  halt_armed = false;
  return false;
}

// A file of the test streams (made at build time by make_test_streams.py).
std::vector<uint8_t> read_stream_file(const std::string& name);

}  // namespace wrapper_test

#endif
