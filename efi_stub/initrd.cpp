// The initial RAM disk through Load File 2.
#include "efi_stub/initrd.h"

#include "efi_stub/console.h"
#include "efi_stub/memory.h"
#include "efi_stub/stub_globals.h"

namespace {

// No provider, or no room below the limit: the boot goes on without.
efi_status no_initrd(uint32_t* address, uint32_t* size) {
  *address = 0;
  *size = 0;
  return EFI_SUCCESS;
}

}  // namespace

// Word-aligned, as firmware may read the node headers by halfwords.
alignas(4) const initrd_device_path initrd_media_device_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(efi_vendor_device_path), 0}},
     KIRVO_EFI_INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
     {sizeof(efi_device_path_protocol), 0}},
};

extern "C" efi_status load_initrd_from_media_path(
    const efi_loaded_image_protocol* image, uint32_t* address, uint32_t* size,
    uint32_t soft_limit, uint32_t hard_limit) {
  (void)image;
  (void)soft_limit;
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  efi_boot_services* bs = efi_boot();

  // The firmware moves the cursor past the nodes it matched; what is left
  // (the end node after a full match) names the file to the provider.
  auto* cursor = const_cast<efi_device_path_protocol*>(
      &initrd_media_device_path.vendor.Header);
  efi_handle handle = nullptr;
  efi_status status = bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &handle);
  if (status == EFI_NOT_FOUND) return no_initrd(address, size);
  if (status != EFI_SUCCESS) return status;

  void* interface = nullptr;
  status = bs->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &interface);
  if (status == EFI_NOT_FOUND) return no_initrd(address, size);
  if (status != EFI_SUCCESS) return status;
  auto* provider = static_cast<efi_load_file2_protocol*>(interface);

  efi_uintn file_size = 0;
  if (provider->LoadFile(provider, cursor, 0, &file_size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return EFI_LOAD_ERROR;

  uint32_t pages = 0;
  status = allocate_pages_below(file_size, &pages, hard_limit);
  if (status == EFI_NOT_FOUND) return no_initrd(address, size);
  if (status != EFI_SUCCESS) return status;

  // A provider may rewrite the size: free what was taken, and never tell
  // the kernel of bytes beyond the buffer it was given.
  const uint32_t allocated = file_size;
  status = provider->LoadFile(provider, cursor, 0, &file_size,
                              reinterpret_cast<void*>(uintptr_t(pages)));
  if (status != EFI_SUCCESS || file_size > allocated) {
    free_pages_of_size(allocated, pages);
    return EFI_LOAD_ERROR;
  }

  *address = pages;
  *size = file_size;
  stub_log(LOG_INFO "Loaded initrd from KIRVO_EFI_INITRD_MEDIA_GUID device path\n");
  return EFI_SUCCESS;
}
