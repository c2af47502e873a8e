// Reading the graphics items. Each item is tried as a mode number, a
// resolution, "auto" and "list", each attempt from the item's first byte;
// an attempt counts only if the item ends right behind what it read.
#include "efi_stub/graphics_options.h"

#include "efi_stub/stub_globals.h"
#include "efi_stub/text_helpers.h"
#include "lib/char_class.h"
#include "lib/number.h"
#include "lib/string_routines.h"

namespace {

constexpr int32_t ANY_PIXEL_FORMAT = -1;

bool is_digit(char c) { return char_has_class(c, CHAR_CLASS_DIGIT); }

// The item ends here: at the NUL, or at a ',' that is passed over. Gives
// the next item's start, or null when the item goes on.
const char* item_end(const char* cursor) {
  if (*cursor == 0) return cursor;
  if (*cursor == ',') return cursor + 1;
  return nullptr;
}

const char* try_mode(const char* item) {
  if (!has_prefix(item, "mode=")) return nullptr;
  const char* end;
  uint64_t mode = parse_unsigned_number(item + 5, &end, 0);
  const char* next = item_end(end);
  if (next == nullptr) return nullptr;
  graphics_request.kind = GRAPHICS_REQUEST_MODE;
  graphics_request.mode_or_width = static_cast<uint32_t>(mode);
  return next;
}

const char* try_resolution(const char* item) {
  if (!is_digit(item[0])) return nullptr;
  const char* end;
  uint64_t width = parse_unsigned_number(item, &end, 10);
  if (end[0] != 'x' || !is_digit(end[1])) return nullptr;
  uint64_t height = parse_unsigned_number(end + 1, &end, 10);
  int32_t pixel_format = ANY_PIXEL_FORMAT;
  uint64_t depth = 0;
  if (*end == '-') {
    end++;
    if (has_prefix(end, "rgb")) {
      pixel_format = 0;
      end += 3;
    } else if (has_prefix(end, "bgr")) {
      pixel_format = 1;
      end += 3;
    } else if (is_digit(*end)) {
      depth = parse_unsigned_number(end, &end, 10);
    } else {
      return nullptr;
    }
  }
  const char* next = item_end(end);
  if (next == nullptr) return nullptr;
  graphics_request.kind = GRAPHICS_REQUEST_RESOLUTION;
  graphics_request.mode_or_width = static_cast<uint32_t>(width);
  graphics_request.height = static_cast<uint32_t>(height);
  graphics_request.pixel_format = pixel_format;
  graphics_request.depth = static_cast<uint8_t>(depth);
  return next;
}

const char* try_word(const char* item, const char* word, uint32_t kind) {
  if (!has_prefix(item, word)) return nullptr;
  const char* next = item_end(item + LIB_NAME(strlen)(word));
  if (next == nullptr) return nullptr;
  graphics_request.kind = kind;
  return next;
}

}  // namespace

extern "C" void parse_graphics_options(const char* text) {
  const char* cursor = text;
  while (*cursor != 0) {
    const char* next = try_mode(cursor);
    if (next == nullptr) next = try_resolution(cursor);
    if (next == nullptr) next = try_word(cursor, "auto", GRAPHICS_REQUEST_AUTO);
    if (next == nullptr) next = try_word(cursor, "list", GRAPHICS_REQUEST_LIST);
    if (next == nullptr) {
      const char* comma = LIB_NAME(strchr)(cursor, ',');
      next = comma != nullptr ? comma + 1 : cursor + LIB_NAME(strlen)(cursor);
    }
    cursor = next;
  }
}
