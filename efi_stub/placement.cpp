// Kernel placement.
#include "efi_stub/placement.h"

#include "efi_stub/console.h"
#include "efi_stub/memory.h"
#include "efi_stub/stub_globals.h"
#include "lib/string_routines.h"

// Finds memory for the kernel and settles the addresses the later steps use. place_kernel_image
// takes one oversized block, picks an aligned base near its start and gives the pages before and
// after the kept region back to the firmware. move_kernel_image is separate: it claims pages at a
// wanted address or elsewhere, then copies an image there. Both need boot services to be running.
extern "C" efi_status place_kernel_image(uint32_t* image_addr,
                                         uint32_t* image_size,
                                         uint32_t* reserve_addr,
                                         uint32_t* reserve_size,
                                         const efi_loaded_image_protocol*) {
  uint32_t allocation = 0;
  efi_status status =
      allocate_pages_above(KERNEL_REGION_SIZE, EFI_PAGE_SIZE, &allocation, 0);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  // Rounding down is allowed while the kept region still starts inside
  // the allocation; otherwise the base moves up to the next boundary.
  uint32_t kernel_base = allocation & ~(KERNEL_BASE_ALIGN - 1);
  // A block at 0x40001000 rounds down to base 0x40000000, since the kept region then starts at
  // 0x40003000, inside the block. One at 0x40005000 would have it start before the block, so the
  // base becomes 0x40200000.
  if (allocation - kernel_base > KERNEL_BASE_SLACK) {
    kernel_base += KERNEL_BASE_ALIGN;
    stub_log(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
             allocation, kernel_base);
  }
  uint32_t reserve = kernel_base + KERNEL_BASE_SLACK;

  efi_boot_services* bs = efi_boot();
  // The two are equal when the block starts exactly KERNEL_BASE_SLACK past a boundary; there are
  // then no leading pages to free.
  if (reserve > allocation)
    bs->FreePages(allocation, (reserve - allocation) >> EFI_PAGE_SHIFT);
  // At most 0x1FF000 bytes are skipped in front (a block 0x4000 past a boundary), which leaves
  // 0x2001000 of the region for the kept part and the tail.
  uint32_t reserve_end = reserve + KERNEL_RESERVE_SIZE;
  bs->FreePages(reserve_end,
                (allocation + KERNEL_REGION_SIZE - reserve_end) >> EFI_PAGE_SHIFT);

  *image_addr = kernel_base + KERNEL_TEXT_OFFSET;
  *image_size = 0;
  *reserve_addr = reserve;
  *reserve_size = KERNEL_RESERVE_SIZE;
  stub_log(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
           *image_addr, *reserve_addr);
  return EFI_SUCCESS;
}

extern "C" efi_status move_kernel_image(uint32_t* image_addr,
                                        uint32_t image_size,
                                        uint32_t alloc_size, uint32_t preferred,
                                        uint32_t alignment, uint32_t minimum) {
  if (image_addr == nullptr || image_size == 0 || alloc_size == 0 ||
      image_size > alloc_size)
    return EFI_INVALID_PARAMETER;

  efi_uintn pages = pages_for(alloc_size);
  efi_physical_address at = preferred;
  uint32_t new_addr = preferred;
  if (efi_boot()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at) !=
      EFI_SUCCESS) {
    efi_status status = allocate_pages_above(alloc_size, alignment, &new_addr, minimum);
    if (status != EFI_SUCCESS) {
      stub_log(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  LIB_NAME(memcpy)(reinterpret_cast<void*>(uintptr_t(new_addr)),
                   reinterpret_cast<const void*>(uintptr_t(*image_addr)), image_size);
  *image_addr = new_addr;
  return EFI_SUCCESS;
}
