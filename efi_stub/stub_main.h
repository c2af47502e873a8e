// The PE entry point: the whole UEFI road, from the firmware's call to the
// hand-over to the boot wrapper.
#ifndef KIRVO_EFI_STUB_STUB_MAIN_H
#define KIRVO_EFI_STUB_STUB_MAIN_H

#include "efi_stub/efi.h"

extern "C" {
// Returns only on failure, with a non-zero status, after releasing what it
// took (nothing once ExitBootServices has been called); on success it ends
// in enter_boot_wrapper.
efi_status stub_main(efi_handle image_handle, efi_system_table* system_table);
}

#endif
