// Files named by an option prefix in the load options.
//
// Sizes are u32 like the platform's UINTN, but the running total and its
// page rounding are checked in 64 bits: files that add up past 4 GiB would
// otherwise wrap the total to a small block and be read past its end.
#include "efi_stub/option_files.h"

#include <cstddef>

#include "efi_stub/cmdline.h"
#include "efi_stub/console.h"
#include "efi_stub/memory.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/text_helpers.h"
#include "lib/byte_order.h"
#include "lib/string_routines.h"

namespace {

// Everything the loader holds, released on any failure.
struct loader_state {
  efi_file_protocol* volume = nullptr;
  uint32_t block = 0;
  uint32_t total = 0;  // bytes of the files read so far
};

efi_status give_up(const loader_state& s, efi_file_protocol* file,
                   uint32_t block_bytes, efi_status status) {
  if (file != nullptr) file->Close(file);
  if (s.volume != nullptr) s.volume->Close(s.volume);
  free_pages_of_size(block_bytes, s.block);
  return status;
}

efi_status grow_block(uint32_t bytes, uint32_t soft_ceiling,
                      uint32_t hard_ceiling, uint32_t* block) {
  if (soft_ceiling < hard_ceiling) {
    efi_status status = allocate_pages_below(bytes, block, soft_ceiling);
    if (status != EFI_OUT_OF_RESOURCES) return status;
  }
  return allocate_pages_below(bytes, block, hard_ceiling);
}

// Appends one file to the block; on failure everything is released.
efi_status load_file(loader_state& s, const efi_char16* name, uint8_t* file_info_buffer,
                     uint32_t soft_ceiling, uint32_t hard_ceiling) {
  efi_file_protocol* file = nullptr;
  efi_status status =
      s.volume->Open(s.volume, &file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
    return give_up(s, nullptr, s.total, status);
  }

  efi_uintn info_size = FILE_INFO_BUFFER_SIZE;
  status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, file_info_buffer);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to get file info\n");
    return give_up(s, file, s.total, status);
  }
  // A directory opens like a file, but reading it gives its records, one
  // per Read and of odd lengths: no file by that name.
  if (read_le64(file_info_buffer + offsetof(efi_file_info, Attribute)) & EFI_FILE_DIRECTORY) {
    stub_log(LOG_ERROR "ERROR: Failed to open file: %ls\n", name);
    return give_up(s, file, s.total, EFI_NOT_FOUND);
  }
  // The low half of FileSize: the block and the kernel's sizes are 32 bits.
  const uint32_t file_size = read_le32(file_info_buffer + offsetof(efi_file_info, FileSize));
  const uint64_t new_total = uint64_t(s.total) + file_size;

  if (round_up(new_total, EFI_PAGE_SIZE) > round_up(s.total, EFI_PAGE_SIZE)) {
    uint32_t block = 0;
    status = new_total < FOUR_GIB
                 ? grow_block(uint32_t(new_total), soft_ceiling, hard_ceiling, &block)
                 : EFI_OUT_OF_RESOURCES;
    if (status != EFI_SUCCESS) {
      stub_log(LOG_ERROR "ERROR: Failed to allocate memory for files\n");
      return give_up(s, file, s.total, status);
    }
    if (s.block != 0) {
      LIB_NAME(memcpy)(reinterpret_cast<void*>(uintptr_t(block)),
                       reinterpret_cast<const void*>(uintptr_t(s.block)), s.total);
      free_pages_of_size(s.total, s.block);
    }
    s.block = block;
  }

  auto* at = reinterpret_cast<uint8_t*>(uintptr_t(s.block) + s.total);
  uint32_t left = file_size;
  while (left != 0) {
    efi_uintn delivered = left;
    status = file->Read(file, &delivered, at);
    // A read that succeeds with nothing before the file's end would never
    // finish: the file is shorter than its information said. One that
    // claims more than it was asked for would move the position past the
    // block.
    if (status == EFI_SUCCESS && delivered == 0) status = EFI_END_OF_FILE;
    if (status == EFI_SUCCESS && delivered > left) status = EFI_DEVICE_ERROR;
    if (status != EFI_SUCCESS) {
      stub_log(LOG_ERROR "ERROR: Failed to read file\n");
      return give_up(s, file, uint32_t(new_total), status);
    }
    at += delivered;
    left -= delivered;
  }
  file->Close(file);
  s.total = uint32_t(new_total);
  return EFI_SUCCESS;
}

}  // namespace

extern "C" efi_status load_files_from_option(
    const efi_loaded_image_protocol* image, const efi_char16* prefix,
    uint32_t prefix_size, uint32_t soft_ceiling, uint32_t hard_ceiling,
    uint32_t* address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

  const efi_char16* options = static_cast<const efi_char16*>(image->LoadOptions);
  uint32_t options_size = image->LoadOptionsSize;
  adjust_load_options(&options, &options_size);
  const uint8_t* scan = reinterpret_cast<const uint8_t*>(options);
  // No options, whatever their size says (as for the command line).
  uint32_t remaining = options != nullptr ? options_size / 2 : 0;
  const uint32_t prefix_units = prefix_size / 2;

  alignas(8) uint8_t file_info_buffer[FILE_INFO_BUFFER_SIZE];
  // Apart from the information, which GetInfo overwrites: a failure after
  // it still names the file as asked.
  efi_char16 name[OPTION_FILE_NAME_UNITS + 1];
  loader_state s;

  for (;;) {
    // At least one unit must follow the prefix within the options.
    uint32_t p = 0;
    while (p + prefix_units < remaining &&
           LIB_NAME(memcmp)(scan + 2 * p, prefix, prefix_size) != 0)
      ++p;
    if (p + prefix_units >= remaining) break;

    uint32_t i = p + prefix_units;
    while (i < remaining && (unit_at(scan, i) == u'\\' || unit_at(scan, i) == u'/')) ++i;
    uint32_t length = 0;
    while (length < OPTION_FILE_NAME_UNITS && i < remaining) {
      efi_char16 unit = unit_at(scan, i++);
      if (unit == 0 || unit == u' ' || unit == u'\n') break;
      name[length++] = unit == u'/' ? u'\\' : unit;
    }
    name[length] = 0;
    // The next search starts after what the name took; the rest of a name
    // cut at 255 units is searched like any other text.
    scan += 2 * i;
    remaining -= i;

    if (s.volume == nullptr) {
      void* interface = nullptr;
      efi_status status = efi_boot()->HandleProtocol(
          image->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
      if (status != EFI_SUCCESS) {
        stub_log(LOG_ERROR "ERROR: Failed to handle fs_proto\n");
        return status;
      }
      auto* fs_proto = static_cast<efi_simple_file_system_protocol*>(interface);
      status = fs_proto->OpenVolume(fs_proto, &s.volume);
      if (status != EFI_SUCCESS) {
        s.volume = nullptr;
        stub_log(LOG_ERROR "ERROR: Failed to open volume\n");
        return status;
      }
    }
    efi_status status = load_file(s, name, file_info_buffer, soft_ceiling, hard_ceiling);
    if (status != EFI_SUCCESS) return status;
  }

  *address = s.block;
  *size = s.total;
  if (s.volume != nullptr) s.volume->Close(s.volume);
  return EFI_SUCCESS;
}
