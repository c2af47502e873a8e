/*
 * Provides the storage and hooks that let the wrapper code run inside a test process.
 * reset_globals wires pointer_table to ordinary globals, emit_text records into emitted, and
 * halt_stop jumps back into ends_in_halt. Tests share this state, so each run has to begin with a
 * reset.
 */
#include "wrapper_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wrapper/halt.h"

// This line only declares the table with C linkage; the next one defines it and inherits that
// linkage.
extern "C" uint32_t pointer_table[POINTER_TABLE_WORDS];
uint32_t pointer_table[POINTER_TABLE_WORDS];

namespace wrapper_test {

std::vector<std::string> emitted;
std::jmp_buf halt_exit;
bool halt_armed = false;

void reset_globals(const uint8_t* payload, uint32_t length) {
  arena_end = arena_start = output_base = machine_number = 0;
  std::memset(crc32_table, 0, sizeof crc32_table);
  arena_live_count = arena_next = 0;
  emitted.clear();

  // The payload slots hold the bounds themselves, with the end one past the last byte. The slots
  // for globals hold the address of the variable, not its value.
  pointer_table[PTR_PAYLOAD_END] = address_of(payload) + length;
  pointer_table[PTR_ARENA_NEXT] = address_of(&arena_next);
  pointer_table[PTR_PAYLOAD_START] = address_of(payload);
  pointer_table[PTR_ARENA_LIVE_COUNT] = address_of(&arena_live_count);
  pointer_table[PTR_CRC32_TABLE] = address_of(crc32_table);
  pointer_table[PTR_ARENA_END] = address_of(&arena_end);
  pointer_table[PTR_HALT_WITH_MESSAGE] =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&halt_with_message));
  pointer_table[PTR_OUTPUT_BASE] = address_of(&output_base);
  pointer_table[PTR_MACHINE_NUMBER] = address_of(&machine_number);
  pointer_table[PTR_ARENA_START] = address_of(&arena_start);
}

std::vector<uint8_t> read_stream_file(const std::string& name) {
  std::string path = std::string(KIRVO_TEST_STREAM_DIR) + "/" + name;
  std::vector<uint8_t> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
    std::fclose(f);
  }
  // A missing file and an empty one both end here, so a test never runs on an empty stream.
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read test stream %s\n", path.c_str());
    std::abort();
  }
  return bytes;
}

}  // namespace wrapper_test

extern "C" void emit_text(const char* text) { wrapper_test::emitted.emplace_back(text); }

extern "C" [[noreturn]] void halt_stop() {
  // Without a live setjmp the jump below would be undefined, so an unexpected halt aborts the test
  // program instead.
  if (!wrapper_test::halt_armed) {
    std::fprintf(stderr, "halted outside ends_in_halt\n");
    std::abort();
  }
  std::longjmp(wrapper_test::halt_exit, 1);
}
