// Bounded formatter. The output position counts every byte of the whole
// text; a byte is stored only while the position is inside the buffer, so
// the caller learns the full length and can tell a cut text by it.
//
// A width or precision may come close to 2^31, so field sizes are worked
// out in 64 bits and the position is 64 bits wide: several such fields
// must neither overflow a signed int nor wrap the position back into the
// buffer.
#include "efi_stub/format.h"

#include "efi_stub/text_helpers.h"
#include "lib/string_routines.h"

namespace {

constexpr char DIGITS[] = "0123456789ABCDEF";
constexpr char LOWER_CASE_BIT = 0x20;
constexpr char NULL_TEXT[] = "(null)";
constexpr int32_t NULL_TEXT_LENGTH = 6;
constexpr int32_t NO_PRECISION = -1;
constexpr int32_t UNLIMITED = 0x7FFFFFFF;
// 22 octal digits hold any 64-bit value; decimal needs 20.
constexpr int SCRATCH_SIZE = 24;

// va_list is an array type on some ABIs; wrapping it lets helpers consume
// arguments through a plain pointer.
struct argument_list {
  va_list list;
};

struct output {
  char* buffer;
  uint32_t size;
  uint64_t position;
};

void put_byte(output& out, char byte) {
  if (out.position < out.size) out.buffer[out.position] = byte;
  out.position++;
}

// Past the buffer's end only the count matters, so a field of 2^31 bytes
// costs no more than one that fits.
void put_repeated(output& out, char byte, int64_t count) {
  for (; count > 0 && out.position < out.size; count--) put_byte(out, byte);
  if (count > 0) out.position += static_cast<uint64_t>(count);
}

// A width or precision at the cursor: digits (wrapping at 32 bits, no
// overflow check) or '*' taking the next int argument; anything else is 0.
int32_t read_field_number(const char*& cursor, argument_list& args) {
  if (*cursor == '*') {
    cursor++;
    return va_arg(args.list, int32_t);
  }
  uint32_t value = 0;
  while (*cursor >= '0' && *cursor <= '9') {
    value = value * 10 + static_cast<uint32_t>(*cursor - '0');
    cursor++;
  }
  return static_cast<int32_t>(value);
}

// Four decimal digits of value (< 10000) into the four bytes before end.
// v / 10 as (v * 3277) >> 15 is exact for every v below 16389.
void put_four_digits(char* end, uint32_t value) {
  for (int i = 1; i <= 4; i++) {
    uint32_t quotient = (value * 3277) >> 15;
    end[-i] = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

// The four digits of value mod 10000 before end; returns value / 10000.
// The quotient from the high word of g * 0x346DC5D7 shifted by 11 is exact
// for every g below 1128869999, above any group value that can arise.
uint32_t put_low_four_digits(char* end, uint32_t value) {
  uint32_t quotient =
      static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346DC5D7u) >> 32) >> 11;
  put_four_digits(end, value - quotient * 10000);
  return quotient;
}

// Decimal digits of a 64-bit value without division: the value's four
// 16-bit pieces are weighed in base 10000 (2^16 = 6,5536; 2^32 = 42,9496,
// 7296; 2^48 = 281,4749,7671,0656). Returns the number of significant
// digits, which end at end; 0 has none.
int decimal_digits(char* end, uint64_t value) {
  uint32_t a0 = static_cast<uint32_t>(value) & 0xFFFF;
  uint32_t a1 = static_cast<uint32_t>(value) >> 16;
  uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  uint32_t a3 = static_cast<uint32_t>(value >> 32) >> 16;
  uint32_t carry = put_low_four_digits(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
  carry = put_low_four_digits(end - 4, 6 * a1 + 9496 * a2 + 7671 * a3 + carry);
  carry = put_low_four_digits(end - 8, 42 * a2 + 4749 * a3 + carry);
  carry = put_low_four_digits(end - 12, 281 * a3 + carry);
  put_four_digits(end - 16, carry);
  int count = 20;
  while (count > 0 && end[-count] == '0') count--;
  return count;
}

// Octal (3 bits per digit) or hexadecimal (4 bits) digits; lower_case sets
// bit 0x20 of the hexadecimal letters.
int power_of_two_digits(char* end, uint64_t value, int bits, char lower_case) {
  int count = 0;
  uint32_t mask = (1u << bits) - 1;
  while (value != 0) {
    char digit = DIGITS[static_cast<uint32_t>(value) & mask];
    if (digit > '9') digit = static_cast<char>(digit | lower_case);
    end[-++count] = digit;
    value >>= bits;
  }
  return count;
}

struct conversion {
  bool left;
  bool plus;
  bool space;
  bool alternate;
  bool zero;
  int64_t width;      // 0 to 2^31: a '*' of -2^31 asks for 2^31
  int32_t precision;  // NO_PRECISION when absent
  int length;         // -2 hh, -1 h, 0 none, 1 l, 2 ll
};

void put_integer(output& out, const conversion& conv, char letter, argument_list& args) {
  uint64_t magnitude = 0;
  char sign = 0;
  if (letter == 'd' || letter == 'i') {
    int64_t value;
    switch (conv.length) {
      case -2: value = static_cast<int8_t>(va_arg(args.list, int)); break;
      case -1: value = static_cast<int16_t>(va_arg(args.list, int)); break;
      case 2: value = va_arg(args.list, int64_t); break;
      default: value = va_arg(args.list, int32_t); break;
    }
    if (value < 0) {
      sign = '-';
      magnitude = 0 - static_cast<uint64_t>(value);
    } else {
      magnitude = static_cast<uint64_t>(value);
      if (conv.plus) sign = '+';
      else if (conv.space) sign = ' ';
    }
  } else if (letter == 'p') {
    magnitude = reinterpret_cast<uintptr_t>(va_arg(args.list, void*));
  } else {
    switch (conv.length) {
      case -2: magnitude = static_cast<uint8_t>(va_arg(args.list, unsigned)); break;
      case -1: magnitude = static_cast<uint16_t>(va_arg(args.list, unsigned)); break;
      case 2: magnitude = va_arg(args.list, uint64_t); break;
      default: magnitude = va_arg(args.list, uint32_t); break;
    }
  }

  char scratch[SCRATCH_SIZE];
  char* end = scratch + SCRATCH_SIZE;
  int digits;
  if (letter == 'o') digits = power_of_two_digits(end, magnitude, 3, 0);
  else if (letter == 'x' || letter == 'p') digits = power_of_two_digits(end, magnitude, 4, LOWER_CASE_BIT);
  else if (letter == 'X') digits = power_of_two_digits(end, magnitude, 4, 0);
  else digits = decimal_digits(end, magnitude);

  int64_t precision = conv.precision;
  if (precision < 0) precision = letter == 'p' ? 8 : 1;
  int64_t positions = precision > digits ? precision : digits;

  int64_t prefix = 0;
  if (conv.alternate) {
    if (letter == 'o') {
      if (positions == digits) positions++;
    } else if (letter == 'x' || letter == 'X' || letter == 'p') {
      if (positions > 0) prefix = 2;
    }
  }
  int64_t sign_width = sign ? 1 : 0;
  if (conv.zero) {
    int64_t room = conv.width - sign_width - prefix;
    if (room > positions) positions = room;
  }
  int64_t pad = conv.width - sign_width - prefix - positions;

  if (!conv.left) put_repeated(out, ' ', pad);
  if (sign) put_byte(out, sign);
  if (prefix) {
    put_byte(out, '0');
    put_byte(out, letter == 'X' ? 'X' : 'x');
  }
  put_repeated(out, '0', positions - digits);
  for (int i = digits; i > 0; i--) put_byte(out, end[-i]);
  if (conv.left) put_repeated(out, ' ', pad);
}

void put_bytes_field(output& out, const conversion& conv, const char* body, int32_t length) {
  int64_t pad = conv.width - length;
  if (!conv.left) put_repeated(out, ' ', pad);
  for (int32_t i = 0; i < length; i++) put_byte(out, body[i]);
  if (conv.left) put_repeated(out, ' ', pad);
}

void put_text(output& out, const conversion& conv, const char* text) {
  if (text == nullptr) text = (conv.precision < 0 || conv.precision > 5) ? NULL_TEXT : NULL_TEXT + NULL_TEXT_LENGTH;
  int32_t limit = conv.precision < 0 ? UNLIMITED : conv.precision;
  put_bytes_field(out, conv, text, static_cast<int32_t>(LIB_NAME(strnlen)(text, static_cast<size_t>(limit))));
}

// Bytes of UTF-8 that the character at units takes within a limit of
// `room` bytes, and how many units it spans; 0 when it does not fit or
// the text ends. Never reads past a 0 unit.
int utf8_length_at(const uint16_t* units, int32_t room, int& unit_count) {
  uint16_t unit = unit_at(units, 0);
  unit_count = 1;
  int length;
  if (unit == 0) return 0;
  if (unit < 0x80) length = 1;
  else if (unit < 0x800) length = 2;
  else if (is_high_surrogate(unit)) {
    // Taken only with room for a whole pair, whether or not one follows.
    if (room < 4) return 0;
    if (is_low_surrogate(unit_at(units, 1))) {
      unit_count = 2;
      length = 4;
    } else {
      length = 3;
    }
  } else {
    length = 3;
  }
  return length <= room ? length : 0;
}

// UTF-16 text (at most `limit` bytes of whole characters) as UTF-8. The
// text may lie at any address (the load options do): units are read a
// byte at a time.
void put_utf16_text(output& out, const conversion& conv, const uint16_t* units, int32_t limit) {
  int32_t total = 0;
  int32_t count = 0;
  while (total < limit) {
    int span;
    int length = utf8_length_at(units + count, limit - total, span);
    if (length == 0) break;
    total += length;
    count += span;
  }

  int64_t pad = conv.width - total;
  if (!conv.left) put_repeated(out, ' ', pad);
  for (int32_t i = 0; i < count;) {
    uint32_t code = unit_at(units, i++);
    uint8_t bytes[4];
    int length;
    if (is_high_surrogate(code) && i < count && is_low_surrogate(unit_at(units, i))) {
      code = code_point_of_pair(code, unit_at(units, i++));
    } else if (is_surrogate(code)) {
      code = 0xFFFD;
    }
    if (code < 0x80) {
      put_byte(out, static_cast<char>(code));
      continue;
    }
    if (code < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
      length = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      length = 3;
    } else {
      bytes[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
      bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      length = 4;
    }
    bytes[length - 1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
    // Whole characters only, and never over the place of the final NUL.
    if (out.position + static_cast<uint64_t>(length) < out.size) {
      for (int k = 0; k < length; k++) out.buffer[out.position + k] = static_cast<char>(bytes[k]);
    } else if (out.position < out.size) {
      out.buffer[out.position] = 0;
    }
    out.position += static_cast<uint64_t>(length);
  }
  if (conv.left) put_repeated(out, ' ', pad);
}

}  // namespace

extern "C" int32_t text_vformat(char* buffer, uint32_t size, const char* format, va_list list) {
  output out = {buffer, size, 0};
  argument_list args;
  va_copy(args.list, list);
  const char* cursor = format;

  while (*cursor != 0) {
    if (*cursor != '%') {
      put_byte(out, *cursor++);
      continue;
    }
    cursor++;
    if (*cursor == '%') {
      put_byte(out, '%');
      cursor++;
      continue;
    }

    conversion conv = {};
    for (;; cursor++) {
      if (*cursor == '-') conv.left = true;
      else if (*cursor == '+') conv.plus = true;
      else if (*cursor == ' ') conv.space = true;
      else if (*cursor == '#') conv.alternate = true;
      else if (*cursor == '0') conv.zero = true;
      else break;
    }
    conv.width = read_field_number(cursor, args);
    if (conv.width < 0) {
      conv.left = true;
      conv.width = -conv.width;
    }
    if (conv.left) conv.zero = false;
    conv.precision = NO_PRECISION;
    if (*cursor == '.') {
      cursor++;
      conv.precision = read_field_number(cursor, args);
      if (conv.precision >= 0) conv.zero = false;
      else conv.precision = NO_PRECISION;
    }
    if (*cursor == 'h' || *cursor == 'l') {
      int step = *cursor == 'h' ? -1 : 1;
      conv.length = step;
      if (cursor[1] == cursor[0]) {
        conv.length = 2 * step;
        cursor++;
      }
      cursor++;
    }

    char letter = *cursor;
    switch (letter) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'p':
        put_integer(out, conv, letter, args);
        break;
      case 'c':
        if (conv.length == 1) {
          uint16_t text[2] = {static_cast<uint16_t>(va_arg(args.list, int)), 0};
          put_utf16_text(out, conv, text, UNLIMITED);
        } else {
          char byte = static_cast<char>(va_arg(args.list, int));
          put_bytes_field(out, conv, &byte, 1);
        }
        break;
      case 's':
        if (conv.length == 1) {
          const uint16_t* text = va_arg(args.list, const uint16_t*);
          if (text == nullptr) put_text(out, conv, nullptr);
          else put_utf16_text(out, conv, text, conv.precision < 0 ? UNLIMITED : conv.precision);
        } else {
          put_text(out, conv, va_arg(args.list, const char*));
        }
        break;
      default:
        goto finish;
    }
    cursor++;
  }

finish:
  va_end(args.list);
  if (size > 0) buffer[out.position < size - 1 ? out.position : size - 1] = 0;
  // A length beyond the result's range still reads as "did not fit".
  return out.position > INT32_MAX ? INT32_MAX : static_cast<int32_t>(out.position);
}

extern "C" int32_t text_format(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int32_t result = text_vformat(buffer, size, format, args);
  va_end(args);
  return result;
}
