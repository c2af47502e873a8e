// Steps of the UEFI road that are not built yet: graphics output and the
// screen-information table, the TPM event log, the Secure Boot state,
// device-tree files, the initial RAM disk and the random seed. Until each
// is written, its stand-in in not_yet_built.cpp answers "nothing there",
// as a machine without that feature would; stub_main calls them through
// the interfaces they will keep.
#ifndef KIRVO_EFI_STUB_NOT_YET_BUILT_H
#define KIRVO_EFI_STUB_NOT_YET_BUILT_H

#include <cstdint>

#include "efi_stub/efi.h"

struct screen_info_record;

enum secure_boot_state : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

extern "C" {
screen_info_record* create_screen_info_table();
efi_status setup_graphics_output(screen_info_record* record,
                                 const efi_guid* protocol,
                                 efi_uintn handle_buffer_size);
void destroy_screen_info_table(screen_info_record* record);

void install_tpm_event_log_table();

secure_boot_state query_secure_boot_state();

efi_status load_files_from_option(const efi_loaded_image_protocol* image,
                                  const efi_char16* prefix,
                                  uint32_t prefix_size, uint32_t soft_ceiling,
                                  uint32_t hard_ceiling, uint32_t* address,
                                  uint32_t* size);

efi_status load_initrd_from_media_path(const efi_loaded_image_protocol* image,
                                       uint32_t* address, uint32_t* size,
                                       uint32_t soft_limit,
                                       uint32_t hard_limit);

efi_status install_random_seed_table();
efi_status rng_fill(uint32_t count, void* buffer);
}

#endif
