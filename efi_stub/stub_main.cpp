// PE entry point. The UEFI road is not built yet: until it is, firmware that
// starts the image gets EFI_UNSUPPORTED back and can go on to its next boot
// option.
#include <cstdint>

extern "C" uint32_t stub_main(void* image_handle, void* system_table) {
  (void)image_handle;
  (void)system_table;
  return 0x80000003u;  // EFI_UNSUPPORTED
}
