/* Character classes of the ISO 8859-1 bytes: one class byte per byte value,
 * a set of the bits below. */
#ifndef KIRVO_CHAR_CLASS_H
#define KIRVO_CHAR_CLASS_H

#include <stdint.h>

#define CHAR_CLASS_UPPER      0x01
#define CHAR_CLASS_LOWER      0x02
#define CHAR_CLASS_DIGIT      0x04
#define CHAR_CLASS_CONTROL    0x08
#define CHAR_CLASS_PUNCT      0x10
#define CHAR_CLASS_SPACE      0x20 /* 0x09-0x0D, 0x20, 0xA0 */
#define CHAR_CLASS_HEX_LETTER 0x40 /* a-f and A-F, beside their case bit */
#define CHAR_CLASS_HARD_SPACE 0x80 /* 0x20 and 0xA0 */

#ifdef __cplusplus
extern "C" {
#endif

/* 0x80-0x9F have no class (0). */
extern const uint8_t char_class_table[256];

#ifdef __cplusplus
}

inline bool char_has_class(char c, uint8_t classes) {
  return (char_class_table[static_cast<uint8_t>(c)] & classes) != 0;
}
#endif

#endif
