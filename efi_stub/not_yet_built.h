// Steps of the UEFI road that are not built yet: graphics output and the
// screen-information table, the TPM event log and the random seed. Until each
// is written, its stand-in in not_yet_built.cpp answers "nothing there",
// as a machine without that feature would; stub_main calls them through
// the interfaces they will keep.
#ifndef KIRVO_EFI_STUB_NOT_YET_BUILT_H
#define KIRVO_EFI_STUB_NOT_YET_BUILT_H

#include <cstdint>

#include "efi_stub/efi.h"

struct screen_info_record;

extern "C" {
screen_info_record* create_screen_info_table();
efi_status setup_graphics_output(screen_info_record* record,
                                 const efi_guid* protocol,
                                 efi_uintn handle_buffer_size);
void destroy_screen_info_table(screen_info_record* record);

void install_tpm_event_log_table();

efi_status install_random_seed_table();
efi_status rng_fill(uint32_t count, void* buffer);
}

#endif
