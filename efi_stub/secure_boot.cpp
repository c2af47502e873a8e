// Secure Boot state from the firmware's variables.
#include "efi_stub/secure_boot.h"

#include "efi_stub/console.h"
#include "efi_stub/stub_globals.h"

namespace {

constexpr efi_char16 SECURE_BOOT_NAME[] = u"SecureBoot";
constexpr efi_char16 SETUP_MODE_NAME[] = u"SetupMode";
constexpr efi_char16 MOK_STATE_NAME[] = u"MokSBStateRT";

// Only this value of "SetupMode" is setup mode, and only this value of a
// volatile "MokSBStateRT" turns validation off.
constexpr uint8_t SETUP_MODE_ON = 1;
constexpr uint8_t MOK_VALIDATION_OFF = 1;

// Each variable is read as one byte: a longer one answers
// EFI_BUFFER_TOO_SMALL.
efi_status read_byte(const efi_char16* name, const efi_guid* vendor,
                     uint32_t* attributes, uint8_t* byte) {
  efi_uintn size = 1;
  return efi_firmware()->RuntimeServices->GetVariable(name, vendor, attributes,
                                                      &size, byte);
}

}  // namespace

extern "C" secure_boot_state query_secure_boot_state() {
  uint8_t secure_boot;
  efi_status status =
      read_byte(SECURE_BOOT_NAME, &EFI_GLOBAL_VARIABLE, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }

  // A failed read leaves the preset 0: not in setup mode.
  uint8_t setup_mode = 0;
  read_byte(SETUP_MODE_NAME, &EFI_GLOBAL_VARIABLE, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == SETUP_MODE_ON) return SECURE_BOOT_DISABLED;

  // The shim's override counts only while it is volatile: a non-volatile
  // copy could have been planted by anyone who could write variables.
  uint8_t mok_state;
  uint32_t attributes;
  status = read_byte(MOK_STATE_NAME, &MOK_VARIABLE_GUID, &attributes, &mok_state);
  if (status == EFI_SUCCESS && (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 &&
      mok_state == MOK_VALIDATION_OFF)
    return SECURE_BOOT_DISABLED;

  stub_log(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}
