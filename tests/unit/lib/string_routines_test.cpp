#include "lib/string_routines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t GUARD = 0xEE;

// Source bytes that differ at every position, so a copy from the wrong
// place shows.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 3));
  return v;
}

TEST(string_routines, lengths) {
  alignas(8) char buffer[16] = "xabcdef";
  EXPECT_EQ(kirvo_strlen(""), 0u);
  EXPECT_EQ(kirvo_strlen(buffer + 1), 6u);  // unaligned start
  EXPECT_EQ(kirvo_strnlen(buffer + 1, 3), 3u);
  EXPECT_EQ(kirvo_strnlen(buffer + 1, 6), 6u);
  EXPECT_EQ(kirvo_strnlen(buffer + 1, 100), 6u);
  EXPECT_EQ(kirvo_strnlen(buffer + 1, 0), 0u);
  // The limit is respected: no NUL within it is needed.
  const char no_nul[3] = {'a', 'b', 'c'};
  EXPECT_EQ(kirvo_strnlen(no_nul, sizeof no_nul), 3u);
}

// Every alignment of destination and source and every length up to a few
// words: exactly the bytes asked for change.
TEST(string_routines, memset_and_memcpy_at_any_alignment) {
  for (size_t dst_off = 0; dst_off < 8; ++dst_off) {
    for (size_t src_off = 0; src_off < 8; ++src_off) {
      for (size_t n = 0; n <= 33; ++n) {
        const std::vector<uint8_t> src = pattern(n + 8, static_cast<uint8_t>(n));
        alignas(8) uint8_t dst[64];
        std::memset(dst, GUARD, sizeof dst);
        EXPECT_EQ(kirvo_memcpy(dst + dst_off, src.data() + src_off, n), dst + dst_off);
        for (size_t i = 0; i < sizeof dst; ++i) {
          const bool inside = i >= dst_off && i < dst_off + n;
          ASSERT_EQ(dst[i], inside ? src[src_off + i - dst_off] : GUARD)
              << "memcpy dst+" << dst_off << " src+" << src_off << " n=" << n << " byte " << i;
        }
      }
    }
    for (size_t n = 0; n <= 33; ++n) {
      alignas(8) uint8_t dst[64];
      std::memset(dst, GUARD, sizeof dst);
      // Only the low byte of the value is stored.
      EXPECT_EQ(kirvo_memset(dst + dst_off, 0x1AB, n), dst + dst_off);
      for (size_t i = 0; i < sizeof dst; ++i) {
        const bool inside = i >= dst_off && i < dst_off + n;
        ASSERT_EQ(dst[i], inside ? 0xAB : GUARD) << "memset +" << dst_off << " n=" << n;
      }
    }
  }
}

// Overlap both ways, by every distance up to past the length.
TEST(string_routines, memmove_overlapping_both_ways) {
  for (size_t n = 0; n <= 20; ++n) {
    for (size_t from = 0; from <= 24; ++from) {
      for (size_t to = 0; to <= 24; ++to) {
        std::vector<uint8_t> buffer = pattern(48, 3);
        std::vector<uint8_t> expected = buffer;
        const std::vector<uint8_t> moved(buffer.begin() + from, buffer.begin() + from + n);
        std::copy(moved.begin(), moved.end(), expected.begin() + to);
        EXPECT_EQ(kirvo_memmove(buffer.data() + to, buffer.data() + from, n), buffer.data() + to);
        ASSERT_EQ(buffer, expected) << "from " << from << " to " << to << " n=" << n;
      }
    }
  }
}

struct compare_case {
  const char* a;
  const char* b;
  size_t n;     // bytes for memcmp and the limit for strncmp
  int diff;     // memcmp and strcmp: difference of the bytes as unsigned
  int sign;     // strncmp
};

const compare_case compare_cases[] = {
    {"abc", "abc", 4, 0, 0},
    {"abc", "abd", 3, 'c' - 'd', -1},
    {"abd", "abc", 3, 1, 1},
    {"\x80", "\x7F", 1, 1, 1},          // unsigned, not signed: 0x80 > 0x7F
    {"\xFF", "\x01", 1, 0xFE, 1},
    {"\x01", "\xFF", 1, -0xFE, -1},
    {"a\xE9", "a\x65", 2, 0xE9 - 0x65, 1},
};

TEST(string_routines, comparisons_take_bytes_unsigned) {
  for (const compare_case& c : compare_cases) {
    EXPECT_EQ(kirvo_memcmp(c.a, c.b, c.n), c.diff) << c.a << " vs " << c.b;
    EXPECT_EQ(kirvo_strcmp(c.a, c.b), c.diff) << c.a << " vs " << c.b;
    EXPECT_EQ(kirvo_strncmp(c.a, c.b, c.n), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(string_routines, comparison_limits_and_ends) {
  EXPECT_EQ(kirvo_memcmp("a", "b", 0), 0);
  EXPECT_EQ(kirvo_strncmp("a", "b", 0), 0);
  EXPECT_EQ(kirvo_strncmp("abX", "abY", 2), 0);  // difference past the limit
  // A shorter string is lower; strcmp gives the byte difference with NUL.
  EXPECT_EQ(kirvo_strcmp("ab", "abc"), -'c');
  EXPECT_EQ(kirvo_strcmp("abc", "ab"), 'c');
  EXPECT_EQ(kirvo_strcmp("", ""), 0);
  EXPECT_EQ(kirvo_strncmp("ab", "abc", 5), -1);
  // Both strings end within the limit: bytes after the NUL do not count.
  const char a[] = {'a', 'b', 0, 'X'};
  const char b[] = {'a', 'b', 0, 'Y'};
  EXPECT_EQ(kirvo_strncmp(a, b, sizeof a), 0);
  EXPECT_EQ(kirvo_strcmp(a, b), 0);
  // memcmp does not stop at NUL.
  EXPECT_LT(kirvo_memcmp(a, b, sizeof a), 0);
}

TEST(string_routines, memchr_finds_bytes_within_the_count) {
  const uint8_t area[] = {1, 0xFF, 3, 0, 5, 3};
  EXPECT_EQ(kirvo_memchr(area, 1, sizeof area), area);
  EXPECT_EQ(kirvo_memchr(area, 3, sizeof area), area + 2);
  EXPECT_EQ(kirvo_memchr(area, 0, sizeof area), area + 3);
  EXPECT_EQ(kirvo_memchr(area, 0x1FF, sizeof area), area + 1);  // value taken as a byte
  EXPECT_EQ(kirvo_memchr(area, 5, 4), nullptr);                  // beyond the count
  EXPECT_EQ(kirvo_memchr(area, 1, 0), nullptr);
}

struct search_case {
  const char* haystack;
  const char* needle;
  int at;  // offset of the match, -1 for none
};

const search_case search_cases[] = {
    {"hello", "", 0},          {"", "", 0},          {"", "a", -1},
    {"hello", "hello", 0},     {"hello", "lo", 3},   {"hello", "hellos", -1},
    {"aaab", "aab", 1},        {"abcabd", "abd", 3}, {"dtb=x dtb=y", "dtb=", 0},
    {"xdtb", "dtb=", -1},      {"abc", "c", 2},      {"abc", "d", -1},
};

TEST(string_routines, strstr_cases) {
  for (const search_case& c : search_cases) {
    const char* found = kirvo_strstr(c.haystack, c.needle);
    if (c.at < 0) {
      EXPECT_EQ(found, nullptr) << c.needle << " in " << c.haystack;
    } else {
      EXPECT_EQ(found, c.haystack + c.at) << c.needle << " in " << c.haystack;
    }
  }
}

TEST(string_routines, strchr_and_strrchr) {
  const char text[] = "a=b=c\xE9";
  EXPECT_EQ(kirvo_strchr(text, '='), text + 1);
  EXPECT_EQ(kirvo_strrchr(text, '='), text + 3);
  EXPECT_EQ(kirvo_strchr(text, 'a'), text);
  EXPECT_EQ(kirvo_strrchr(text, 'a'), text);
  EXPECT_EQ(kirvo_strchr(text, 'x'), nullptr);
  EXPECT_EQ(kirvo_strrchr(text, 'x'), nullptr);
  // The terminating NUL is part of the text.
  EXPECT_EQ(kirvo_strchr(text, 0), text + 6);
  EXPECT_EQ(kirvo_strrchr(text, 0), text + 6);
  const char empty[] = "";
  EXPECT_EQ(kirvo_strrchr(empty, 0), empty);
  // A byte above 0x7F given as its unsigned value.
  EXPECT_EQ(kirvo_strchr(text, 0xE9), text + 5);
  EXPECT_EQ(kirvo_strrchr(text, 0xE9), text + 5);
}

}  // namespace
