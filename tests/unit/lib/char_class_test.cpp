/*
 * Checks the byte class table in two passes: first against hand-written class sets at the run
 * boundaries, then against range rules applied to the 256 byte values. The first pass compares the
 * complete set of bits, so an extra class fails as surely as a missing one. The closing checks go
 * through char_has_class, the lookup that takes a character.
 */
#include "lib/char_class.h"

#include <gtest/gtest.h>

namespace {

constexpr uint8_t U = CHAR_CLASS_UPPER, L = CHAR_CLASS_LOWER, D = CHAR_CLASS_DIGIT,
                  C = CHAR_CLASS_CONTROL, P = CHAR_CLASS_PUNCT, S = CHAR_CLASS_SPACE,
                  X = CHAR_CLASS_HEX_LETTER, H = CHAR_CLASS_HARD_SPACE;

struct class_case {
  // Kept as unsigned rather than a character type so that the failure message prints it as a hex
  // number.
  unsigned byte;
  uint8_t classes;
};

// The ends of every run of one class.
const class_case spot_cases[] = {
    {0x00, C},     {0x08, C},     {0x09, C | S}, {0x0D, C | S}, {0x0E, C},     {0x1F, C},
    {0x20, S | H}, {0x21, P},     {0x2F, P},     {'0', D},      {'9', D},      {0x3A, P},
    {0x40, P},     {'A', U | X},  {'F', U | X},  {'G', U},      {'Z', U},      {0x5B, P},
    {0x60, P},     {'a', L | X},  {'f', L | X},  {'g', L},      {'z', L},      {0x7B, P},
    {0x7E, P},     {0x7F, C},     {0x80, 0},     {0x85, 0},     {0x9F, 0},     {0xA0, S | H},
    {0xA1, P},     {0xBF, P},     {0xC0, U},     {0xD6, U},     {0xD7, P},     {0xD8, U},
    {0xDE, U},     {0xDF, L},     {0xF6, L},     {0xF7, P},     {0xF8, L},     {0xFF, L},
};

TEST(char_class, spot_checks_by_class) {
  for (const class_case& c : spot_cases) {
    EXPECT_EQ(char_class_table[c.byte], c.classes) << "byte 0x" << std::hex << c.byte;
  }
}

// Whole-table rules: the sets that the parsers rely on are exact, and every
// byte outside 0x80-0x9F has some class.
TEST(char_class, exact_sets) {
  for (unsigned b = 0; b < 256; ++b) {
    const uint8_t k = char_class_table[b];
    const bool space = (b >= 0x09 && b <= 0x0D) || b == 0x20 || b == 0xA0;
    const bool hex_letter = (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F');
    // Comparing two truth values catches both a missing bit and a stray one.
    EXPECT_EQ((k & S) != 0, space) << std::hex << b;
    EXPECT_EQ((k & H) != 0, b == 0x20 || b == 0xA0) << std::hex << b;
    EXPECT_EQ((k & D) != 0, b >= '0' && b <= '9') << std::hex << b;
    EXPECT_EQ((k & X) != 0, hex_letter) << std::hex << b;
    // Fails only if both case bits are set; a byte with neither, such as '0', passes.
    EXPECT_NE(k & (U | L), U | L) << std::hex << b;
    EXPECT_EQ(k == 0, b >= 0x80 && b <= 0x9F) << std::hex << b;
  }
  EXPECT_TRUE(char_has_class('\t', CHAR_CLASS_SPACE));
  EXPECT_FALSE(char_has_class('\x85', CHAR_CLASS_SPACE));
  // Where plain char is signed, '\xA0' is -96, so this also covers its conversion to table index
  // 0xA0.
  EXPECT_TRUE(char_has_class('\xA0', CHAR_CLASS_SPACE));
}

}  // namespace
