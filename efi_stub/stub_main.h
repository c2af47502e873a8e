// The PE entry point: the whole UEFI road, from the firmware's call to the
// hand-over to the boot wrapper.
#ifndef KIRVO_EFI_STUB_STUB_MAIN_H
#define KIRVO_EFI_STUB_STUB_MAIN_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"

// The initrd must lie below this much above the kernel's 4 MiB frame.
constexpr uint32_t INITRD_WINDOW = 0x20000000;
constexpr uint32_t INITRD_FRAME_ALIGN = 0x400000;
// The random runtime base spreads over this many 2 MiB units above the
// default base.
constexpr uint32_t RUNTIME_VIRTUAL_HEADROOM = 0x3F8;

// The memory-reservation table left for the kernel: an empty list.
struct reserve_table_header {
  int32_t size;
  int32_t count;
  uint64_t next;
};
static_assert(sizeof(reserve_table_header) == 16);
static_assert(offsetof(reserve_table_header, count) == 4);
static_assert(offsetof(reserve_table_header, next) == 8);

extern "C" {
// Returns only on failure, with a non-zero status, after releasing what it
// took (nothing once ExitBootServices has been called); on success it ends
// in enter_boot_wrapper.
efi_status stub_main(efi_handle image_handle, efi_system_table* system_table);

// The initrd's hard ceiling for a kernel at image_addr: its 4 MiB frame
// plus INITRD_WINDOW, or the top of the 32-bit space when that sum would
// wrap round below the kernel.
uint32_t initrd_ceiling(uint32_t image_addr);

// The runtime virtual base drawn from 32 random bits: spread evenly over
// RUNTIME_VIRTUAL_HEADROOM x 2 MiB above the default base.
uint64_t randomised_runtime_base(uint32_t random);
}

#endif
