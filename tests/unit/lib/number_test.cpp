#include "lib/number.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct number_case {
  const char* text;
  unsigned base;
  uint64_t value;
  size_t end;  // bytes read
};

const number_case unsigned_cases[] = {
    {"123", 0, 123, 3},
    {"0x1F", 0, 0x1F, 4},
    {"0X1f,", 0, 0x1F, 4},
    {"0xg", 0, 0, 1},          // "0x" without a hex digit: octal 0, stop at x
    {"0x", 0, 0, 1},
    {"017", 0, 017, 3},
    {"018", 0, 1, 2},          // 8 is no octal digit
    {"0", 0, 0, 1},
    {"", 0, 0, 0},
    {"abc", 0, 0, 0},          // no digit at all
    {" 12", 0, 0, 0},          // no leading white space
    {"+5", 0, 0, 0},           // no sign
    {"-5", 0, 0, 0},
    {"ff", 16, 0xFF, 2},
    {"0xff", 16, 0xFF, 4},
    {"0XFF", 16, 0xFF, 4},
    {"0xz", 16, 0, 1},         // same condition on the prefix as base 0
    {"777", 8, 0777, 3},
    {"0x10", 8, 0, 1},
    {"0x10", 10, 0, 1},
    {"12a", 10, 12, 2},
    {"4k", 0, 4, 1},
    {"zZ", 36, 35 * 36 + 35, 2},
    {"18446744073709551615", 10, UINT64_MAX, 20},
    {"18446744073709551616", 10, 0, 20},  // no overflow check: wraps
    {"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, 18},
    {"0x123456789abcdef0", 0, 0x123456789ABCDEF0, 18},
};

TEST(number, parse_unsigned_number_cases) {
  for (const number_case& c : unsigned_cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end, c.text + c.end) << c.text << " base " << c.base;
    // Without an end pointer the value is the same.
    EXPECT_EQ(parse_unsigned_number(c.text, nullptr, c.base), c.value) << c.text;
  }
}

struct signed_case {
  const char* text;
  int32_t value;
  size_t end;
};

const signed_case signed_cases[] = {
    {"42", 42, 2},
    {"-5", -5, 2},
    {"-0x10", -16, 5},
    {"-010", -8, 4},
    {"4294967295", -1, 10},        // low 32 bits
    {"0x1FFFFFFFF", -1, 11},
    {"-2147483648", INT32_MIN, 11},
    {"-4294967297", -1, 11},       // low 32 bits of 2^32 + 1, negated
    {"-", 0, 1},                   // stop position is the unsigned reader's
    {"--5", 0, 1},
    {"x", 0, 0},
};

TEST(number, parse_signed_number_cases) {
  for (const signed_case& c : signed_cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_signed_number(c.text, &end, 0), c.value) << c.text;
    EXPECT_EQ(end, c.text + c.end) << c.text;
  }
  EXPECT_EQ(parse_signed_number("-12", nullptr, 10), -12);
}

TEST(number, skip_whitespace) {
  const char spaces[] = " \t\n\v\f\r\xA0x y";
  EXPECT_EQ(skip_whitespace(spaces), spaces + 7);
  const char empty[] = "";
  EXPECT_EQ(skip_whitespace(empty), empty);
  const char none[] = "x ";
  EXPECT_EQ(skip_whitespace(none), none);
  const char next_line[] = "\x85x";  // no class: not white space
  EXPECT_EQ(skip_whitespace(next_line), next_line);
}

}  // namespace
