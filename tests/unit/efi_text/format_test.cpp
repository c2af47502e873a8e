// The formatter's cases as one table: each row calls text_format with its
// own arguments and states the bytes the buffer must hold and the result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "efi_stub/format.h"

namespace {

constexpr uint32_t WIDE = 64;     // "size" of rows that check text only
constexpr char CANARY = '\xAA';   // marks bytes the formatter must not touch
constexpr int32_t LENGTH_OF_EXPECTED = -1000;

struct format_case {
  const char* call;      // the source text of the call, for the message
  uint32_t size;         // buffer size handed over
  std::string expected;  // WIDE: the text before the NUL; else all `size` bytes
  int32_t result;
  std::function<int32_t(char*, uint32_t)> run;
};

#define B(text) std::string(text, sizeof(text) - 1)
#define ROW(size, expected, result, ...) \
  format_case{#__VA_ARGS__, size, expected, result, [](char* b, uint32_t n) { return text_format(b, n, __VA_ARGS__); }}
#define TEXT(expected, ...) ROW(WIDE, B(expected), LENGTH_OF_EXPECTED, __VA_ARGS__)

const uint16_t MIXED[] = {0x0048, 0x00E9, 0x20AC, 0xD83D, 0xDE00, 0};
const uint16_t HIGH_THEN_A[] = {0xD800, 0x0041, 0};
const uint16_t LOW_THEN_A[] = {0xDC00, 0x0041, 0};
const uint16_t A_HIGH_B[] = {0x0041, 0xD800, 0x0042, 0};
const uint16_t HIGH_ALONE[] = {0xD800, 0};
const uint16_t EURO_A[] = {0x20AC, 0x0041, 0};
const uint16_t EURO[] = {0x20AC, 0};
const char* const NULL_TEXT = nullptr;
const uint16_t* const NULL_UNITS = nullptr;

const format_case CASES[] = {
    // Integers: width, flags, signs.
    TEXT("42", "%d", 42),
    TEXT("   42", "%5d", 42),
    TEXT("42   ", "%-5d", 42),
    TEXT("-0042", "%05d", -42),
    TEXT("+0", "%+d", 0),
    TEXT(" 7", "% d", 7),
    TEXT("+7", "%+ d", 7),
    TEXT("+5    ", "%-+6d", 5),
    TEXT("+00005", "%0+6d", 5),
    TEXT(" 00005", "% 06d", 5),
    TEXT("+005", "%+.3d", 5),
    TEXT("5     ", "%-06d", 5),
    TEXT("  007", "%5.3d", 7),
    TEXT("-007 ", "%-5.3d", -7),
    TEXT("42", "%#d", 42),
    TEXT("17", "%+u", 17u),
    // Zero and precision 0.
    TEXT("0", "%x", 0),
    TEXT("0x0", "%#x", 0),
    TEXT("0X0", "%#X", 0),
    TEXT("0", "%#o", 0),
    TEXT("", "%.0x", 0),
    TEXT("", "%.0d", 0),
    TEXT("", "%#.0x", 0),
    TEXT("0", "%#.0o", 0),
    TEXT("    0", "%#5o", 0),
    // Alternate forms.
    TEXT("0xff", "%#x", 255),
    TEXT("      0xff", "%#10x", 255),
    TEXT("0x000000ff", "%#010x", 255),
    TEXT("0xff    ", "%#-8x", 255),
    TEXT("0XFF", "%#X", 255),
    TEXT("010", "%#o", 8),
    TEXT("00010", "%#.5o", 8),
    TEXT("00000010", "%#08o", 8),
    // Pointers.
    TEXT("00001234", "%p", reinterpret_cast<void*>(0x1234)),
    TEXT("0x00001234", "%#p", reinterpret_cast<void*>(0x1234)),
    TEXT("    00001234", "%12p", reinterpret_cast<void*>(0x1234)),
    TEXT("00000012", "%08p", reinterpret_cast<void*>(0x12)),
    TEXT("abcdef", "%.4p", reinterpret_cast<void*>(0xABCDEF)),
    TEXT("00001234", "%llp", reinterpret_cast<void*>(0x1234)),
    // 8-bit strings and characters.
    TEXT("(null)", "%s", NULL_TEXT),
    TEXT("", "%.5s", NULL_TEXT),
    TEXT("(null)", "%.6s", NULL_TEXT),
    TEXT("  (null)", "%8s", NULL_TEXT),
    TEXT("(null)", "%ls", NULL_UNITS),
    TEXT("", "%.2ls", NULL_UNITS),
    TEXT("  abc", "%5s", "abc"),
    TEXT("abc  ", "%-5s", "abc"),
    TEXT("ab", "%.2s", "abc"),
    TEXT("  abc", "%05s", "abc"),
    TEXT("\xC3\xA9", "%s", "\xC3\xA9"),
    TEXT("\xC3", "%.1s", "\xC3\xA9"),
    TEXT("B", "%c", 0x142),
    TEXT("D", "%.0c", 0x44),
    TEXT("  D", "%03c", 0x44),
    TEXT("D", "%hhc", 0x44),
    ROW(WIDE, B("\0"), 1, "%c", 0),
    // Modifiers.
    TEXT("-1", "%hhd", 0x1FF),
    TEXT("255", "%hhu", 0x1FF),
    TEXT("-128", "%hhi", 0x80),
    TEXT("-32768", "%hd", 0x18000),
    TEXT("32768", "%hu", 0x18000),
    TEXT("34", "%hhx", 0x1234),
    TEXT("377", "%hho", 0x1FF),
    TEXT("-1", "%ld", -1),
    TEXT("4294967295", "%lu", -1),
    TEXT("-2147483648", "%i", static_cast<int32_t>(0x80000000u)),
    TEXT("18446744073709551615", "%llu", UINT64_MAX),
    TEXT("-9223372036854775808", "%lld", INT64_MIN),
    TEXT("10000000000000000000", "%llu", 10000000000000000000ull),
    TEXT("1777777777777777777777", "%llo", UINT64_MAX),
    TEXT("123456789ABCDEF0", "%llX", 0x123456789ABCDEF0ull),
    TEXT("12345678901234567890", "%llu", 12345678901234567890ull),
    TEXT("4294967296", "%llu", 0x100000000ull),
    TEXT("281474976710656", "%llu", 0x1000000000000ull),
    TEXT("99990000", "%llu", 99990000ull),
    // A 64-bit argument after a 32-bit one sits in the next aligned pair.
    TEXT("7 18446744073709551615 9", "%d %llu %d", 7, UINT64_MAX, 9),
    // '*' width and precision.
    TEXT("3    ", "%*d", -5, 3),
    TEXT("   ab", "%*.*s", 5, 2, "abcdef"),
    TEXT("abcdef", "%.*s", -1, "abcdef"),
    TEXT("ab", "%.*s", 2, "abcdef"),
    TEXT("", "%.0hhu", 0),
    TEXT("24", "%.0hhu", 24),
    // What ends the output.
    ROW(WIDE, B("a"), 1, "a%5%b", 1),
    ROW(WIDE, B("a"), 1, "a%zub", 1),
    ROW(WIDE, B("ab"), 2, "ab%"),
    ROW(WIDE, B(""), 0, "%e", 1),
    ROW(WIDE, B("a%b"), 3, "a%%b"),
    ROW(WIDE, B("x"), 1, "x%-#08"),
    // UTF-16 text.
    TEXT("\x48\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "%ls", MIXED),
    TEXT("\x48\xC3\xA9", "%.5ls", MIXED),
    TEXT("\x48\xC3\xA9\xE2\x82\xAC", "%.9ls", MIXED),
    TEXT("\x48\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "%.10ls", MIXED),
    TEXT("\xEF\xBF\xBD\x41", "%ls", HIGH_THEN_A),
    TEXT("\xEF\xBF\xBD\x41", "%ls", LOW_THEN_A),
    TEXT("\x41", "%.4ls", A_HIGH_B),
    TEXT("", "%.3ls", HIGH_ALONE),
    TEXT("\xEF\xBF\xBD", "%.4ls", HIGH_ALONE),
    TEXT("\xC3\xA9", "%lc", 0x00E9),
    TEXT("", "%lc", 0),
    TEXT("\xEF\xBF\xBD", "%lc", 0xD800),
    TEXT("  \xE2\x82\xAC", "%5lc", 0x20AC),
    TEXT("\xE2\x82\xAC", "%.1lc", 0x20AC),
    TEXT("    \xE2\x82\xAC\x41", "%8ls", EURO_A),
    TEXT("\xE2\x82\xAC\x41    ", "%-8ls", EURO_A),
    // Short buffers: every byte of the buffer, CANARY where nothing may be stored.
    ROW(4, B("ab\0\0"), 6, "ab%lsd", EURO),
    ROW(5, B("ab\0\xAA\0"), 6, "ab%lsd", EURO),
    ROW(6, B("ab\xE2\x82\xAC\0"), 6, "ab%lsd", EURO),
    ROW(2, B("0\0"), 4, "%#x", 0x1F),
    ROW(3, B("0x\0"), 4, "%#x", 0x1F),
    ROW(4, B("abc\0"), 5, "abcde"),
    ROW(3, B("ab\0"), 9, "ab%s", "cdefghi"),
    ROW(0, B(""), 7, "hello %d", 5),
    ROW(1, B("\0"), 7, "hello %d", 5),
    // Widths and precisions near 2^31. A length that fits is exact, a longer
    // one reads as INT32_MAX (still "did not fit"), and the buffer holds the
    // text's start.
    ROW(16, B("               \0"), INT32_MAX, "%2147483647d", 5),
    ROW(16, B("-00000000000000\0"), INT32_MAX, "%02147483647d", -5),
    ROW(16, B("000000000000000\0"), INT32_MAX, "%.2147483647d", 7),
    ROW(16, B("+00000000000000\0"), INT32_MAX, "%+.2147483647d", 5),  // 2^31
    ROW(16, B("0x0000000000000\0"), INT32_MAX, "%#.2147483647x", 0x1F),  // 2^31 + 1
    ROW(16, B("               \0"), INT32_MAX, "%2147483646ls%c", EURO, 'x'),
    // A '*' width of -2^31 and digits that wrap to it: left-justified 2^31.
    ROW(16, B("5              \0"), INT32_MAX, "%*d", -2147483647 - 1, 5),
    ROW(16, B("ab             \0"), INT32_MAX, "%2147483648s", "ab"),
    TEXT("5", "%4294967295d", 5),  // wraps to -1
    // Past 4 GiB of output the position must not come round to the
    // buffer's start: the 'X' is byte 2^32.
    ROW(16, B("               \0"), INT32_MAX, "%2147483647d%2147483647dabX", 5, 5),
};

TEST(TextFormat, CasesTable) {
  for (const format_case& c : CASES) {
    SCOPED_TRACE(c.call);
    char buffer[WIDE + 16];
    std::memset(buffer, CANARY, sizeof buffer);
    int32_t result = c.run(buffer, c.size);
    std::string stored;
    if (c.size == WIDE) {
      int32_t expected_result = c.result == LENGTH_OF_EXPECTED ? static_cast<int32_t>(c.expected.size()) : c.result;
      EXPECT_EQ(result, expected_result);
      stored.assign(buffer, c.expected.size() + 1);
      EXPECT_EQ(stored, c.expected + std::string(1, '\0'));
    } else {
      EXPECT_EQ(result, c.result);
      stored.assign(buffer, c.size);
      EXPECT_EQ(stored, c.expected);
    }
    for (uint32_t i = c.size; i < sizeof buffer; i++) {
      if (c.size == WIDE && i < static_cast<uint32_t>(result) + 1) continue;
      ASSERT_EQ(buffer[i], CANARY) << "byte " << i << " written past the buffer";
    }
  }
}

TEST(TextFormat, SizeZeroAcceptsNullBuffer) {
  EXPECT_EQ(text_format(nullptr, 0, "%s%d", "abc", 12345), 8);
}

// The decimal path works without division: compare it with the host's
// printf over values that stress each 16-bit piece and the carries.
TEST(TextFormat, DecimalMatchesHostPrintf) {
  const uint64_t pieces[] = {0, 1, 9, 9999, 10000, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF,
                             0x100000000ull, 0xFFFF0000FFFFull, 0x0000FFFF0000FFFFull,
                             0xFFFFFFFFFFFFFFFFull, 0x8AC7230489E80000ull, 999999999999999999ull};
  uint64_t value = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; i++) {
    uint64_t v = i < 15 ? pieces[i] : (value = value * 6364136223846793005ull + 1442695040888963407ull) >> (i % 64);
    char ours[32], host[32];
    text_format(ours, sizeof ours, "%llu", v);
    std::snprintf(host, sizeof host, "%llu", static_cast<unsigned long long>(v));
    ASSERT_STREQ(ours, host) << "value " << v;
  }
}

}  // namespace
