// The glue over the XZ decoder: CRC-32 table, arena use and the outcome of
// a decode with the one message handed to the error routine.
#include <gtest/gtest.h>

#include <cstring>

#include "wrapper/unpack.h"
#include "wrapper_fixture.h"
#include "xz.h"

namespace {

using wrapper_test::address_of;
using wrapper_test::read_stream_file;

// Error routine that records its calls, and the arena's state at the time.
std::vector<std::string> errors;
uint32_t live_blocks_at_error;
void record_error(const char* message) {
  errors.emplace_back(message);
  live_blocks_at_error = arena_live_count;
}

struct DecoderTest : ::testing::Test {
  std::vector<uint8_t> expected = read_stream_file("payload.bin");
  std::vector<uint8_t> stream = read_stream_file("good.xz");
  // Room past the expected size catches a decode that runs on.
  std::vector<uint8_t> output = std::vector<uint8_t>(expected.size() + (4 << 20));
  alignas(8) static inline uint8_t arena[0x10000];

  void SetUp() override {
    wrapper_test::reset_globals();
    use_arena(sizeof arena);
    errors.clear();
    live_blocks_at_error = ~0u;
  }
  static void use_arena(uint32_t size) {
    arena_start = address_of(arena);
    arena_end = address_of(arena) + size;
    arena_next = 0;
  }
  int32_t decode(const std::vector<uint8_t>& input) {
    return xz_decode_buffer(input.data(), input.size(), output.data(), record_error);
  }
  bool output_matches() const {
    return std::memcmp(output.data(), expected.data(), expected.size()) == 0;
  }
};

// Offset of a byte inside the first LZMA chunk's compressed data and of
// that chunk's control byte, walking the LZMA2 chunks of the one block.
struct ChunkSpot {
  size_t control = 0;
  size_t data = 0;
};
ChunkSpot first_lzma_chunk(const std::vector<uint8_t>& s) {
  size_t pos = 12 + (s[12] + 1) * 4;  // stream header, then block header
  while (pos < s.size() && s[pos] != 0) {
    uint8_t control = s[pos];
    if (control < 0x80) {  // uncompressed chunk
      pos += 3 + ((s[pos + 1] << 8) | s[pos + 2]) + 1;
      continue;
    }
    size_t header = (control >= 0xC0) ? 6 : 5;  // with a properties byte
    size_t packed = ((s[pos + 3] << 8) | s[pos + 4]) + 1;
    return {pos, pos + header + packed / 2};
  }
  return {};
}

// Offset of the block's CRC32 of the unpacked data: directly before the
// index, whose size the footer gives.
size_t block_check_offset(const std::vector<uint8_t>& s) {
  size_t footer = s.size() - 12;
  uint32_t backward = s[footer + 4] | (s[footer + 5] << 8) | (s[footer + 6] << 16) |
                      (uint32_t(s[footer + 7]) << 24);
  return footer - (backward + 1) * 4 - 4;
}

TEST(Crc32Test, TableAndChecksumAreTheStandardOnes) {
  wrapper_test::reset_globals();
  xz_crc32_init();
  EXPECT_EQ(crc32_table[0], 0u);
  EXPECT_EQ(crc32_table[1], 0x77073096u);
  EXPECT_EQ(crc32_table[128], 0xEDB88320u);
  EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
  const char* check = "123456789";
  EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t*>(check), 9, 0), 0xCBF43926u);
  // Continued in two pieces, as the decoder calls it.
  uint32_t part = xz_crc32(reinterpret_cast<const uint8_t*>(check), 4, 0);
  EXPECT_EQ(xz_crc32(reinterpret_cast<const uint8_t*>(check) + 4, 5, part), 0xCBF43926u);
}

// Bit at a time, with no table: what the word loop must agree with.
uint32_t reference_crc32(const uint8_t* buf, size_t size, uint32_t crc) {
  crc = ~crc;
  while (size-- != 0) {
    crc ^= *buf++;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// The routine reads words from the first word boundary on: every start
// within two words, every length short of a round up to three rounds and a
// tail, and bytes around the range that would change the sum if read.
TEST(Crc32Test, WordLoopAgreesAtEveryStartAndLength) {
  wrapper_test::reset_globals();
  xz_crc32_init();
  alignas(8) uint8_t data[64];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start) {
    for (size_t length = 0; length <= 31; ++length) {
      SCOPED_TRACE(testing::Message() << "start " << start << ", length " << length);
      EXPECT_EQ(xz_crc32(data + start, length, 0x5EED1234u),
                reference_crc32(data + start, length, 0x5EED1234u));
    }
  }
  // Continued across a split inside a word, as the decoder may call it.
  uint32_t part = xz_crc32(data + 1, 6, 0);
  EXPECT_EQ(xz_crc32(data + 7, 50, part), reference_crc32(data + 1, 56, 0));
}

TEST_F(DecoderTest, GoodStreamDecodesAndLeavesTheArenaEmpty) {
  // The table is rebuilt at each decode, whatever it held.
  std::memset(crc32_table, 0x5A, sizeof crc32_table);
  ASSERT_EQ(decode(stream), 0);
  EXPECT_TRUE(output_matches());
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(arena_live_count, 0u);
  EXPECT_EQ(arena_next, arena_start);
}

TEST_F(DecoderTest, BytesBehindTheStreamAreNotExamined) {
  for (uint32_t trailer : {static_cast<uint32_t>(expected.size()), 0xFFFFFFFFu, 0u}) {
    std::vector<uint8_t> input = stream;
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(trailer >> (8 * i)));
    wrapper_test::reset_globals();
    use_arena(sizeof arena);
    EXPECT_EQ(decode(input), 0) << std::hex << trailer;
    EXPECT_TRUE(output_matches());
  }
}

TEST_F(DecoderTest, FaultyInputGivesOneMessage) {
  const char* corrupt = "XZ-compressed data is corrupt";
  const char* unsupported =
      "Input was encoded with settings that are not supported by this XZ decoder";
  ChunkSpot chunk = first_lzma_chunk(stream);
  ASSERT_NE(chunk.data, 0u) << "test stream without an LZMA chunk";
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
    const char* message;
  };
  auto flipped = [&](size_t at) {
    std::vector<uint8_t> s = stream;
    s[at] ^= 0x55;
    return s;
  };
  const Case cases[] = {
      {"wrong magic", flipped(0), "Input is not in the XZ format (wrong magic bytes)"},
      {"not XZ at all", std::vector<uint8_t>(64, 0x00), "Input is not in the XZ format (wrong magic bytes)"},
      {"stream flags CRC", flipped(8), corrupt},
      {"block header byte", flipped(14), corrupt},
      {"damaged LZMA chunk data", flipped(chunk.data), corrupt},
      {"invalid chunk control byte", [&] { auto s = stream; s[chunk.control] = 0x7F; return s; }(), corrupt},
      {"bad CRC32 of the unpacked data", flipped(block_check_offset(stream)), corrupt},
      {"truncated stream", std::vector<uint8_t>(stream.begin(), stream.end() - 100), corrupt},
      {"stream header only", std::vector<uint8_t>(stream.begin(), stream.begin() + 12), corrupt},
      {"CRC64 check", read_stream_file("crc64.xz"), unsupported},
      {"SHA-256 check", read_stream_file("sha256.xz"), unsupported},
      {"x86 branch converter", read_stream_file("x86.xz"), unsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrapper_test::reset_globals();
    use_arena(sizeof arena);
    errors.clear();
    EXPECT_EQ(decode(c.input), -1);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.message);
    EXPECT_EQ(live_blocks_at_error, 0u) << "blocks released before the report";
  }
}

// The arena the decoder needs, found by trying: every smaller arena gives
// the out-of-memory message (at whichever of its blocks it fails) and
// leaves the arena empty.
TEST_F(DecoderTest, TooSmallArenaRunsOutOfMemory) {
  uint32_t low = 0, high = sizeof arena;  // low fails, high succeeds
  use_arena(low);
  ASSERT_EQ(decode(stream), -1);
  use_arena(high);
  ASSERT_EQ(decode(stream), 0);
  while (high - low > 1) {
    uint32_t mid = (low + high) / 2;
    use_arena(mid);
    errors.clear();
    (decode(stream) == 0 ? high : low) = mid;
  }
  // Three blocks, each refused when it would end at the arena's end.
  EXPECT_EQ(high, 29720u + 1) << "decoder blocks of another configuration";

  for (uint32_t size : {0u, 100u, high / 2, high - 1}) {
    use_arena(size);
    errors.clear();
    EXPECT_EQ(decode(stream), -1) << size;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "XZ decompressor ran out of memory");
    EXPECT_EQ(arena_live_count, 0u) << size;
    EXPECT_EQ(live_blocks_at_error, 0u);
  }
}

TEST(DecoderMessageTest, EveryOutcomeHasItsMessage) {
  const char* bug = "Bug in the XZ decompressor";
  const char* corrupt = "XZ-compressed data is corrupt";
  const struct {
    int outcome;
    const char* message;
  } cases[] = {
      {XZ_OK, bug},
      {XZ_UNSUPPORTED_CHECK, bug},
      {XZ_MEM_ERROR, "XZ decompressor ran out of memory"},
      {XZ_MEMLIMIT_ERROR, bug},
      {XZ_FORMAT_ERROR, "Input is not in the XZ format (wrong magic bytes)"},
      {XZ_OPTIONS_ERROR, "Input was encoded with settings that are not supported by this XZ decoder"},
      {XZ_DATA_ERROR, corrupt},
      {XZ_BUF_ERROR, corrupt},
      {9, bug},
      {-1, bug},
  };
  for (const auto& c : cases)
    EXPECT_STREQ(decoder_outcome_message(c.outcome), c.message) << c.outcome;
}

}  // namespace
