// "Nothing there" stand-ins for the steps not built yet (see the header).
// Each answers as a machine without the feature does; none calls the
// firmware.
#include "efi_stub/not_yet_built.h"

// Nothing there: no graphics output, so no record.
extern "C" screen_info_record* create_screen_info_table() { return nullptr; }

extern "C" efi_status setup_graphics_output(screen_info_record*,
                                            const efi_guid*, efi_uintn) {
  return EFI_NOT_FOUND;
}

extern "C" void destroy_screen_info_table(screen_info_record*) {}

// Nothing there: no TPM, no table.
extern "C" void install_tpm_event_log_table() {}

// Nothing there: no random source, so no seed table and no random bytes.
extern "C" efi_status install_random_seed_table() { return EFI_NOT_FOUND; }

extern "C" efi_status rng_fill(uint32_t, void*) { return EFI_NOT_FOUND; }
