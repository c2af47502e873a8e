// Console output. Every buffer is on the stack of the routine using it.
#include "efi_stub/console.h"

#include <cstdarg>

#include "efi_stub/format.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/text_helpers.h"

namespace {

// Flushed at 126 pending units; one step adds at most 2 units, so a chunk
// holds at most 127 and its terminator.
constexpr int FLUSH_UNITS = 126;
constexpr int OUTPUT_BUFFER_UNITS = 130;

constexpr char LOG_PREFIX[] = "EFI stub: ";
constexpr char TRUNCATED_NOTICE[] = "[Message truncated]\n";

int leading_ones(uint8_t byte) {
  int count = 0;
  while (count < 8 && (byte & (0x80u >> count)) != 0) count++;
  return count;
}

// A well-formed UTF-8 sequence of `length` bytes at text (lead byte
// included): its value, or -1. Stops at the first byte that fails, so it
// never reads past the NUL.
int32_t decode_sequence(const uint8_t* text, int length) {
  uint32_t value = text[0] & (0x7Fu >> length);
  for (int i = 1; i < length; i++) {
    if ((text[i] & 0xC0) != 0x80) return -1;
    value = (value << 6) | (text[i] & 0x3F);
  }
  static constexpr uint32_t SHORTEST_FROM[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < SHORTEST_FROM[length] || value >= 0x110000 || is_surrogate(value)) return -1;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" efi_status console_output_string(const efi_char16* text) {
  efi_simple_text_output_protocol* out = efi_firmware()->ConOut;
  // Firmware without a text console (a headless build may have none) just
  // gets no messages.
  if (out == nullptr) return EFI_UNSUPPORTED;
  return out->OutputString(out, text);
}

extern "C" void console_write_utf8(const char* text) {
  efi_char16 units[OUTPUT_BUFFER_UNITS];
  int pending = 0;
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text);
  while (*cursor != 0) {
    uint8_t byte = *cursor;
    if (byte == '\n') units[pending++] = u'\r';
    int length = leading_ones(byte);
    int32_t value = length >= 2 && length <= 4 ? decode_sequence(cursor, length) : -1;
    if (value < 0) {
      units[pending++] = byte;
      cursor++;
    } else if (value <= 0xFFFF) {
      units[pending++] = static_cast<efi_char16>(value);
      cursor += length;
    } else {
      units[pending++] = high_surrogate_of(static_cast<uint32_t>(value));
      units[pending++] = low_surrogate_of(static_cast<uint32_t>(value));
      cursor += length;
    }
    if (pending >= FLUSH_UNITS || *cursor == 0) {
      units[pending] = 0;
      console_output_string(units);
      pending = 0;
    }
  }
}

extern "C" int32_t stub_log(const char* format, ...) {
  int32_t level_limit = log_level;
  const char* text = format;
  if (text[0] == LOG_MARK[0] && text[1] >= '0' && text[1] <= '7') {
    // Not shown: nothing is formatted and no argument is read.
    if (text[1] - '0' >= level_limit) return 0;
    console_write_utf8(LOG_PREFIX);
    text += 2;
  } else {
    if (level_limit < 0) return 0;
    if (text[0] == LOG_MARK[0] && text[1] == 'c') text += 2;
  }

  char buffer[LOG_BUFFER_SIZE];
  va_list args;
  va_start(args, format);
  int32_t length = text_vformat(buffer, LOG_BUFFER_SIZE, text, args);
  va_end(args);
  console_write_utf8(buffer);
  if (static_cast<uint32_t>(length) < LOG_BUFFER_SIZE) return length;
  console_write_utf8(TRUNCATED_NOTICE);
  return -1;
}
