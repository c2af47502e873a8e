// The TPM event-log table against the fake TCG2 protocol and logs built
// as firmware keeps them.
#include "efi_stub/tpm_log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_protocols.h"
#include "tests/fake_firmware/fake_tcg_log.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

// Two banks, as firmware with SHA-1 and SHA-256 PCR banks logs them.
fake_tcg_log two_bank_log() {
  // Each event with both digests takes 12 + (2 + 20) + (2 + 32) + 4 = 72 bytes plus its data; the
  // sizes expected below rest on that sum.
  return fake_tcg_log::tcg2({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}});
}

// Stores only the addresses as they stand at the call, so events are added and bytes damaged
// first, and the log has to outlive the install call.
void serve(fake_tcg2& tcg2, uint32_t format, const fake_tcg_log& log) {
  tcg2.logs[format] = {log.address(), log.last_address()};
}

class TpmLog : public stub_test {
 protected:
  // Null when no record was installed, which callers check before reading a field.
  const tpm_event_log_record* installed() {
    return static_cast<const tpm_event_log_record*>(fw.table(TPM_EVENT_LOG_TABLE_GUID));
  }

  // The installed record: its fields, the log copied from the first
  // entry, three zero bytes behind it, in a 12 + size byte loader-data
  // block that stays for the kernel.
  void expect_record(uint8_t version, const fake_tcg_log& log, uint32_t size,
                     uint32_t final_size) {
    const tpm_event_log_record* r = installed();
    // A fatal check leaves only this helper, not the calling test, so tests call it late and need
    // nothing from it afterwards.
    ASSERT_NE(r, nullptr);
    keep_pool(r);
    EXPECT_EQ(r->version, version);
    EXPECT_EQ(r->size, size);
    EXPECT_EQ(r->final_events_preboot_size, final_size);
    // Checked before the ranges below are formed: a size beyond the log would run the comparison
    // past the end of its bytes.
    ASSERT_LE(size, log.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(r->log, r->log + size),
              std::vector<uint8_t>(log.bytes.begin(), log.bytes.begin() + size));
    EXPECT_EQ(std::vector<uint8_t>(r->log + size, r->log + size + 3), std::vector<uint8_t>(3, 0));
    // Exactly one block also shows that nothing else allocated on the way was left behind, and it
    // makes the index 0 below valid.
    ASSERT_EQ(fw.pool_blocks().size(), 1u);
    EXPECT_EQ(fw.pool_blocks()[0].size, 12 + size);
    EXPECT_EQ(fw.pool_blocks()[0].type, EfiLoaderData);
  }
};

// No fake_tcg2 is put on the firmware here, so the lookup finds nothing; that is an ordinary
// machine, not an error, hence no output and no allocation.
TEST_F(TpmLog, NoProtocolIsSilent) {
  install_tpm_event_log_table();
  EXPECT_EQ(fw.table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.calls("AllocatePool"), 0u);
  EXPECT_EQ(fw.output_ascii(), "");
}

TEST_F(TpmLog, Tcg2LogCopiedWhole) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 7);
  log.add_event2(7, EV_SEPARATOR, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 10);
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  install_tpm_event_log_table();
  // The last entry: 12 + (2 + 20) + (2 + 32) + 4 + 10 = 82 bytes.
  EXPECT_EQ(log.bytes.size() - log.entries.back(), 82u);
  expect_record(2, log, static_cast<uint32_t>(log.bytes.size()), 0);
  // A usable TCG 2.0 log ends the search: the 1.2 format is not even asked for.
  EXPECT_EQ(tcg2.formats_asked, std::vector<uint32_t>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2});
  EXPECT_EQ(fw.output_ascii(), "");
}

// The sizes of TCG 2.0 logs whose last entry or header cannot be
// measured: what is copied ends where the last entry begins.
struct size_case {
  const char* what;
  // Runs on a log that already holds the header and one good event with 3 bytes of data, and adds
  // or changes what makes the case.
  void (*damage)(fake_tcg_log& log);
  // True when the last entry is copied too; false when the copy stops at its first byte.
  bool last_measured;
};

// The header gives digest sizes for SHA-1 and SHA-256 alone, so nothing in the log says how long
// the SHA-384 digest is and the event's end cannot be found.
void unknown_algorithm(fake_tcg_log& log) {
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA384}, 4, 48);
}
// Replaces the whole log, the earlier event included: a header listing no algorithms, then one
// event without digests.
void no_algorithms(fake_tcg_log& log) {
  log = fake_tcg_log::tcg2({});
  log.add_event2(0, EV_POST_CODE, {}, 4);
}
void bad_signature_byte(fake_tcg_log& log) {
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 4);
  // The header entry has 32 bytes before its event data, and the signature's 15 characters fill
  // data bytes 0 to 14, so its NUL is data byte 15.
  log.bytes[32 + 15] = '!';  // the NUL behind "Spec ID Event03"
}
void nonzero_header_digest(fake_tcg_log& log) {
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 4);
  // The digest follows the 4-byte PCR index and the 4-byte type, so 8 + 19 = 27 is its last byte;
  // a check that stops short of all 20 bytes would miss it.
  log.bytes[8 + 19] = 1;
}
void header_pcr_not_zero(fake_tcg_log& log) {
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 4);
  log.bytes[0] = 1;
}
void header_not_no_action(fake_tcg_log& log) {
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 4);
  // The type field starts at byte 4, behind the PCR index; the header stays intact otherwise, so
  // the type alone must rule it out.
  log.bytes[4] = 1;
}
// One known digest where the header lists two: the algorithm could be sized, but the count
// disagrees with the header.
void digest_count_differs(fake_tcg_log& log) {
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1}, 4);
}
// Both digests are present; only the zero type together with the zero data size makes the entry
// count as empty. The next case differs in the type alone.
void empty_event(fake_tcg_log& log) {
  log.add_event2(0, 0, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 0);
}
void empty_data_only(fake_tcg_log& log) {
  log.add_event2(0, EV_SEPARATOR, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 0);
}

using Tcg2LogSize = stub_test_with_param<size_case>;

TEST_P(Tcg2LogSize, EndsAtTheLastMeasurableByte) {
  const size_case& c = GetParam();
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 3);
  c.damage(log);
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  install_tpm_event_log_table();
  const auto* r = static_cast<const tpm_event_log_record*>(fw.table(TPM_EVENT_LOG_TABLE_GUID));
  ASSERT_NE(r, nullptr);
  keep_pool(r);
  EXPECT_EQ(r->version, 2);
  // Entries are byte offsets from the log's start. In UnknownAlgorithm the copy is the header and
  // the first event of 72 + 3 = 75 bytes; in EmptyDataOnly the last event's 72 bytes are included
  // as well.
  EXPECT_EQ(r->size, c.last_measured ? log.bytes.size() : log.entries.back());
}

INSTANTIATE_TEST_SUITE_P(
    Logs, Tcg2LogSize,
    testing::Values(size_case{"UnknownAlgorithm", unknown_algorithm, false},
                    size_case{"NoAlgorithms", no_algorithms, false},
                    size_case{"BadSignatureByte", bad_signature_byte, false},
                    size_case{"NonzeroHeaderDigest", nonzero_header_digest, false},
                    size_case{"HeaderPcrNotZero", header_pcr_not_zero, false},
                    size_case{"HeaderNotNoAction", header_not_no_action, false},
                    size_case{"DigestCountDiffers", digest_count_differs, false},
                    size_case{"EmptyEvent", empty_event, false},
                    // Type non-zero: an event without data still counts.
                    size_case{"EmptyDataOnly", empty_data_only, true}),
    [](const testing::TestParamInfo<size_case>& info) { return std::string(info.param.what); });

// ----- logs that do not add up

// Fake RAM with an unmapped page right behind it: a log copied to end
// there faults on any read past its last byte.
constexpr uint64_t GUARDED_RAM = 0x70000000;
constexpr uint64_t GUARDED_PAGES = 4;

const uint8_t* place_before_guard(fake_firmware& fw, const std::vector<uint8_t>& bytes) {
  fw.add_memory(GUARDED_RAM, GUARDED_PAGES, EfiBootServicesData);
  fw.add_memory(GUARDED_RAM + GUARDED_PAGES * 4096, 1, EfiReservedMemoryType, EFI_MEMORY_WB,
                /*backed=*/false);
  auto* at = reinterpret_cast<uint8_t*>(GUARDED_RAM + GUARDED_PAGES * 4096 - bytes.size());
  std::memcpy(at, bytes.data(), bytes.size());
  return at;
}

void set_le32(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(offset + i) = uint8_t(v >> (8 * i));
}

uint32_t last_offset(const fake_tcg_log& log) { return uint32_t(log.entries.back()); }

// Each builder damages a log and returns where its last entry is said to
// be, in bytes from the first (negative: before it, INT64_MIN: address 0).
struct malformed_case {
  const char* what;
  uint32_t format;
  int64_t (*build)(fake_tcg_log& log);
};

fake_tcg_log tcg1_log() {
  fake_tcg_log log = fake_tcg_log::tcg1();
  log.add_event1(0, EV_POST_CODE, 9);
  log.add_event1(4, EV_SEPARATOR, 13);
  return log;
}

fake_tcg_log tcg2_log() {
  fake_tcg_log log = two_bank_log();
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 7);
  log.add_event2(7, EV_SEPARATOR, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 10);
  return log;
}

// The last entry's EventSize field: at 28 in the TCG 1.2 form, behind the
// two digests (12 + 22 + 34) in the TCG 2.0 form.
constexpr size_t TCG1_EVENT_SIZE_AT = 28;
constexpr size_t TCG2_EVENT_SIZE_AT = 68;
constexpr size_t ALGORITHM_COUNT_AT = 56;

const malformed_case MALFORMED[] = {
    // 32 + EventSize wraps to 16.
    {"Tcg12EntryWraps", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg1_log();
       set_le32(log.bytes, last_offset(log) + TCG1_EVENT_SIZE_AT, 0xFFFFFFF0);
       return last_offset(log);
     }},
    // The log's size is 0xFFFFFFF8: the record's 12 more wrap to 4.
    {"Tcg12RecordWraps", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg1_log();
       set_le32(log.bytes, last_offset(log) + TCG1_EVENT_SIZE_AT,
                0xFFFFFFF8u - 32 - last_offset(log));
       return last_offset(log);
     }},
    {"Tcg2EntryWraps", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg2_log();
       set_le32(log.bytes, last_offset(log) + TCG2_EVENT_SIZE_AT, 0xFFFFFFF0);
       return last_offset(log);
     }},
    {"Tcg2RecordWraps", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg2_log();
       set_le32(log.bytes, last_offset(log) + TCG2_EVENT_SIZE_AT,
                0xFFFFFFF8u - 72 - last_offset(log));
       return last_offset(log);
     }},
    // A count of 0x40000001, matched by the last entry's digest count: the
    // row search would run off the log.
    {"Tcg2AlgorithmCountBeyondTheHeader", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg2_log();
       set_le32(log.bytes, ALGORITHM_COUNT_AT, 0x40000001);
       set_le32(log.bytes, last_offset(log) + TCG_PCR_EVENT2_DIGEST_COUNT, 0x40000001);
       return last_offset(log);
     }},
    // Three rows counted, two held (28 + 12 > 37 bytes of event data).
    {"Tcg2OneRowMoreThanHeld", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg2_log();
       set_le32(log.bytes, ALGORITHM_COUNT_AT, 3);
       return last_offset(log);
     }},
    // The header's rows are read for the final events even without a last entry.
    {"Tcg2AlgorithmCountBeyondTheHeaderNoLastEntry", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg2_log();
       set_le32(log.bytes, ALGORITHM_COUNT_AT, 0x40000001);
       return INT64_MIN;
     }},
    // The header's EventSize reaches into the last entry.
    {"Tcg2HeaderRunsIntoTheLastEntry", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg2_log();
       set_le32(log.bytes, TCG_PCR_EVENT_EVENT_SIZE, last_offset(log) - 32 + 1);
       return last_offset(log);
     }},
    {"Tcg2LastBeforeFirst", EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg2_log();
       return -0x100;
     }},
    {"Tcg12LastBeforeFirst", EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
     [](fake_tcg_log& log) -> int64_t {
       log = tcg1_log();
       return -0x100;
     }},
};

using MalformedLog = stub_test_with_param<malformed_case>;

TEST_P(MalformedLog, IsNotCopied) {
  const malformed_case& c = GetParam();
  fake_tcg2 tcg2(fw);
  fake_tcg_log log;
  int64_t last = c.build(log);
  const uint8_t* first = place_before_guard(fw, log.bytes);
  uint64_t address = reinterpret_cast<uintptr_t>(first);
  tcg2.logs[c.format] = {address, last == INT64_MIN ? 0 : uint64_t(int64_t(address) + last)};
  // Final events the header measures, as firmware keeps them.
  fake_tcg_log later = two_bank_log();
  later.add_event2(1, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 6);
  fake_final_events table(1);
  table.append_events_of(later);
  fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table.table());

  install_tpm_event_log_table();
  EXPECT_EQ(fw.table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.calls("AllocatePool"), 0u);
  EXPECT_EQ(fw.output_ascii(), "");
}

INSTANTIATE_TEST_SUITE_P(Logs, MalformedLog, testing::ValuesIn(MALFORMED),
                         [](const testing::TestParamInfo<malformed_case>& info) {
                           return std::string(info.param.what);
                         });

// The bounds cost a log that adds up nothing: one that ends at an
// unmapped page is still copied whole.
TEST_F(TpmLog, LogEndingAtAnUnmappedPageCopiedWhole) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = tcg2_log();
  const uint8_t* first = place_before_guard(fw, log.bytes);
  uint64_t address = reinterpret_cast<uintptr_t>(first);
  tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {address, address + last_offset(log)};
  install_tpm_event_log_table();
  expect_record(2, log, uint32_t(log.bytes.size()), 0);
}

// The header is itself the last entry here, and it is not measured as an event, so a version 2
// record is installed with nothing copied. The same log served as TCG 1.2 is copied whole.
TEST_F(TpmLog, HeaderOnlyLogHasSizeZero) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  install_tpm_event_log_table();
  expect_record(2, log, 0, 0);
}

// Final events: the bytes of events the firmware's final-events table
// already holds, measured by the log's header.
struct final_case {
  const char* what;
  // Set apart from the number of events really present, so a case can claim fewer or absurdly
  // many.
  uint64_t number_of_events;
  unsigned events;        // events put in the table
  int unmeasurable;       // index of an event naming an unknown algorithm, or -1
  unsigned counted;       // events whose bytes are counted
};

// Derives from TpmLog for expect_record, which checks the counted bytes along with the rest of the
// record.
class FinalEvents : public TpmLog, public testing::WithParamInterface<final_case> {};

TEST_P(FinalEvents, Counted) {
  const final_case& c = GetParam();
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 5);
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);

  // Serves only as a builder for the events put in the final-events table; the firmware never
  // serves it as a log.
  fake_tcg_log later = two_bank_log();
  for (unsigned i = 0; i < c.events; ++i) {
    // The -1 of the other cases matches no index. An unmeasurable event names SHA-384 first, which
    // the served log's header does not size.
    if (int(i) == c.unmeasurable)
      later.add_event2(1, EV_POST_CODE, {TPM_ALG_SHA384, TPM_ALG_SHA256}, 1, 48);
    else
      later.add_event2(1 + i, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 8 + i);
  }
  fake_final_events table(c.number_of_events);
  table.append_events_of(later);
  fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table.table());

  install_tpm_event_log_table();
  uint32_t expected = 0;
  // Entry 0 is the header, so event i starts at entry i + 1 and ends at the next entry or at the
  // end of the bytes. Three events give 80 + 81 + 82 = 243; with the second unmeasurable, counting
  // stops after 80 although the third could be measured.
  for (unsigned i = 0; i < c.counted; ++i)
    expected += uint32_t((i + 2 < later.entries.size() ? later.entries[i + 2] : later.bytes.size()) -
                         later.entries[i + 1]);
  expect_record(2, log, uint32_t(log.bytes.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Tables, FinalEvents,
    testing::Values(final_case{"None", 0, 0, -1, 0},
                    final_case{"ThreeMeasurable", 3, 3, -1, 3},
                    final_case{"SecondUnmeasurable", 3, 3, 1, 1},
                    final_case{"FewerCountedThanHeld", 2, 3, -1, 2},
                    // The low 32 bits are the count: none.
                    final_case{"Count2To32", 0x100000000ull, 3, -1, 0},
                    // Taken as signed: no steps.
                    final_case{"NegativeCount", 0x80000000ull, 3, -1, 0}),
    [](const testing::TestParamInfo<final_case>& info) { return std::string(info.param.what); });

TEST_F(TpmLog, LastEntryZeroStillCountsFinalEvents) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  // Set by hand because serve would fill in the real last entry; the log itself has a valid
  // address, so its header can still size the final events.
  tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {log.address(), 0};
  fake_tcg_log later = two_bank_log();
  later.add_event2(1, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 6);
  fake_final_events table(1);
  table.append_events_of(later);
  fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table.table());
  install_tpm_event_log_table();
  expect_record(2, log, 0, 12 + 22 + 34 + 4 + 6);
}

TEST_F(TpmLog, Tcg12FallbackCountsNoFinalEvents) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = fake_tcg_log::tcg1();
  log.add_event1(0, EV_POST_CODE, 9);
  log.add_event1(4, EV_SEPARATOR, 13);
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
  // A table with one measurable event is present, so the zero expected below means it was ignored,
  // not that it was missing.
  fake_tcg_log later = two_bank_log();
  later.add_event2(1, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 6);
  fake_final_events table(1);
  table.append_events_of(later);
  fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table.table());

  install_tpm_event_log_table();
  // (last - first) + 32 + the last entry's EventSize.
  EXPECT_EQ(log.bytes.size(), log.entries.back() + 32 + 13);
  expect_record(1, log, uint32_t(log.bytes.size()), 0);
  EXPECT_EQ(tcg2.formats_asked, (std::vector<uint32_t>{EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                                                       EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2}));
}

// Final events belong to TCG 2.0 logs only: a log served as TCG 1.2 gets
// none counted, even when its first entry reads as a TCG 2.0 header.
TEST_F(TpmLog, Tcg12LogNeverCountsFinalEvents) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  // This is the header-only log that gives size 0 when served as TCG 2.0; here its single entry
  // counts in full.
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
  fake_tcg_log later = two_bank_log();
  later.add_event2(1, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 6);
  fake_final_events table(1);
  table.append_events_of(later);
  fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, table.table());
  install_tpm_event_log_table();
  // The header alone, measured the TCG 1.2 way: 32 + its EventSize.
  expect_record(1, log, uint32_t(log.bytes.size()), 0);
}

TEST_F(TpmLog, Tcg2LogAtAddressZeroFallsBackToTcg12) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = fake_tcg_log::tcg1();
  log.add_event1(0, EV_POST_CODE, 2);
  // The firmware does answer for this format, but with a null log, which has to count as no log
  // and lead on to TCG 1.2.
  tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {0, 0};
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, log);
  install_tpm_event_log_table();
  expect_record(1, log, uint32_t(log.bytes.size()), 0);
}

TEST_F(TpmLog, NeitherFormatIsSilent) {
  fake_tcg2 tcg2(fw);
  // The two formats fail differently: TCG 2.0 has no entry at all, TCG 1.2 has one with a null
  // address.
  tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {0, 0};
  install_tpm_event_log_table();
  EXPECT_EQ(tcg2.formats_asked.size(), 2u);
  EXPECT_EQ(fw.table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.calls("AllocatePool"), 0u);
  EXPECT_EQ(fw.output_ascii(), "");
}

TEST_F(TpmLog, AllocationFailureIsReported) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  // Even this log, with nothing to copy, needs a 12-byte record, so the failing allocation is
  // reached.
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log_table();
  EXPECT_EQ(fw.table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.output_ascii(), "EFI stub: ERROR: Unable to allocate memory for event log\r\n");
}

TEST_F(TpmLog, InstallationFailureFreesTheRecordSilently) {
  fake_tcg2 tcg2(fw);
  fake_tcg_log log = two_bank_log();
  log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 5);
  serve(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log);
  fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  install_tpm_event_log_table();
  EXPECT_EQ(fw.table(TPM_EVENT_LOG_TABLE_GUID), nullptr);
  // The record must be freed by the code itself, since without a table nobody could find it later.
  EXPECT_EQ(fw.calls("FreePool"), 1u);
  EXPECT_EQ(fw.output_ascii(), "");
}

}  // namespace
