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

// Bytes of the header event's data before its algorithm rows, and of one row.
constexpr uint32_t SPEC_ID_FIXED_SIZE = SPEC_ID_ALGORITHM_ROWS - TCG_PCR_EVENT_HEADER_SIZE;
constexpr uint32_t SPEC_ID_ROW_SIZE = 4;

// Sizes from the log are summed in 64 bits and checked against FOUR_GIB,
// the end of the 32-bit address space: a wrapped sum would name a tiny
// block.

uint64_t address_of(const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); }

const uint8_t* at(uint32_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

uint32_t event_size_field(const uint8_t* entry) {
  return read_le32(entry + TCG_PCR_EVENT_EVENT_SIZE);
}

// A first entry too short for the header event's fields is no TCG 2.0 header; its
// signature is not read past its own end.
bool is_tcg2_header(const uint8_t* header) {
  if (read_le32(header) != 0 || read_le32(header + 4) != EV_NO_ACTION) return false;
  for (uint32_t i = 0; i < TCG_PCR_EVENT_DIGEST_SIZE; ++i)
    if (header[TCG_PCR_EVENT_DIGEST + i] != 0) return false;
  if (event_size_field(header) < SPEC_ID_FIXED_SIZE) return false;
  return LIB_NAME(memcmp)(header + SPEC_ID_SIGNATURE, SPEC_ID_EVENT03,
                          sizeof SPEC_ID_EVENT03) == 0;
}

// The header's algorithm rows lie inside its own event, and that event
// below 4 GiB: the count cannot send the row search off the log.
bool header_rows_fit(const uint8_t* header) {
  uint64_t rows = read_le32(header + SPEC_ID_ALGORITHM_COUNT);
  uint64_t data = event_size_field(header);
  return SPEC_ID_FIXED_SIZE + SPEC_ID_ROW_SIZE * rows <= data &&
         address_of(header) + TCG_PCR_EVENT_HEADER_SIZE + data <= FOUR_GIB;
}

enum class measure { sized, unmeasurable, malformed };

// One TCG 2.0 form event: `unmeasurable` where the header names no size
// for it (counted as 0 bytes), `malformed` where the header contradicts
// itself or the event would run past 4 GiB.
measure measure_tcg2_event(const uint8_t* event, const uint8_t* header, uint64_t* size) {
  if (!is_tcg2_header(header)) return measure::unmeasurable;
  if (!header_rows_fit(header)) return measure::malformed;
  uint32_t algorithms = read_le32(header + SPEC_ID_ALGORITHM_COUNT);
  uint32_t digests = read_le32(event + TCG_PCR_EVENT2_DIGEST_COUNT);
  if (algorithms == 0 || algorithms != digests) return measure::unmeasurable;

  const uint64_t start = address_of(event);
  uint64_t position = TCG_PCR_EVENT2_DIGESTS;
  for (uint32_t d = 0; d < digests; ++d) {
    if (start + position + 2 > FOUR_GIB) return measure::malformed;
    uint16_t algorithm = read_le16(event + position);
    position += 2;
    uint32_t row = 0;
    while (row < algorithms &&
           read_le16(header + SPEC_ID_ALGORITHM_ROWS + SPEC_ID_ROW_SIZE * row) != algorithm)
      ++row;
    if (row == algorithms) return measure::unmeasurable;
    position += read_le16(header + SPEC_ID_ALGORITHM_ROWS + SPEC_ID_ROW_SIZE * row + 2);
  }
  if (start + position + 4 > FOUR_GIB) return measure::malformed;
  uint32_t event_size = read_le32(event + position);
  position += 4 + uint64_t(event_size);
  if (start + position > FOUR_GIB) return measure::malformed;
  if (read_le32(event + 4) == 0 && event_size == 0) return measure::unmeasurable;
  *size = position;
  return measure::sized;
}

// Bytes of final events the firmware's final-events table holds now.
uint32_t final_events_size(const uint8_t* header) {
  const auto* table = static_cast<const uint8_t*>(find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  if (table == nullptr) return 0;
  if (read_le32(table + FINAL_EVENTS_COUNT) == 0 && read_le32(table + FINAL_EVENTS_COUNT + 4) == 0)
    return 0;
  int32_t count = static_cast<int32_t>(read_le32(table + FINAL_EVENTS_COUNT));
  uint32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    // An event that cannot be measured stops the offset for good: every
    // later step would measure it again and add nothing.
    uint64_t size = 0;
    if (measure_tcg2_event(table + FINAL_EVENTS_FIRST + offset, header, &size) !=
        measure::sized)
      break;
    offset += static_cast<uint32_t>(size);
  }
  return offset;
}

// Bytes from the first entry to the end of the last, or false when the log
// does not add up: the last entry before the first, a TCG 2.0 header that
// runs into the last entry or holds fewer rows than it counts, or a size
// that does not fit the record.
bool log_size(uint8_t version, uint32_t first, uint32_t last, uint32_t* size) {
  const uint8_t* log = at(first);
  if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && is_tcg2_header(log) &&
      !header_rows_fit(log))
    return false;
  if (last == 0) {
    *size = 0;
    return true;
  }
  if (last < first) return false;
  uint64_t entry = 0;
  if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
    if (last != first &&
        uint64_t(first) + TCG_PCR_EVENT_HEADER_SIZE + event_size_field(log) > last)
      return false;
    if (measure_tcg2_event(at(last), log, &entry) == measure::malformed) return false;
  } else {
    entry = TCG_PCR_EVENT_HEADER_SIZE + uint64_t(event_size_field(at(last)));
  }
  uint64_t total = uint64_t(last - first) + entry;
  if (total > UINT32_MAX - TPM_LOG_RECORD_OVERHEAD || first + total > FOUR_GIB) return false;
  *size = static_cast<uint32_t>(total);
  return true;
}

}  // namespace

extern "C" uint32_t tcg2_event_size(const uint8_t* event, const uint8_t* header) {
  uint64_t size = 0;
  return measure_tcg2_event(event, header, &size) == measure::sized
             ? static_cast<uint32_t>(size)
             : 0;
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
  if (status != EFI_SUCCESS || first == 0) {
    version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &first, &last,
                               &truncated);
    if (status != EFI_SUCCESS || first == 0) return;
  }

  // A log that does not add up is not copied, as if there were none.
  uint32_t size = 0;
  if (!log_size(version, static_cast<uint32_t>(first), static_cast<uint32_t>(last), &size))
    return;
  const uint8_t* log = at(static_cast<uint32_t>(first));

  void* block = nullptr;
  if (bs->AllocatePool(EfiLoaderData, TPM_LOG_RECORD_OVERHEAD + size, &block) != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  uint32_t final_size = version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;

  auto* record = static_cast<tpm_event_log_record*>(block);
  LIB_NAME(memset)(record, 0, TPM_LOG_RECORD_OVERHEAD + size);
  record->size = size;
  record->final_events_preboot_size = final_size;
  record->version = version;
  LIB_NAME(memcpy)(record->log, log, size);
  if (bs->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, record) != EFI_SUCCESS)
    bs->FreePool(record);
}
