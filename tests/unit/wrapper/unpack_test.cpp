// unpack_kernel as the start-up road calls it: the globals it stores, the
// texts it emits, and the halt on a failed decode.
#include <gtest/gtest.h>

#include <cstring>

#include "wrapper/halt.h"
#include "wrapper/unpack.h"
#include "wrapper_fixture.h"

namespace {

using wrapper_test::address_of;
using wrapper_test::emitted;
using wrapper_test::ends_in_halt;
using wrapper_test::read_stream_file;
using Texts = std::vector<std::string>;

// Every expected list starts with this text, the failed decodes included, because it is emitted
// before the decode begins.
const char* const UNCOMPRESSING = "Uncompressing Kirvo...";
const char* const HALTED = "\n\n -- System halted";

struct UnpackTest : ::testing::Test {
  // Must stay declared ahead of payload: members are initialised in declaration order, and
  // with_size_word reads expected.size() while payload is being built.
  std::vector<uint8_t> expected = read_stream_file("payload.bin");
  std::vector<uint8_t> payload = with_size_word(read_stream_file("good.xz"));
  std::vector<uint8_t> output = std::vector<uint8_t>(expected.size() + (4 << 20));
  alignas(8) static inline uint8_t arena[0x10000];

  // Appends the unpacked size as four bytes, lowest first: a size of 0x00123456 adds 56 34 12 00
  // behind the stream.
  std::vector<uint8_t> with_size_word(std::vector<uint8_t> stream) const {
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<uint8_t>(expected.size() >> (8 * i)));
    return stream;
  }
  // The reset comes first because it puts the payload's bounds into pointer_table, where the
  // driver finds them. It also clears emitted, so a test that unpacks several times compares only
  // the texts of its latest run.
  void unpack() {
    wrapper_test::reset_globals(payload.data(), payload.size());
    unpack_kernel(address_of(output.data()), address_of(arena), address_of(arena) + sizeof arena,
                  0xFFFFFFFF);
  }
};

TEST_F(UnpackTest, UnpacksThePayloadAndReportsIt) {
  ASSERT_FALSE(ends_in_halt([&] { unpack(); }));
  EXPECT_EQ(emitted, (Texts{UNCOMPRESSING, " done, booting the kernel.\n"}));
  EXPECT_EQ(std::memcmp(output.data(), expected.data(), expected.size()), 0);
  EXPECT_EQ(output_base, address_of(output.data()));
  EXPECT_EQ(arena_start, address_of(arena));
  EXPECT_EQ(arena_end, address_of(arena) + sizeof arena);
  EXPECT_EQ(machine_number, 0xFFFFFFFFu);
  EXPECT_EQ(arena_live_count, 0u);
}

// Damages one byte at a time. Inverting byte 0 turns the XZ magic's 0xFD into 0x02, so the format
// is not recognised; a byte halfway in leaves the headers intact and is only caught while
// decoding.
TEST_F(UnpackTest, FailedDecodeHaltsWithTheDecodersMessage) {
  struct Case {
    const char* name;
    size_t offset;
    const char* message;
  } cases[] = {
      {"magic", 0, "Input is not in the XZ format (wrong magic bytes)"},
      {"data", payload.size() / 2, "XZ-compressed data is corrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    payload[c.offset] ^= 0xFF;
    EXPECT_TRUE(ends_in_halt([&] { unpack(); }));
    EXPECT_EQ(emitted, (Texts{UNCOMPRESSING, "\n\n", c.message, HALTED}));
    // A second XOR with 0xFF restores the byte, so the next case starts from a good payload with a
    // single fault.
    payload[c.offset] ^= 0xFF;
  }
}

// An error routine that returns: the driver halts by itself.
std::vector<std::string> reported;
void report_and_return(const char* message) { reported.emplace_back(message); }

// The decoder's message goes to the replaced routine and so shows up in reported, not in emitted.
// The texts emitted afterwards are the driver's own, which proves that it went on to halt after
// the routine returned.
TEST_F(UnpackTest, ReturningErrorRoutineStillHalts) {
  payload[0] ^= 0xFF;
  reported.clear();
  EXPECT_TRUE(ends_in_halt([&] {
    wrapper_test::reset_globals(payload.data(), payload.size());
    // Has to follow reset_globals, which fills this slot with halt_with_message and would undo the
    // replacement.
    pointer_table[PTR_HALT_WITH_MESSAGE] =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&report_and_return));
    unpack_kernel(address_of(output.data()), address_of(arena), address_of(arena) + sizeof arena, 0);
  }));
  EXPECT_EQ(reported, (Texts{"Input is not in the XZ format (wrong magic bytes)"}));
  EXPECT_EQ(emitted, (Texts{UNCOMPRESSING, "\n\n", "decompressor returned an error", HALTED}));
}

// Each report yields exactly four texts, and an empty message still counts as one of them. The
// name passed to report_buffer_overflow does not appear in the output.
TEST(HaltTest, EveryReportEmitsItsTextAndStops) {
  struct Case {
    const char* name;
    void (*run)();
    const char* message;
  } cases[] = {
      {"empty message", [] { halt_with_message(""); }, ""},
      {"message", [] { halt_with_message("boom"); }, "boom"},
      {"division", [] { report_division_by_zero(); }, "Attempting division by 0!"},
      {"overflow", [] { report_buffer_overflow("fdt_stringlist_get"); }, "detected buffer overflow"},
      {"stack", [] { report_stack_smash(); }, "stack-protector: Kernel stack is corrupted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrapper_test::reset_globals();
    EXPECT_TRUE(ends_in_halt(c.run));
    EXPECT_EQ(emitted, (Texts{"\n\n", c.message, HALTED}));
  }
}

}  // namespace
