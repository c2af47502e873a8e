// The random-seed table and rng_fill.
#include "efi_stub/random_seed.h"

#include "efi_stub/console.h"
#include "efi_stub/memory.h"
#include "efi_stub/stub_globals.h"
#include "lib/byte_order.h"
#include "lib/string_routines.h"

namespace {

// Builds the seed table for the kernel from firmware random bytes and any seed an earlier stage
// left behind. The new record is completed and installed before the old one is touched, so a
// failure at any step leaves the earlier table in place. rng_fill is the short path for callers
// that just want bytes; both entry points find the protocol through locate_rng.
constexpr uint32_t SEED_HEADER_SIZE = offsetof(random_seed_record, bytes);

// Returns null on failure with the reason in *status, which both callers pass on unchanged.
efi_rng_protocol* locate_rng(efi_status* status) {
  void* interface = nullptr;
  *status = efi_boot()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &interface);
  return *status == EFI_SUCCESS ? static_cast<efi_rng_protocol*>(interface) : nullptr;
}

// The size word of a table that may sit at any alignment.
uint32_t stored_size(const void* table) {
  return read_le32(table);
}

void warn_failure(bool previous) {
  stub_log(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
  if (previous) stub_log(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

extern "C" efi_status rng_fill(uint32_t count, void* buffer) {
  efi_status status;
  efi_rng_protocol* rng = locate_rng(&status);
  if (rng == nullptr) return status;
  return rng->GetRNG(rng, nullptr, count, static_cast<uint8_t*>(buffer));
}

extern "C" efi_status install_random_seed_table() {
  efi_status status;
  efi_rng_protocol* rng = locate_rng(&status);
  if (rng == nullptr) return status;

  auto* previous = static_cast<uint8_t*>(find_configuration_table(RANDOM_SEED_TABLE_GUID));
  uint32_t inherited = 0;
  if (previous != nullptr) {
    uint32_t size = stored_size(previous);
    // A larger seed is left out whole, not shortened: with 600 stored, inherited stays 0 and the
    // new table holds only the 32 fresh bytes.
    if (size <= MAX_INHERITED_SEED) inherited = size;
  }
  // At most 32 + 512 = 544, or 548 bytes with the header, so the sums cannot wrap.
  uint32_t size = RANDOM_SEED_SIZE + inherited;
  uint32_t record_bytes = SEED_HEADER_SIZE + size;

  efi_boot_services* bs = efi_boot();
  void* block = nullptr;
  // This memory type stays intact after boot services end, until the kernel has read its tables.
  status = bs->AllocatePool(EfiACPIReclaimMemory, record_bytes, &block);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
    if (previous != nullptr)
      stub_log(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
    return status;
  }
  auto* record = static_cast<random_seed_record*>(block);

  // Only EFI_UNSUPPORTED leads to a second try with the default algorithm; other errors go
  // straight to the cleanup.
  status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RANDOM_SEED_SIZE, record->bytes);
  if (status == EFI_UNSUPPORTED)
    status = rng->GetRNG(rng, nullptr, RANDOM_SEED_SIZE, record->bytes);
  if (status == EFI_SUCCESS) {
    record->size = size;
    if (inherited != 0)
      LIB_NAME(memcpy)(record->bytes + RANDOM_SEED_SIZE, previous + SEED_HEADER_SIZE,
                       inherited);
    // Installing under a GUID already present replaces its pointer, which detaches the previous
    // table.
    status = bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, record);
  }
  if (status != EFI_SUCCESS) {
    // Seed bytes never outlive a failure, not even in freed pool.
    LIB_NAME(memset)(record, 0, record_bytes);
    bs->FreePool(record);
    warn_failure(previous != nullptr);
    return status;
  }

  // Nonzero implies that previous exists. This must follow the installation, as until then the
  // firmware's list still points at the old table.
  if (inherited != 0) {
    LIB_NAME(memset)(previous + SEED_HEADER_SIZE, 0, inherited);
    bs->FreePool(previous);
  }
  return EFI_SUCCESS;
}
