// Command-line conversion: measure first (stopping at NUL or LF and
// finding the cut point), then let the formatter write exactly that many
// bytes with "%.*ls".
#include "efi_stub/cmdline.h"

#include "efi_stub/console.h"
#include "efi_stub/format.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/text_helpers.h"
#include "lib/char_class.h"

namespace {

// UTF-8 bytes of the line to keep. The options may lie at an odd address:
// units are read a byte at a time, here and in the formatter.
uint32_t measure_line(const efi_char16* units, uint32_t count) {
  uint32_t length = 0;
  uint32_t cut = 0;  // bytes in front of the last unquoted white space
  bool quoted = false;
  for (uint32_t i = 0; i < count; i++) {
    uint16_t unit = unit_at(units, i);
    if (unit == 0 || unit == '\n') break;
    if (unit <= 0x7F) {
      if (unit == '"') quoted = !quoted;
      else if (!quoted && char_has_class(static_cast<char>(unit), CHAR_CLASS_SPACE)) cut = length;
      length += 1;
    } else if (unit <= 0x7FF) {
      length += 2;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 == count) break;  // half a pair at the very end is dropped
      if (is_low_surrogate(unit_at(units, i + 1))) {
        length += 4;
        i++;
      } else {
        length += 3;
      }
    } else {
      length += 3;
    }
    if (length >= COMMAND_LINE_LIMIT) {
      stub_log(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
      return cut;
    }
  }
  return length;
}

}  // namespace

extern "C" char* load_options_to_command_line(const efi_loaded_image_protocol* image, int32_t* size_out) {
  const efi_char16* options = static_cast<const efi_char16*>(image->LoadOptions);
  uint32_t count = image->LoadOptionsSize / 2;
  uint32_t length = options != nullptr && count > 0 ? measure_line(options, count) : 0;

  void* block = nullptr;
  if (efi_boot()->AllocatePool(EfiLoaderData, length + 1, &block) != EFI_SUCCESS) return nullptr;
  char* line = static_cast<char*>(block);
  text_format(line, length + 1, "%.*ls", static_cast<int32_t>(length), options);
  *size_out = static_cast<int32_t>(length + 1);
  return line;
}

extern "C" void adjust_load_options(const efi_char16** options, uint32_t* size) {
  (void)options;
  (void)size;
}
