// The kernel command line from the loaded image's UTF-16 load options.
#ifndef KIRVO_EFI_STUB_CMDLINE_H
#define KIRVO_EFI_STUB_CMDLINE_H

#include <cstdint>

#include "efi_stub/efi.h"

// The converted line, without its NUL, is always shorter than this.
constexpr uint32_t COMMAND_LINE_LIMIT = 1024;

extern "C" {
// Converts the load options up to the first NUL or line feed to UTF-8 in a
// new pool block (EfiLoaderData) of exactly the line's length + 1 bytes,
// and stores that size through size_out. A line that would take 1024 bytes
// or more is cut at the last white space outside double quotes, with a
// message. Returns null, with size_out untouched, when the pool fails.
char* load_options_to_command_line(const efi_loaded_image_protocol* image, int32_t* size_out);

// Hook for the raw load options before the device-tree file loader scans
// them; nothing to adjust on this platform, so the one call changes nothing.
void adjust_load_options(const efi_char16** options, uint32_t* size);
}

#endif
