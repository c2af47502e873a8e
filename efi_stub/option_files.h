// Files named on the command line by an option prefix ("dtb=" for device
// trees), read whole from the volume the image was loaded from and placed
// back to back in one block of pages.
#ifndef KIRVO_EFI_STUB_OPTION_FILES_H
#define KIRVO_EFI_STUB_OPTION_FILES_H

#include <cstdint>

#include "efi_stub/efi.h"

// An EFI_FILE_INFO record with room for a name of 256 units, as GetInfo is
// told; the requested name, at most 255 units and a NUL, is built beside it.
constexpr uint32_t FILE_INFO_BUFFER_SIZE = 592;
constexpr uint32_t OPTION_FILE_NAME_UNITS = 255;  // without the NUL
static_assert(FILE_INFO_BUFFER_SIZE ==
              EFI_FILE_INFO_HEADER_SIZE + 2 * (OPTION_FILE_NAME_UNITS + 1));

extern "C" {
// Scans all LoadOptionsSize / 2 units of the raw UTF-16 load options (past
// NULs and line feeds too) for the prefix, anywhere, even inside a word,
// and loads the name after each occurrence: leading "\" and "/" skipped,
// "/" read as "\", ended by NUL, space or line feed or after 255 units.
// The block grows below soft_ceiling when that lies below hard_ceiling,
// else (or when the soft attempt runs out of resources) below hard_ceiling.
// On success *address and *size describe the block, which the caller owns
// (free_pages_of_size), or are 0 and 0 when no file contributed a byte. On
// failure, after one error line, nothing stays allocated or open and
// neither output is written. A name that is a directory fails as one that
// cannot be opened, and a Read that claims more than it was asked for as
// a failed read. Null load options have no units, whatever their size.
efi_status load_files_from_option(const efi_loaded_image_protocol* image,
                                  const efi_char16* prefix,
                                  uint32_t prefix_size, uint32_t soft_ceiling,
                                  uint32_t hard_ceiling, uint32_t* address,
                                  uint32_t* size);
}

#endif
