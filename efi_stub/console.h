// Console output and the levelled log of the EFI stub.
//
// A levelled message's format starts with the byte 0x01 and a level digit:
// write stub_log(LOG_ERROR "ERROR: ...\n", ...). It is shown only when its
// level is below log_level, behind "EFI stub: ". A format without a mark
// (or with LOG_CONTINUE) is shown whenever log_level is not negative.
#ifndef KIRVO_EFI_STUB_CONSOLE_H
#define KIRVO_EFI_STUB_CONSOLE_H

#include <cstdint>

#include "efi_stub/efi.h"

#define LOG_MARK "\x01"
#define LOG_ERROR LOG_MARK "3"
#define LOG_WARNING LOG_MARK "4"
#define LOG_INFO LOG_MARK "6"
#define LOG_DEBUG LOG_MARK "7"
#define LOG_CONTINUE LOG_MARK "c"

// Formatted text beyond this (NUL included) is cut and followed by
// "[Message truncated]\n".
constexpr uint32_t LOG_BUFFER_SIZE = 256;

extern "C" {
// One NUL-terminated UTF-16 string to the firmware's ConOut.
efi_status console_output_string(const efi_char16* text);

// 8-bit text (UTF-8 where well-formed; other bytes pass as characters of
// the same value) to the console as UTF-16, each LF as CR LF, in chunks of
// at most 127 units. An empty text makes no firmware call.
void console_write_utf8(const char* text);

// Returns 0 when not shown, else the formatted length without prefix, or
// -1 when it was cut.
int32_t stub_log(const char* format, ...);
}

#endif
