#include "lib/char_class.h"

namespace {

struct class_table {
  uint8_t bytes[256];
};

constexpr void mark(class_table& t, unsigned first, unsigned last, uint8_t classes) {
  for (unsigned c = first; c <= last; ++c) t.bytes[c] = classes;
}

// Built at compile time, so the table is plain read-only data: no code runs
// to fill it.
constexpr class_table build_table() {
  constexpr uint8_t upper_hex = CHAR_CLASS_UPPER | CHAR_CLASS_HEX_LETTER;
  constexpr uint8_t lower_hex = CHAR_CLASS_LOWER | CHAR_CLASS_HEX_LETTER;
  constexpr uint8_t hard_space = CHAR_CLASS_SPACE | CHAR_CLASS_HARD_SPACE;
  class_table t{};
  mark(t, 0x00, 0x1F, CHAR_CLASS_CONTROL);
  mark(t, 0x09, 0x0D, CHAR_CLASS_CONTROL | CHAR_CLASS_SPACE);
  mark(t, 0x20, 0x20, hard_space);
  mark(t, 0x21, 0x2F, CHAR_CLASS_PUNCT);
  mark(t, '0', '9', CHAR_CLASS_DIGIT);
  mark(t, 0x3A, 0x40, CHAR_CLASS_PUNCT);
  mark(t, 'A', 'F', upper_hex);
  mark(t, 'G', 'Z', CHAR_CLASS_UPPER);
  mark(t, 0x5B, 0x60, CHAR_CLASS_PUNCT);
  mark(t, 'a', 'f', lower_hex);
  mark(t, 'g', 'z', CHAR_CLASS_LOWER);
  mark(t, 0x7B, 0x7E, CHAR_CLASS_PUNCT);
  mark(t, 0x7F, 0x7F, CHAR_CLASS_CONTROL);
  // 0x80-0x9F stay 0. Then the Latin-1 half: no-break space, signs, and the
  // accented letters with the multiplication and division signs among them.
  mark(t, 0xA0, 0xA0, hard_space);
  mark(t, 0xA1, 0xBF, CHAR_CLASS_PUNCT);
  mark(t, 0xC0, 0xDE, CHAR_CLASS_UPPER);
  mark(t, 0xD7, 0xD7, CHAR_CLASS_PUNCT);
  mark(t, 0xDF, 0xFF, CHAR_CLASS_LOWER);
  mark(t, 0xF7, 0xF7, CHAR_CLASS_PUNCT);
  return t;
}

constexpr class_table table = build_table();

}  // namespace

// Copied element by element from the table above: constinit keeps it
// constant-initialised read-only data.
extern "C" constinit const uint8_t char_class_table[256] = {
#define ROW(n) table.bytes[n + 0], table.bytes[n + 1], table.bytes[n + 2], table.bytes[n + 3], \
               table.bytes[n + 4], table.bytes[n + 5], table.bytes[n + 6], table.bytes[n + 7]
#define ROWS(n) ROW(n), ROW(n + 8), ROW(n + 16), ROW(n + 24)
    ROWS(0x00), ROWS(0x20), ROWS(0x40), ROWS(0x60),
    ROWS(0x80), ROWS(0xA0), ROWS(0xC0), ROWS(0xE0),
#undef ROWS
#undef ROW
};
