/*
 * Turns text into integers without allocating and without an error result. The signed reader takes
 * off a minus and hands the rest to the unsigned one, which stops at the first byte whose digit
 * value reaches the base.
 */
#include "lib/number.h"

#include "lib/char_class.h"

namespace {

// Value of a digit or letter, or 36 for any other byte (no digit of any base).
unsigned digit_value(char c) {
  const auto u = static_cast<uint8_t>(c);
  if (u >= '0' && u <= '9') return u - '0';
  if (u >= 'a' && u <= 'z') return u - 'a' + 10;
  if (u >= 'A' && u <= 'Z') return u - 'A' + 10;
  return 36;
}

bool hex_prefix_at(const char* p) {
  // The third byte is read only after the first two matched, so a text that ends after 0x is not
  // overrun. In base 0, "0xg" reads as octal 0 and stops at the x.
  return p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16;
}

}  // namespace

extern "C" uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base) {
  const char* p = text;
  if (base == 0) {
    if (hex_prefix_at(p)) {
      base = 16;
      p += 2;
    } else {
      base = p[0] == '0' ? 8 : 10;
    }
  } else if (base == 16 && hex_prefix_at(p)) {
    p += 2;
  }
  uint64_t value = 0;
  for (unsigned d; (d = digit_value(*p)) < base; ++p) value = value * base + d;
  if (end != nullptr) *end = p;
  return value;
}

extern "C" int32_t parse_signed_number(const char* text, const char** end, unsigned base) {
  if (*text == '-') {
    const auto magnitude = static_cast<uint32_t>(parse_unsigned_number(text + 1, end, base));
    // Negated as unsigned: 2147483648 after the minus gives the most negative value with no signed
    // overflow.
    return static_cast<int32_t>(0u - magnitude);
  }
  return static_cast<int32_t>(parse_unsigned_number(text, end, base));
}

extern "C" const char* skip_whitespace(const char* text) {
  while (char_has_class(*text, CHAR_CLASS_SPACE)) ++text;
  return text;
}
