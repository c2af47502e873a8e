// Small text helpers shared by the formatter, the console, the command
// line and the option readers.
#ifndef KIRVO_EFI_STUB_TEXT_HELPERS_H
#define KIRVO_EFI_STUB_TEXT_HELPERS_H

#include <cstdint>

#include "lib/byte_order.h"
#include "lib/string_routines.h"

// UTF-16 surrogates. The arguments are 32 bits wide so that a code point
// that is no unit at all is never taken for one.
constexpr bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
constexpr bool is_surrogate(uint32_t value) { return value >= 0xD800 && value <= 0xDFFF; }

constexpr uint32_t code_point_of_pair(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}
// The pair for a code point from 0x10000 to 0x10FFFF.
constexpr char16_t high_surrogate_of(uint32_t code) {
  return static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
}
constexpr char16_t low_surrogate_of(uint32_t code) {
  return static_cast<char16_t>(0xDC00 + (code & 0x3FF));
}

// Unit `index` of UTF-16 text that may lie at any address (load options
// come from outside): read a byte at a time.
inline char16_t unit_at(const void* units, uint32_t index) {
  return char16_t(read_le16(static_cast<const uint8_t*>(units) + 2 * index));
}

// 1 when text begins with the whole of prefix, else 0.
inline int has_prefix(const char* text, const char* prefix) {
  return LIB_NAME(strncmp)(text, prefix, LIB_NAME(strlen)(prefix)) == 0 ? 1 : 0;
}

#endif
