// Bounded printf-style formatter of the EFI stub.
//
// Conversions: c d i o p s u x X with the flags - + space # 0, a width and a
// precision (digits or '*') and the modifiers h hh l ll. 'l' means 32 bits
// for integers and UTF-16 for c and s (written out as UTF-8); 64-bit values
// need 'll'. Any other conversion letter ends the output where it stands.
//
// The result is the length of the whole output as if the buffer had no end.
// With size >= 1 the buffer always ends NUL-terminated and holds the first
// size - 1 bytes, except that a character converted from UTF-16 is never
// stored in part. With size 0 the buffer is not touched (it may be null).
// No division instruction or routine is used anywhere.
#ifndef KIRVO_EFI_STUB_FORMAT_H
#define KIRVO_EFI_STUB_FORMAT_H

#include <cstdarg>
#include <cstdint>

extern "C" {
int32_t text_vformat(char* buffer, uint32_t size, const char* format, va_list args);
// Not marked printf-like: %ls takes UTF-16 text, which the compiler's
// format checker would take for wchar_t.
int32_t text_format(char* buffer, uint32_t size, const char* format, ...);
}

#endif
