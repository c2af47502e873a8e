// Where the kernel goes on the UEFI road: the region the boot wrapper
// unpacks it into after the exit from boot services.
#ifndef KIRVO_EFI_STUB_PLACEMENT_H
#define KIRVO_EFI_STUB_PLACEMENT_H

#include <cstdint>

#include "efi_stub/efi.h"
#include "kirvo/layout.h"

// 34 MiB are taken so that a 2 MiB-aligned base with 32 MiB kept behind it
// fits wherever the block lands; the rest goes back at once.
constexpr uint32_t KERNEL_REGION_SIZE = 0x2200000;
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000;
// The kept region starts this far past the base: the bytes below it (the
// page directory lies at base + 0x4000) may belong to someone else.
constexpr uint32_t KERNEL_BASE_SLACK = 0x3000;
static_assert(KERNEL_TEXT_OFFSET - PAGE_DIRECTORY_SIZE >= KERNEL_BASE_SLACK,
              "the page directory must lie in the kept region");
static_assert(KERNEL_REGION_LIMIT ==
                  KERNEL_RESERVE_SIZE - (KERNEL_TEXT_OFFSET - KERNEL_BASE_SLACK),
              "the packer's limit is what the kept region holds");

extern "C" {
// Reserves the kernel region. On success: *image_addr is where the kernel
// is unpacked (a 2 MiB-aligned base + KERNEL_TEXT_OFFSET), *image_size 0,
// and the caller owns *reserve_size bytes of pages at *reserve_addr. The
// outputs are written only on success. The loaded image is not used.
efi_status place_kernel_image(uint32_t* image_addr, uint32_t* image_size,
                              uint32_t* reserve_addr, uint32_t* reserve_size,
                              const efi_loaded_image_protocol* image);

// Copies image_size bytes of an image to `preferred` or, when that is
// taken, to the first place of alloc_size bytes at or above `minimum`
// aligned to `alignment`, and stores the new address. The old copy stays.
// No road calls it: the kernel stays where place_kernel_image put it.
efi_status move_kernel_image(uint32_t* image_addr, uint32_t image_size,
                             uint32_t alloc_size, uint32_t preferred,
                             uint32_t alignment, uint32_t minimum);
}

#endif
