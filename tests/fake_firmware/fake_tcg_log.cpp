// TPM event logs for the TCG2 fake; see fake_tcg_log.h.
#include "tests/fake_firmware/fake_tcg_log.h"

#include <cstring>

namespace {

// Builds byte images of TPM event logs and of the final-events table in vectors, with integers
// written little-endian whatever the host's byte order. A log starts from one of the two
// factories, then grows by appended events, each recording its starting offset first. Those
// offsets stay valid when the vector reallocates, and they let the final-events table copy a log's
// events without its header.
constexpr uint32_t EV_NO_ACTION_EVENT = 3;

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// The pattern wraps at a byte: size 3 gives 1, 2, 3, and the 256th byte is 0.
void put_data(std::vector<uint8_t>& b, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) b.push_back(uint8_t(i + 1));
}

}  // namespace

fake_tcg_log fake_tcg_log::tcg2(std::vector<fake_tcg_algorithm> algorithms) {
  fake_tcg_log log;
  log.algorithms = algorithms;
  // Built apart from the log because its size must be written ahead of it. With two algorithms it
  // takes 37 bytes, so after the 32 bytes before it the first event starts at offset 69.
  std::vector<uint8_t> spec_id;
  const char signature[16] = "Spec ID Event03";
  spec_id.insert(spec_id.end(), signature, signature + 16);
  put32(spec_id, 0);     // platformClass: client
  spec_id.push_back(0);  // specVersionMinor
  spec_id.push_back(2);  // specVersionMajor
  spec_id.push_back(0);  // specErrata
  spec_id.push_back(1);  // uintnSize: 32-bit UINTN
  put32(spec_id, static_cast<uint32_t>(algorithms.size()));
  for (const fake_tcg_algorithm& a : algorithms) {
    put16(spec_id, a.id);
    put16(spec_id, a.digest_size);
  }
  spec_id.push_back(0);  // vendorInfoSize

  log.entries.push_back(0);
  put32(log.bytes, 0);             // PCRIndex
  put32(log.bytes, EV_NO_ACTION_EVENT);
  log.bytes.insert(log.bytes.end(), 20, 0);  // Digest
  put32(log.bytes, static_cast<uint32_t>(spec_id.size()));
  log.bytes.insert(log.bytes.end(), spec_id.begin(), spec_id.end());
  return log;
}

fake_tcg_log fake_tcg_log::tcg1() { return fake_tcg_log{}; }

void fake_tcg_log::add_event2(uint32_t pcr, uint32_t type,
                              std::vector<uint16_t> digests,
                              uint32_t event_size, uint16_t unknown_size) {
  entries.push_back(bytes.size());
  put32(bytes, pcr);
  put32(bytes, type);
  put32(bytes, static_cast<uint32_t>(digests.size()));
  for (uint16_t id : digests) {
    put16(bytes, id);
    // Stays in force when no header row matches the id; among duplicate rows the last one wins.
    uint16_t size = unknown_size;
    for (const fake_tcg_algorithm& a : algorithms)
      if (a.id == id) size = a.digest_size;
    bytes.insert(bytes.end(), size, uint8_t(0xA0 + id));
  }
  put32(bytes, event_size);
  put_data(bytes, event_size);
}

void fake_tcg_log::add_event1(uint32_t pcr, uint32_t type, uint32_t event_size) {
  entries.push_back(bytes.size());
  put32(bytes, pcr);
  put32(bytes, type);
  bytes.insert(bytes.end(), 20, uint8_t(0x5A));
  put32(bytes, event_size);
  put_data(bytes, event_size);
}

fake_final_events::fake_final_events(uint64_t number_of_events) {
  put64(bytes, 1);
  put64(bytes, number_of_events);
}

// Leaves NumberOfEvents alone, so the caller sets it separately. The insert may move the bytes, so
// call table() afterwards.
void fake_final_events::append_events_of(const fake_tcg_log& log) {
  if (log.entries.size() < 2) return;
  bytes.insert(bytes.end(), log.bytes.begin() + log.entries[1], log.bytes.end());
}

void fake_final_events::set_number_of_events(uint64_t n) {
  for (int i = 0; i < 8; ++i) bytes[8 + i] = uint8_t(n >> (8 * i));
}
