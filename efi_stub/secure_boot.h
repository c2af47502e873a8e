// Whether UEFI Secure Boot is in force for this boot, from the firmware's
// variables. The one consumer compares the answer with
// SECURE_BOOT_DISABLED: files named on the command line are read only
// then, so an unknown state counts as enforced.
#ifndef KIRVO_EFI_STUB_SECURE_BOOT_H
#define KIRVO_EFI_STUB_SECURE_BOOT_H

#include <cstdint>

#include "efi_stub/efi.h"

enum secure_boot_state : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,  // "SecureBoot" unreadable, other than absent
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

extern "C" {
// Reads "SecureBoot", "SetupMode" and the shim's volatile "MokSBStateRT"
// override, one byte each, through GetVariable. Allocates nothing; prints
// at most one line: an error when "SecureBoot" cannot be read, or
// "UEFI Secure Boot is enabled." when it is enforced.
secure_boot_state query_secure_boot_state();
}

#endif
