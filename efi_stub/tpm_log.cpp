// The TPM event-log table. Firmware logs are byte-packed: every field is
// read a byte at a time.
#include "efi_stub/tpm_log.h"

#include "efi_stub/console.h"
#include "efi_stub/memory.h"
#include "efi_stub/stub_globals.h"
#include "lib/byte_order.h"
#include "lib/string_routines.h"

namespace {

// "Spec ID Event03" with its NUL.
constexpr char SPEC_ID_EVENT03[16] = "Spec ID Event03";

// A TCG 2.0 log opens with a 1.2 form entry for PCR 0 of type EV_NO_ACTION with an all-zero
// digest. The signature is compared over 16 bytes, so its NUL must match too.
bool is_tcg2_header(const uint8_t* header) {
  if (read_le32(header) != 0 || read_le32(header + 4) != EV_NO_ACTION) return false;
  for (uint32_t i = 0; i < TCG_PCR_EVENT_DIGEST_SIZE; ++i)
    if (header[TCG_PCR_EVENT_DIGEST + i] != 0) return false;
  return LIB_NAME(memcmp)(header + SPEC_ID_SIGNATURE, SPEC_ID_EVENT03,
                          sizeof SPEC_ID_EVENT03) == 0;
}

// Bytes of final events the firmware's final-events table holds now.
uint32_t final_events_size(const uint8_t* header) {
  const auto* table = static_cast<const uint8_t*>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (table == nullptr) return 0;
  // The 64-bit event count is tested in two halves, but only the low half drives the loop below.
  if (read_le32(table + FINAL_EVENTS_COUNT) == 0 && read_le32(table + FINAL_EVENTS_COUNT + 4) == 0)
    return 0;
  int32_t count = static_cast<int32_t>(read_le32(table + FINAL_EVENTS_COUNT));
  uint32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t size = tcg2_event_size(table + FINAL_EVENTS_FIRST + offset, header);
    // An event that cannot be measured stops the offset for good: every
    // later step would measure it again and add nothing.
    if (size == 0) break;
    offset += size;
  }
  return offset;
}

// Keeps the low 32 bits, the pointer width here; address 0 becomes null, which the caller tests
// for the last entry.
const uint8_t* at(efi_physical_address address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(address)));
}

}  // namespace

// Walks the digests to find where the event ends, since their sizes are known only from the
// header's algorithm rows. With a 20-byte and a 32-byte digest and 8 bytes of event data: 12 + (2
// + 20) + (2 + 32) + 4 + 8 = 80.
extern "C" uint32_t tcg2_event_size(const uint8_t* event, const uint8_t* header) {
  uint32_t algorithms = read_le32(header + SPEC_ID_ALGORITHM_COUNT);
  uint32_t digests = read_le32(event + TCG_PCR_EVENT2_DIGEST_COUNT);
  if (!is_tcg2_header(header) || algorithms == 0 || algorithms != digests) return 0;

  uint32_t position = TCG_PCR_EVENT2_DIGESTS;
  for (uint32_t d = 0; d < digests; ++d) {
    uint16_t algorithm = read_le16(event + position);
    position += 2;
    uint32_t row = 0;
    // Each row is a 16-bit algorithm id and a 16-bit digest size, so the event may list its
    // digests in a different order from the header.
    while (row < algorithms &&
           read_le16(header + SPEC_ID_ALGORITHM_ROWS + 4 * row) != algorithm)
      ++row;
    if (row == algorithms) return 0;
    position += read_le16(header + SPEC_ID_ALGORITHM_ROWS + 4 * row + 2);
  }
  uint32_t event_size = read_le32(event + position);
  position += 4 + event_size;
  if (read_le32(event + 4) == 0 && event_size == 0) return 0;
  return position;
}

extern "C" void install_tpm_event_log_table() {
  efi_boot_services* bs = efi_boot();
  void* interface = nullptr;
  if (bs->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr, &interface) != EFI_SUCCESS) return;
  auto* tcg2 = static_cast<efi_tcg2_protocol*>(interface);

  efi_physical_address first = 0, last = 0;
  efi_boolean truncated = 0;
  uint8_t version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  efi_status status =
      tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &first, &last, &truncated);
  // Success with a zero first address counts as no log, and the older format is tried next.
  if (status != EFI_SUCCESS || first == 0) {
    version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &first, &last,
                               &truncated);
    if (status != EFI_SUCCESS || first == 0) return;
  }

  const uint8_t* log = at(first);
  const uint8_t* last_entry = at(last);
  uint32_t size = 0;
  if (last_entry != nullptr) {
    // The firmware gives the start of the last entry, not the log's end, so that entry's own size
    // is added. A null last entry leaves size 0, and an empty log is still installed.
    size = static_cast<uint32_t>(last) - static_cast<uint32_t>(first);
    if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
      size += tcg2_event_size(last_entry, log);
    else
      size += TCG_PCR_EVENT_HEADER_SIZE + read_le32(last_entry + TCG_PCR_EVENT_EVENT_SIZE);
  }

  void* block = nullptr;
  if (bs->AllocatePool(EfiLoaderData, TPM_LOG_RECORD_OVERHEAD + size, &block) != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  // A 1.2 log has no algorithm rows to measure final events with, so it records 0.
  uint32_t final_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;

  auto* record = static_cast<tpm_event_log_record*>(block);
  // For a 100-byte log this clears 112 bytes: the log fills offsets 9 to 108, and 109 to 111 stay
  // zero.
  LIB_NAME(memset)(record, 0, TPM_LOG_RECORD_OVERHEAD + size);
  record->size = size;
  record->final_events_preboot_size = final_size;
  record->version = version;
  LIB_NAME(memcpy)(record->log, log, size);
  // Once installed, the table refers to this block, so it is freed only on failure.
  if (bs->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, record) != EFI_SUCCESS)
    bs->FreePool(record);
}
