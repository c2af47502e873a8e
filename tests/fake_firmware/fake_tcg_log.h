// TPM event logs as firmware keeps them, for the TCG2 fake
// (fake_protocols.h): a TCG 2.0 log opens with a "Spec ID Event03" header event
// naming its hash algorithms and their digest sizes, then holds events
// with one digest per algorithm; a TCG 1.2 log holds fixed-form events
// with one SHA-1 digest. The final-events table holds TCG 2.0 events
// measured after the log was handed out.
//
//   fake_tcg_log log = fake_tcg_log::tcg2({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}});
//   log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 10);
//   tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {log.address(), log.last_address()};
//
// Addresses are those of `bytes`: take them once the log is complete.
#ifndef KIRVO_TESTS_FAKE_TCG_LOG_H
#define KIRVO_TESTS_FAKE_TCG_LOG_H

#include <cstdint>
#include <vector>

#include "tests/fake_firmware/fake_protocols.h"

constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_SHA384 = 0x000C;
constexpr uint32_t EV_POST_CODE = 1;
constexpr uint32_t EV_SEPARATOR = 4;

struct fake_tcg_algorithm {
  uint16_t id;
  uint16_t digest_size;
};

struct fake_tcg_log {
  std::vector<uint8_t> bytes;
  std::vector<size_t> entries;  // offset of each entry, header first
  std::vector<fake_tcg_algorithm> algorithms;

  // A TCG 2.0 log holding only its header.
  static fake_tcg_log tcg2(std::vector<fake_tcg_algorithm> algorithms);
  // An empty TCG 1.2 log.
  static fake_tcg_log tcg1();

  // A TCG 2.0 form event with a digest of each named algorithm (its size
  // from the header's rows, or `unknown_size` for one the header lacks);
  // the event data bytes count up from 1.
  void add_event2(uint32_t pcr, uint32_t type, std::vector<uint16_t> digests,
                  uint32_t event_size, uint16_t unknown_size = 20);
  // A TCG 1.2 form event.
  void add_event1(uint32_t pcr, uint32_t type, uint32_t event_size);

  uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes.data()); }
  uint64_t entry_address(size_t i) const { return address() + entries.at(i); }
  uint64_t last_address() const { return entry_address(entries.size() - 1); }
  // Bytes from the first entry to the end of the last.
  size_t size() const { return bytes.size(); }
};

// The TCG2 final-events table: u64 Version 1, u64 NumberOfEvents, events.
struct fake_final_events {
  std::vector<uint8_t> bytes;

  explicit fake_final_events(uint64_t number_of_events = 0);
  // Appends the events of `log` after its header (entries 1 on).
  void append_events_of(const fake_tcg_log& log);
  void set_number_of_events(uint64_t n);
  void* table() { return bytes.data(); }
};

#endif
