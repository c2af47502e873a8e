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
  emitted.clear();
#define KIRVO_RESET_BSS(name, offset, type)  \
  std::memset(&name, 0, sizeof name); \
  pointer_table[pointer_table_slot_of(#name)] = address_of(&name);
  WRAPPER_BSS_GLOBALS(KIRVO_RESET_BSS)
#undef KIRVO_RESET_BSS
  pointer_table[PTR_PAYLOAD_END] = address_of(payload) + length;
  pointer_table[PTR_PAYLOAD_START] = address_of(payload);
  pointer_table[PTR_HALT_WITH_MESSAGE] =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&halt_with_message));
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
