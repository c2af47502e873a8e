// PE entry point. The UEFI road is not built yet: until it is, firmware that
// starts the image gets EFI_UNSUPPORTED back and can go on to its next boot
// option.
#include "efi_stub/efi.h"

extern "C" efi_status stub_main(efi_handle image_handle,
                                efi_system_table* system_table) {
  (void)image_handle;
  (void)system_table;
  return EFI_UNSUPPORTED;
}
