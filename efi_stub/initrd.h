// The initial RAM disk, from whoever serves Load File 2 on this system's
// vendor media device path (a boot manager's initrd option, a firmware
// driver). No such handle means no initrd, not an error.
#ifndef KIRVO_EFI_STUB_INITRD_H
#define KIRVO_EFI_STUB_INITRD_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"
#include "efi_stub/memory.h"

// The initrd must lie below this much above the kernel's 4 MiB frame.
constexpr uint32_t INITRD_WINDOW = 0x20000000;
constexpr uint32_t INITRD_FRAME_ALIGN = 0x400000;

// The device path the provider's handle carries: one vendor media node
// with KIRVO_EFI_INITRD_MEDIA_GUID, then the end of the path.
struct initrd_device_path {
  efi_vendor_device_path vendor;
  efi_device_path_protocol end;
};
static_assert(sizeof(initrd_device_path) == 24);
static_assert(offsetof(initrd_device_path, vendor.Guid) == 4);
static_assert(offsetof(initrd_device_path, end) == 20);

extern "C" {
extern const initrd_device_path initrd_media_device_path;

// Loads the initrd into EfiLoaderData pages whose last byte is at or below
// hard_limit; the image and the soft limit are not used. On EFI_SUCCESS,
// *address and *size describe the pages the caller now owns (free them with
// free_pages_of_size), or are 0 and 0 when there is no provider or no room
// below the limit. On failure nothing stays allocated and neither output
// is written. Prints only the success line.
efi_status load_initrd_from_media_path(const efi_loaded_image_protocol* image,
                                       uint32_t* address, uint32_t* size,
                                       uint32_t soft_limit,
                                       uint32_t hard_limit);
}

// The initrd's hard ceiling for a kernel at image_addr: its 4 MiB frame
// plus INITRD_WINDOW, or the top of the 32-bit space when that sum would
// wrap round below the kernel.
inline uint32_t initrd_ceiling(uint32_t image_addr) {
  uint64_t ceiling = uint64_t(image_addr & ~(INITRD_FRAME_ALIGN - 1)) + INITRD_WINDOW;
  return ceiling > ADDRESS_SPACE_TOP ? ADDRESS_SPACE_TOP : uint32_t(ceiling);
}

#endif
