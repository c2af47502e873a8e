// The TPM event log, copied from the firmware's TCG2 protocol into a
// configuration table for the kernel.
#ifndef KIRVO_EFI_STUB_TPM_LOG_H
#define KIRVO_EFI_STUB_TPM_LOG_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"

constexpr uint32_t EV_NO_ACTION = 3;

// Fixed places in the log's first entry (a TCG 1.2 form event) that
// describe a TCG 2.0 log: its digest, the "Spec ID Event03" signature and the
// algorithm rows with their digest sizes.
constexpr uint32_t TCG_PCR_EVENT_DIGEST = 8;
constexpr uint32_t TCG_PCR_EVENT_DIGEST_SIZE = 20;
constexpr uint32_t TCG_PCR_EVENT_EVENT_SIZE = 28;
constexpr uint32_t TCG_PCR_EVENT_HEADER_SIZE = 32;
constexpr uint32_t SPEC_ID_SIGNATURE = 32;
constexpr uint32_t SPEC_ID_ALGORITHM_COUNT = 56;
constexpr uint32_t SPEC_ID_ALGORITHM_ROWS = 60;
// In a TCG 2.0 form event: the digest count, and where the digests begin.
constexpr uint32_t TCG_PCR_EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t TCG_PCR_EVENT2_DIGESTS = 12;
// The final-events table: u64 Version, u64 NumberOfEvents, then events.
constexpr uint32_t FINAL_EVENTS_COUNT = 8;
constexpr uint32_t FINAL_EVENTS_FIRST = 16;

// The table handed to the kernel: the log follows `version` directly, and
// three zero bytes follow the log. Pool memory, so 4-byte aligned at least.
struct __attribute__((packed, aligned(4))) tpm_event_log_record {
  uint32_t size;
  uint32_t final_events_preboot_size;
  uint8_t version;
  uint8_t log[];
};
static_assert(offsetof(tpm_event_log_record, size) == 0);
static_assert(offsetof(tpm_event_log_record, final_events_preboot_size) == 4);
static_assert(offsetof(tpm_event_log_record, version) == 8);
static_assert(offsetof(tpm_event_log_record, log) == 9);
constexpr uint32_t TPM_LOG_RECORD_OVERHEAD = 12;  // header and the three bytes

extern "C" {
// Installs the log table when the firmware has a TCG2 protocol and a log
// whose sizes add up. Silent but for a failed allocation.
void install_tpm_event_log_table();

// Bytes of one TCG 2.0 form event, by the digest sizes the log's first
// entry names; 0 when that header is no TCG 2.0 header, counts more
// algorithm rows than its event holds, names no size for one of the
// event's algorithms, when the event is empty or would run past 4 GiB.
uint32_t tcg2_event_size(const uint8_t* event, const uint8_t* header);
}

#endif
