// Command line from the load options: one table of load options and the
// line, size and message they give, plus the pool failure.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi_stub/cmdline.h"
#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

// Checks how UTF-16 load options become the UTF-8 command line: what ends it, how many bytes it
// takes and where it is cut when too long. A table pairs little-endian option bytes with the
// expected results, and one test runs each row through the fake firmware. Each pass clears the
// console first and frees the returned block last, because the checks expect one pool block and
// that row's message alone. Smaller tests cover the message's level, a failed allocation and
// adjust_load_options.
std::u16string units_of(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// The number is the length kept after the cut, without the NUL: a block of 501 bytes goes with a
// message of 500.
std::string too_long_message(int bytes) {
  return "EFI stub: ERROR: Command line is too long: truncated to " + std::to_string(bytes) + " bytes\r\n";
}

struct cmdline_case {
  const char* name;
  std::optional<std::vector<uint8_t>> raw;  // load options as bytes; nullopt: null pointer
  std::string line;                         // expected line (bytes before the NUL)
  int32_t size;                             // expected size out (block size)
  // 0 is a real value here: the message appears and says that nothing was kept.
  int truncated_to;                         // -1: no message
};

// Low byte first, so U+20AC becomes AC 20. No NUL is added; a row that needs one carries it in its
// units.
std::vector<uint8_t> bytes_of(const std::u16string& units) {
  std::vector<uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<uint8_t>(u));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return bytes;
}

// A negative size stands for line length plus NUL: "abc" gives 4. Rows whose counted size exceeds
// the written line must pass it.
cmdline_case row(const char* name, const std::u16string& units, const std::string& line, int32_t size = -1,
                 int truncated_to = -1) {
  return {name, bytes_of(units), line, size < 0 ? static_cast<int32_t>(line.size() + 1) : size, truncated_to};
}

std::vector<cmdline_case> cases() {
  std::vector<cmdline_case> c;
  c.push_back({"null options", std::nullopt, "", 1, -1});
  c.push_back({"size 0", std::vector<uint8_t>{}, "", 1, -1});
  c.push_back({"size 1", std::vector<uint8_t>{'a'}, "", 1, -1});
  c.push_back(row("three letters, no NUL", u"abc", "abc", 4));
  c.push_back({"odd last byte ignored", std::vector<uint8_t>{'a', 0, 'b', 0, 'c'}, "ab", 3, -1});
  // The length 7 is explicit because construction from the pointer alone would stop at the
  // embedded NUL.
  c.push_back(row("stops at NUL", std::u16string(u"abc\0def", 7), "abc"));
  c.push_back(row("CR stays, LF ends", u"ro quiet\r\nmore", "ro quiet\r"));
  c.push_back(row("LF first", u"\nabc", ""));
  c.push_back(row("quotes and spaces copied", u"a=\"b c\" \td", "a=\"b c\" \td"));
  c.push_back(row("two and three bytes", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"));
  // The expected literal is split because a hex escape takes every hex digit that follows, and b
  // is one.
  c.push_back(row("no-break space is a character", u"a\u00A0b", "a\xC2\xA0" "b"));
  c.push_back(row("surrogate pair", u"a\xD83D\xDE00" u"b", "a\xF0\x9F\x98\x80" "b"));
  c.push_back(row("high surrogate then letter", u"\xD800" u"A", "\xEF\xBF\xBD" "A"));
  c.push_back(row("lone low surrogate", u"\xDC00" u"A", "\xEF\xBF\xBD" "A"));
  c.push_back(row("high surrogate last unit dropped", u"ab\xD800", "ab", 3));
  // Counted (3 bytes) but not written: only 3 bytes of room remain.
  c.push_back(row("high surrogate before NUL", std::u16string(u"ab\xD800\0x", 5), "ab", 6));
  c.push_back(row("high surrogate before LF", u"ab\xD800\nx", "ab", 6));

  std::string a1023(1023, 'a');
  c.push_back(row("exactly 1023 bytes", units_of(a1023), a1023, 1024));
  std::string two_words = std::string(500, 'a') + " " + std::string(522, 'b');  // 1023
  c.push_back(row("1023 bytes with a space", units_of(two_words), two_words, 1024));
  // 500 + 1 + 522 + 1 is 1024, one more than fits beside the NUL, so the line falls back to the
  // space at offset 500.
  c.push_back(row("1024 bytes: cut at the space", units_of(two_words + "c"), std::string(500, 'a'), 501, 500));
  c.push_back(row("1023 bytes through a three-byte character", units_of(std::string(1020, 'a')) + u"\u20AC",
                  std::string(1020, 'a') + "\xE2\x82\xAC", 1024));
  // 10 + 1 + 1011 is 1022, and the three-byte character would make it 1025. The tab counts as
  // white space, so the cut is there.
  c.push_back(row("limit crossed inside a character",
                  units_of(std::string(10, 'a') + "\t" + std::string(1011, 'b')) + u"\u20AC", std::string(10, 'a'), 11,
                  10));
  c.push_back(row("1500 bytes without white space", units_of(std::string(1500, 'x')), "", 1, 0));
  c.push_back(row("cut at the last of several spaces",
                  units_of("ab cd " + std::string(400, 'e') + " " + std::string(700, 'f')), "ab cd " + std::string(400, 'e'),
                  407, 406));
  // The space at offset 606 is nearer the limit but lies inside quotes, so the cut goes back to
  // the one after "ro".
  c.push_back(row("quoted value crossing the limit",
                  units_of("ro x=\"" + std::string(600, 'q') + " " + std::string(600, 'q') + "\""), "ro", 3, 2));
  c.push_back(row("unbalanced quote", units_of("a b \"c " + std::string(1100, 'd') + " e"), "a b", 4, 3));
  c.push_back(row("no-break space is no cut point",
                  units_of(std::string(5, 'a') + " " + std::string(500, 'b')) + u"\u00A0" + units_of(std::string(600, 'c')),
                  std::string(5, 'a'), 6, 5));
  c.push_back(row("a LF after 1023 bytes ends it in time", units_of(a1023 + "\n" + std::string(100, 'z')), a1023, 1024));
  return c;
}

using CommandLineTest = stub_test;

// Every case also with the options at an odd address, where they are read
// a byte at a time.
TEST_F(CommandLineTest, CasesTable) {
  for (const cmdline_case& c : cases()) for (size_t shift : {0, 1}) {
    SCOPED_TRACE(std::string(c.name) + (shift ? ", at an odd address" : ""));
    fw.clear_output();
    std::vector<uint8_t> odd;
    if (c.raw && shift) {
      odd.assign(c.raw->size() + 1, 0);
      if (!c.raw->empty()) std::memcpy(odd.data() + 1, c.raw->data(), c.raw->size());
      fw.loaded_image().LoadOptions = odd.data() + 1;
      fw.loaded_image().LoadOptionsSize = static_cast<uint32_t>(c.raw->size());
    } else if (c.raw) {
      fw.set_load_options_bytes(*c.raw);
    } else {
      fw.loaded_image().LoadOptions = nullptr;
      fw.loaded_image().LoadOptionsSize = 10;
    }
    int32_t size = -7;
    char* line = load_options_to_command_line(&fw.loaded_image(), &size);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(size, c.size);
    std::vector<fake_pool_block> blocks = fw.pool_blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, line);
    EXPECT_EQ(blocks[0].size, static_cast<uint32_t>(c.size));
    EXPECT_EQ(blocks[0].type, EfiLoaderData);
    ASSERT_LT(strnlen(line, c.size), static_cast<size_t>(c.size)) << "no NUL inside the block";
    EXPECT_EQ(std::string(line), c.line);
    EXPECT_EQ(fw.output_ascii(), c.truncated_to < 0 ? "" : too_long_message(c.truncated_to));
    fw.boot_services()->FreePool(line);
  }
}

// Messages before the options are parsed are judged against the default
// level, and this one is an error: always shown.
TEST_F(CommandLineTest, TooLongMessageIsLevelThree) {
  log_level = 4;
  fw.set_load_options(units_of(std::string(1100, 'x')));
  int32_t size;
  char* line = load_options_to_command_line(&fw.loaded_image(), &size);
  EXPECT_EQ(fw.output_ascii(), too_long_message(0));
  fw.boot_services()->FreePool(line);
}

// When the allocation fails, the size keeps its old value, here -7, and nothing is printed, so a
// caller has to test the pointer before using the size.
TEST_F(CommandLineTest, PoolFailureReturnsNull) {
  fw.set_load_options(u"quiet");
  fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  int32_t size = -7;
  EXPECT_EQ(load_options_to_command_line(&fw.loaded_image(), &size), nullptr);
  EXPECT_EQ(size, -7);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.output_ascii(), "");
}

TEST_F(CommandLineTest, AdjustLoadOptionsChangesNothing) {
  const efi_char16 text[] = u"dtb=a";
  const efi_char16* options = text;
  // Ten bytes are the five characters without their NUL.
  uint32_t size = 10;
  adjust_load_options(&options, &size);
  EXPECT_EQ(options, text);
  EXPECT_EQ(size, 10u);
}

}  // namespace
