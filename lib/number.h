/* Number readers for command-line style text. */
#ifndef KIRVO_NUMBER_H
#define KIRVO_NUMBER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reads an unsigned number at text: no sign, no leading white space, no
 * overflow check (the value wraps modulo 2^64). Base 0: hexadecimal after
 * "0x" or "0X" when a hexadecimal digit follows, octal after any other
 * leading 0, else decimal. Base 16 passes over the same prefix under the same
 * condition. Digits above 9 are letters of either case. Stops at the first
 * byte that is no digit of the base, and stores that position through end
 * when end is not null; with no digit at all that is text itself. */
uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base);

/* parse_unsigned_number after an optional "-": the low 32 bits, negated
 * after a "-". The stop position is the unsigned reader's. */
int32_t parse_signed_number(const char* text, const char** end, unsigned base);

/* The first position at or after text whose byte is not white space in
 * char_class_table. */
const char* skip_whitespace(const char* text);

#ifdef __cplusplus
}
#endif

#endif
