// Option parsing over a pool copy of the command line: the word splitter
// writes NULs into the copy, never into the caller's line.
#include "efi_stub/options.h"

#include "efi_stub/graphics_options.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/text_helpers.h"
#include "lib/char_class.h"
#include "lib/number.h"
#include "lib/string_routines.h"

namespace {

// Turns the kernel command line into the stub's option flags. parse_stub_options copies the line
// into pool and lets split_next_argument cut it up one word at a time, acting on each word before
// cutting the next. Words it does not know are passed over. Comma lists behind efi= go through
// option_list_contains, and the results land in globals that later steps read, so parsing has to
// come before those steps. The integer, list and size readers below work on text alone and touch
// no global.
constexpr size_t OPTIONS_COPY_LIMIT = 1023;

bool is_space(char c) { return char_has_class(c, CHAR_CLASS_SPACE); }

char* skip_spaces(char* text) { return const_cast<char*>(skip_whitespace(text)); }

bool equals(const char* a, const char* b) { return LIB_NAME(strcmp)(a, b) == 0; }

// The first two flags are assigned either way, so a second efi= word without nochunk clears what
// an earlier one set. opt_disable_pci_dma and log_level change only when an item names them.
void apply_efi_items(const char* value) {
  opt_nochunk = option_list_contains(value, "nochunk") ? 1 : 0;
  opt_novamap = option_list_contains(value, "novamap") ? 1 : 0;
  opt_nosoftreserve = 0;
  if (option_list_contains(value, "disable_early_pci_dma")) opt_disable_pci_dma = 1;
  // Tested after its opposite, so it wins when both are listed, in whichever order.
  if (option_list_contains(value, "no_disable_early_pci_dma")) opt_disable_pci_dma = 0;
  if (option_list_contains(value, "debug")) log_level = 10;
}

}  // namespace

extern "C" char* split_next_argument(char* text, char** param, char** value) {
  char* word = text;
  bool quoted = false;
  bool opened_by_quote = false;
  if (*word == '"') {
    word++;
    quoted = true;
    opened_by_quote = true;
  }
  // -1 means no '=' yet. Only the first one splits: a=b=c gives param a and value b=c, while =x
  // stays whole as param.
  int32_t split = -1;
  int32_t e = 0;
  for (;; e++) {
    char c = word[e];
    // White space ends a word only outside quotes, but NUL ends it even inside them, so an
    // unclosed quote runs to the end of the line.
    if (c == 0 || (!quoted && is_space(c))) break;
    if (split < 0 && c == '=' && e > 0) split = e;
    else if (c == '"') quoted = !quoted;
  }

  *param = word;
  *value = nullptr;
  // word[e - 1] is at worst the opening quote itself, inside the text.
  if (split >= 0) {
    word[split] = 0;
    char* v = word + split + 1;
    if (*v == '"') {
      v++;
      if (word[e - 1] == '"') word[e - 1] = 0;
    }
    *value = v;
  }
  // Covers a quote around the whole word: "a=b c" yields param a and value b c, the closing quote
  // being cut from the value's end.
  if (opened_by_quote && word[e - 1] == '"') word[e - 1] = 0;

  char* next = word + e;
  // Steps past the separator only if there is one; at the final NUL the cursor must stay, or the
  // caller would read beyond the buffer.
  if (*next != 0) {
    *next = 0;
    next++;
  }
  return skip_spaces(next);
}

extern "C" int option_list_contains(const char* list, const char* name) {
  size_t length = LIB_NAME(strlen)(name);
  const char* item = list;
  while (*item != 0) {
    // The character after the match must end the item, so nochunk does not match nochunks.
    // Comparison starts at item starts only, so no_disable_early_pci_dma does not count as
    // disable_early_pci_dma.
    if (LIB_NAME(strncmp)(item, name, length) == 0 && (item[length] == ',' || item[length] == 0)) return 1;
    const char* comma = LIB_NAME(strchr)(item, ',');
    item = comma != nullptr ? comma + 1 : item + LIB_NAME(strlen)(item);
  }
  return 0;
}

extern "C" int soft_reserve_allowed() { return 1 - opt_nosoftreserve; }

extern "C" int read_int_option(const char** cursor, int32_t* value) {
  const char* text = *cursor;
  if (text == nullptr || *text == 0) return 0;
  const char* start = text;
  bool negative = *text == '-';
  if (negative) start++;
  const char* end;
  uint32_t number = static_cast<uint32_t>(parse_unsigned_number(start, &end, 0));
  // Negating as unsigned wraps instead of overflowing: -2147483648 comes out as the smallest
  // int32_t.
  if (negative) number = 0u - number;
  *cursor = end;
  // Stored before the check for digits, so a result of 0 on non-empty text may still have
  // overwritten *value.
  if (value != nullptr) *value = static_cast<int32_t>(number);
  if (end == start) return 0;
  if (*end == ',') {
    *cursor = end + 1;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

extern "C" const char* read_int_list_option(const char* text, int32_t nints, int32_t* ints) {
  // 64-bit index: a wide range with nints 0 only counts, and must not
  // overflow while it does.
  int64_t i = 1;
  const char* cursor = text;
  while (nints == 0 || i < nints) {
    // When only counting, ints[0] serves as scratch for each number and receives the count at the
    // end.
    int32_t* slot = nints == 0 ? &ints[0] : &ints[i];
    int result = read_int_option(&cursor, slot);
    if (result == 0) break;
    if (result == 1) {
      i++;
      break;
    }
    if (result == 2) {
      i++;
      continue;
    }
    // A range a-b: a stands at *slot and the cursor on the '-'. b is read
    // without moving the cursor, so the next round stores b itself.
    int32_t first = *slot;
    cursor++;
    int32_t last = parse_signed_number(cursor, nullptr, 0);
    int64_t slot_index = i;
    for (int32_t v = first; v < last && nints > 0 && slot_index < nints; v++) ints[slot_index++] = v;
    if (last < first) break;
    // Adds one less than the range's length, since the next round counts b. For 1,3-5 with room, i
    // goes 2, then 4 after storing 3 and 4, then 5 after reading 5; ints[0] becomes 4.
    i += static_cast<int64_t>(last) - first;
  }
  ints[0] = static_cast<int32_t>(i - 1);
  return cursor;
}

extern "C" uint64_t parse_size_with_suffix(const char* text, const char** end) {
  const char* stop;
  uint64_t size = parse_unsigned_number(text, &stop, 0);
  int shift = 0;
  switch (*stop) {
    case 'E': case 'e': shift = 60; break;
    case 'P': case 'p': shift = 50; break;
    case 'T': case 't': shift = 40; break;
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
    default: break;
  }
  if (shift != 0) {
    // 2M gives 2 << 20 = 2097152. Bits pushed past the 64th are lost, so 16E gives 0.
    size <<= shift;
    stop++;
  }
  if (end != nullptr) *end = stop;
  return size;
}

extern "C" efi_status parse_stub_options(const char* command_line) {
  if (command_line == nullptr) return EFI_SUCCESS;
  size_t length = LIB_NAME(strnlen)(command_line, OPTIONS_COPY_LIMIT);
  efi_boot_services* boot = efi_boot();
  void* block = nullptr;
  efi_status status = boot->AllocatePool(EfiLoaderData, length + 1, &block);
  if (status != EFI_SUCCESS) return status;
  char* copy = static_cast<char*>(block);
  LIB_NAME(memcpy)(copy, command_line, length);
  copy[length] = 0;

  char* cursor = skip_spaces(copy);
  while (*cursor != 0) {
    char* param;
    char* value;
    cursor = split_next_argument(cursor, &param, &value);
    if (equals(param, "--")) {
      // Only a bare -- ends the options; one with a value is passed over like an unknown word.
      if (value == nullptr) break;
    } else if (equals(param, "nokaslr")) {
      opt_nokaslr = 1;
    } else if (equals(param, "quiet")) {
      // The last word to set log_level wins: quiet efi=debug ends at 10, efi=debug quiet at 4.
      log_level = 4;
    } else if (equals(param, "noinitrd")) {
      opt_noinitrd = 1;
    } else if (equals(param, "efi")) {
      if (value != nullptr) apply_efi_items(value);
    } else if (equals(param, "video")) {
      if (value != nullptr && has_prefix(value, "efifb:")) parse_graphics_options(value + 6);
    }
  }

  // param and value pointed into this block, so nothing may use them from here on.
  boot->FreePool(copy);
  return EFI_SUCCESS;
}
