// Memory map, page and configuration-table services against the fake
// firmware. Every case also checks what the firmware still holds.
#include "efi_stub/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fake_firmware/stub_test.h"

namespace {

// Runs the memory map, page and configuration-table helpers against a fake firmware. A test
// describes memory or tables to the fake, in some cases sets the nth call of a service to fail,
// and calls one helper with outputs preset to sentinels. It then compares the returned values with
// the fake's record of calls and with the pool and page blocks still allocated. Most behaviour is
// laid out in case tables that feed parameterized suites, while single tests cover changes between
// calls and refusals. Blocks that a successful helper leaves with the test are either freed
// through the matching helper or named to keep_pool or keep_pages.
auto* const UNTOUCHED_MAP = reinterpret_cast<efi_memory_descriptor*>(0x5A5A5A58);
// Both sentinels are nonzero, so a helper that cleared an output on failure would be noticed as
// well as one that stored a result there.
constexpr uint32_t UNTOUCHED = 0x5A5A5A5A;

// A caller's six locations, preset so that untouched ones show.
struct map_locals {
  efi_memory_descriptor* map = UNTOUCHED_MAP;
  efi_uintn map_size = UNTOUCHED;
  efi_uintn desc_size = UNTOUCHED;
  uint32_t version = UNTOUCHED;
  efi_uintn key = UNTOUCHED;
  efi_uintn buffer_size = UNTOUCHED;

  // The request holds pointers into this object, so the map_locals must stay in place for as long
  // as the request is used. Passing false leaves out the version and the key only; the other four
  // locations are still given.
  memory_map_request request(bool with_key_and_version = true) {
    return {&map,
            &map_size,
            &desc_size,
            with_key_and_version ? &version : nullptr,
            with_key_and_version ? &key : nullptr,
            &buffer_size};
  }
};

// n one-page descriptors that the code only reads (no host memory). The
// pool blocks are kept out of the map so that the sizes below count these
// descriptors alone.
void add_descriptors(fake_firmware& fw, unsigned n) {
  fw.set_pool_in_map(false);
  // Start and page count differ for each entry, and every third one has another type, so a wrong
  // step or a lost entry shows up when the map is compared.
  for (unsigned i = 0; i < n; ++i)
    fw.add_memory(0xC0000000ull + i * 0x100000ull, 1 + i,
                  i % 3 ? EfiConventionalMemory : EfiBootServicesData,
                  EFI_MEMORY_WB, false);
}

// The buffer holds the fake's map, one descriptor every desc_size bytes.
void expect_map_matches(const fake_firmware& fw, const map_locals& m) {
  const std::vector<fake_memory_region> map = fw.reported_map();
  // This has to stop the helper on a mismatch: the loop below reads one slot for each region the
  // fake reports and would run past the filled part of the buffer if the counts differed.
  ASSERT_EQ(m.map_size, map.size() * m.desc_size);
  const auto* p = reinterpret_cast<const uint8_t*>(m.map);
  for (const fake_memory_region& r : map) {
    efi_memory_descriptor d;
    // Copies one descriptor while the step below is desc_size. With 48-byte slots a step of sizeof
    // d would drift further from the true start at each entry.
    std::memcpy(&d, p, sizeof d);
    EXPECT_EQ(d.Type, r.type);
    EXPECT_EQ(d.PhysicalStart, r.start);
    EXPECT_EQ(d.NumberOfPages, r.pages);
    p += m.desc_size;
  }
}

std::vector<uint32_t> offered_sizes(const fake_firmware& fw) {
  std::vector<uint32_t> sizes;
  // The size offered at each GetMemoryMap call, in call order, shows how the helper grew its
  // buffer.
  for (const fake_map_call& c : fw.map_calls()) sizes.push_back(c.size_in);
  return sizes;
}

// ----- read_memory_map

struct read_case {
  const char* name;
  unsigned descriptors;
  uint32_t desc_size;
  // When false, a refusal for a too small buffer tells the needed map size but not the descriptor
  // size, so the spare room cannot be worked out yet.
  bool desc_size_on_too_small;
  std::vector<uint32_t> buffers;  // the size offered on each pass
};

using ReadMemoryMap = stub_test_with_param<read_case>;

// A pass is final once enough spare slots are left after the map. Otherwise the buffer is freed
// and a larger one tried, so n passes mean n allocations and n - 1 frees.
TEST_P(ReadMemoryMap, SizesEachPassFromTheFirmwaresLatestAnswer) {
  const read_case& c = GetParam();
  fw.set_descriptor_size(c.desc_size);
  fw.set_desc_size_on_too_small(c.desc_size_on_too_small);
  fw.set_descriptor_version(3);
  add_descriptors(fw, c.descriptors);

  map_locals m;
  auto request = m.request();
  ASSERT_EQ(read_memory_map(&request), EFI_SUCCESS);
  keep_pool(m.map);  // the caller's now

  EXPECT_EQ(offered_sizes(fw), c.buffers);
  EXPECT_EQ(m.buffer_size, c.buffers.back());
  EXPECT_EQ(m.desc_size, c.desc_size);
  EXPECT_EQ(m.version, 3u);
  // The key has to belong to the final pass: an allocation can change the memory map, and
  // ExitBootServices refuses a key that is out of date.
  EXPECT_EQ(m.key, fw.map_key());
  // Whole slots left after the map, by integer division: 1280 - 960 = 320 bytes at 40 each gives
  // 8, while 1280 - 1000 = 280 gives 7 and calls for another pass.
  EXPECT_GE((m.buffer_size - m.map_size) / m.desc_size, MAP_SLACK_DESCRIPTORS);
  expect_map_matches(fw, m);
  // Only the buffer handed back is still held, as loader data.
  ASSERT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(fw.pool_blocks()[0].address, m.map);
  // buffer_size is the whole allocation, spare slots included; map_size is only the part in use.
  EXPECT_EQ(fw.pool_blocks()[0].size, m.buffer_size);
  EXPECT_EQ(fw.pool_blocks()[0].type, EfiLoaderData);
  EXPECT_EQ(fw.calls("AllocatePool"), c.buffers.size());
  EXPECT_EQ(fw.calls("FreePool"), c.buffers.size() - 1);
  EXPECT_EQ(fw.calls("GetMemoryMap"), c.buffers.size());
}

// The first buffer is 1280 bytes whatever the descriptor size. TooSmall needs 33 x 40 = 1320, so
// the retry offers 1320 + 320 = 1640. FullBufferGrows fits exactly but has no spare slot, hence
// 1280 + 320 = 1600. Size48SevenSpare uses 19 x 48 = 912, leaving 368 bytes or 7 whole slots, and
// goes on to 912 + 384 = 1296. In the last row 1320 bytes hold the map with nothing spare, and
// only that pass supplies the 40 needed to reach 1640.
INSTANTIATE_TEST_SUITE_P(
    Passes, ReadMemoryMap,
    testing::Values(
        // 24 x 40 = 960 bytes leaves exactly 8 spare slots in 1280.
        read_case{"OnePassWithEightSpare", 24, 40, true, {1280}},
        read_case{"OnePassSmallMap", 3, 40, true, {1280}},
        // 7 spare slots: used size + 8 descriptors.
        read_case{"SevenSpareGrowsOnce", 25, 40, true, {1280, 1320}},
        read_case{"FullBufferGrows", 32, 40, true, {1280, 1600}},
        read_case{"TooSmall", 33, 40, true, {1280, 1640}},
        // N = 1920 needed at 48 bytes a descriptor: N + 384.
        read_case{"TooSmallSize48", 40, 48, true, {1280, 2304}},
        read_case{"Size48SixSpare", 20, 48, true, {1280, 1344}},
        read_case{"Size48SevenSpare", 19, 48, true, {1280, 1296}},
        // No descriptor size with the refusal: grow by the needed size
        // only, then by the spare slots once the size is known.
        read_case{"TooSmallWithoutDescSize", 33, 40, false,
                  {1280, 1320, 1640}}),
    [](const testing::TestParamInfo<read_case>& i) { return i.param.name; });

using ReadMemoryMapGrowth = stub_test;

TEST_F(ReadMemoryMapGrowth, MapGrowingBetweenPassesIsReadFromTheNewAnswer) {
  add_descriptors(fw, 33);
  // The map gains ten descriptors while the second buffer is allocated.
  fw.before("GetMemoryMap", 2, [&] {
    // The second buffer of 1640 bytes holds 41 descriptors, but the map now has 43, or 1720 bytes.
    // The firmware refuses again, and the next size must come from this newer answer; the first
    // one would lead to 1640 once more.
    for (unsigned i = 0; i < 10; ++i)
      fw.add_memory(0xD0000000ull + i * 0x10000ull, 1, EfiConventionalMemory,
                    EFI_MEMORY_WB, false);
  });
  map_locals m;
  auto request = m.request();
  ASSERT_EQ(read_memory_map(&request), EFI_SUCCESS);
  keep_pool(m.map);
  // 33 x 40 + 320, then 43 x 40 + 320.
  EXPECT_EQ(offered_sizes(fw), (std::vector<uint32_t>{1280, 1640, 2040}));
  expect_map_matches(fw, m);
  EXPECT_EQ(fw.pool_blocks().size(), 1u);
}

using ReadMemoryMapOptional = stub_test;

TEST_F(ReadMemoryMapOptional, NullKeyAndVersionStillStoreTheRest) {
  add_descriptors(fw, 5);
  map_locals m;
  auto request = m.request(false);
  ASSERT_EQ(read_memory_map(&request), EFI_SUCCESS);
  keep_pool(m.map);
  // Five descriptors of 40 bytes, out of a buffer of 1280.
  EXPECT_EQ(m.map_size, 200u);
  EXPECT_EQ(m.desc_size, 40u);
  EXPECT_EQ(m.buffer_size, 1280u);
  EXPECT_EQ(m.key, UNTOUCHED);
  EXPECT_EQ(m.version, UNTOUCHED);
  expect_map_matches(fw, m);
}

// The nth call of the service answers with the status. The number of descriptors decides how far
// the helper gets before that: 3 would finish in one pass, 40 need 1600 bytes and overflow the
// first buffer, and 30 fit but leave only 2 spare slots.
struct read_failure {
  const char* name;
  const char* service;
  unsigned nth;
  efi_status status;
  unsigned descriptors;
};

using ReadMemoryMapFailure = stub_test_with_param<read_failure>;

TEST_P(ReadMemoryMapFailure, ReturnsTheStatusAndHoldsNothing) {
  const read_failure& c = GetParam();
  add_descriptors(fw, c.descriptors);
  fw.fail(c.service, c.nth, c.status);
  map_locals m;
  auto request = m.request();
  EXPECT_EQ(read_memory_map(&request), c.status);
  // In the cases that fail on the second pass, the buffer of the first pass must be gone too.
  EXPECT_TRUE(fw.pool_blocks().empty());
  // Map and key must keep their sentinels, so that a caller is not left with a pointer to a freed
  // buffer. The sizes and the version are not checked after a failure.
  EXPECT_EQ(m.map, UNTOUCHED_MAP);
  EXPECT_EQ(m.key, UNTOUCHED);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ReadMemoryMapFailure,
    testing::Values(
        read_failure{"FirstPool", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, 3},
        read_failure{"PoolAfterTooSmall", "AllocatePool", 2,
                     EFI_OUT_OF_RESOURCES, 40},
        read_failure{"PoolAfterTooFewSpare", "AllocatePool", 2,
                     EFI_OUT_OF_RESOURCES, 30},
        read_failure{"MapDeviceError", "GetMemoryMap", 1, EFI_DEVICE_ERROR, 3},
        read_failure{"MapInvalidOnSecondPass", "GetMemoryMap", 2,
                     EFI_INVALID_PARAMETER, 40}),
    [](const testing::TestParamInfo<read_failure>& i) { return i.param.name; });

// A firmware that answers success with a descriptor size of 0, or with a
// map larger than the buffer, gives a map no reader can walk: refused.
struct broken_answer {
  const char* name;
  uint32_t desc_size;
  // Added to the offered buffer size, so 4 reports a map that ends 4 bytes past the buffer.
  uint32_t extra_size;
};

using ReadMemoryMapBrokenAnswer = stub_test_with_param<broken_answer>;

// The replacement service must be a lambda without captures to convert to a plain function
// pointer, so it reads its case from this global. The test sets it before calling the helper.
broken_answer current_answer;

TEST_P(ReadMemoryMapBrokenAnswer, IsRefusedWithNothingHeld) {
  current_answer = GetParam();
  // Only GetMemoryMap is replaced. The pool services remain the fake's, which is what lets the
  // test see whether the buffer was freed.
  fw.boot_services()->GetMemoryMap = [](efi_uintn* size, efi_memory_descriptor*,
                                        efi_uintn* key, efi_uintn* desc_size,
                                        uint32_t* version) -> efi_status {
    *size += current_answer.extra_size;
    *key = 1;
    *desc_size = current_answer.desc_size;
    *version = 1;
    return EFI_SUCCESS;
  };
  map_locals m;
  auto request = m.request();
  // The service itself reported success, so this status has to come from the helper's own check of
  // the answer.
  EXPECT_EQ(read_memory_map(&request), EFI_LOAD_ERROR);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadMemoryMapBrokenAnswer,
    testing::Values(broken_answer{"ZeroDescriptorSize", 0, 0},
                    broken_answer{"MapBeyondBuffer", 40, 4}),
    [](const testing::TestParamInfo<broken_answer>& i) { return i.param.name; });

// Firmware whose answers no buffer can take: descriptor sizes whose eight
// spare slots do not fit 32 bits (2^29 a slot makes 2^32, 0xFFFFFFFF
// would shrink the buffer), a need near 4 GiB, or a map that outgrows
// every buffer for a while. The read gives up with EFI_BUFFER_TOO_SMALL
// and holds nothing; a map that settles by the last pass is read. The
// firmware stops answering after MAP_CALL_LIMIT calls, so that a read that
// would loop for ever fails the test rather than hanging it.
constexpr unsigned MAP_CALL_LIMIT = 100;
constexpr unsigned NEVER_SETTLES = ~0u;

struct endless_case {
  const char* name;
  uint32_t need;         // bytes the map needs at first
  uint32_t desc_size;
  unsigned grows_until;  // calls before this one find the map grown past the offer
  efi_status result;
  unsigned calls;
};

struct endless_firmware {
  endless_case c;
  unsigned calls = 0;
  uint32_t need = 0;
} endless;

efi_status endless_get_memory_map(efi_uintn* size, efi_memory_descriptor*, efi_uintn* key,
                                  efi_uintn* desc_size, uint32_t* version) {
  if (++endless.calls > MAP_CALL_LIMIT) {
    ADD_FAILURE() << "GetMemoryMap called " << MAP_CALL_LIMIT << " times: the read never ends";
    return EFI_DEVICE_ERROR;
  }
  if (endless.calls < endless.c.grows_until) endless.need = *size + endless.c.desc_size;
  const bool fits = *size >= endless.need;
  *size = endless.need;
  *desc_size = endless.c.desc_size;
  if (!fits) return EFI_BUFFER_TOO_SMALL;
  *key = 1;
  *version = 1;
  return EFI_SUCCESS;
}

using ReadMemoryMapEndless = stub_test_with_param<endless_case>;

TEST_P(ReadMemoryMapEndless, GivesUpOrReads) {
  endless = {GetParam(), 0, GetParam().need};
  fw.boot_services()->GetMemoryMap = endless_get_memory_map;
  map_locals m;
  auto request = m.request();
  EXPECT_EQ(read_memory_map(&request), endless.c.result);
  EXPECT_EQ(endless.calls, endless.c.calls);
  if (endless.c.result == EFI_SUCCESS) {
    keep_pool(m.map);
    EXPECT_EQ(fw.pool_blocks().size(), 1u);
    EXPECT_EQ(m.buffer_size - m.map_size, MAP_SLACK_DESCRIPTORS * endless.c.desc_size);
  } else {
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(m.map, UNTOUCHED_MAP);
    EXPECT_EQ(m.key, UNTOUCHED);
  }
  EXPECT_EQ(fw.calls("AllocatePool"), fw.calls("FreePool") + (endless.c.result == EFI_SUCCESS));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ReadMemoryMapEndless,
    testing::Values(
        endless_case{"SlotOf2To29", 2000, 0x20000000, 0, EFI_BUFFER_TOO_SMALL, 1},
        endless_case{"SlotOf2To31", 2000, 0x80000000, 0, EFI_BUFFER_TOO_SMALL, 1},
        endless_case{"SlotOfAllOnes", 2000, 0xFFFFFFFF, 0, EFI_BUFFER_TOO_SMALL, 1},
        // Read in the first buffer, but its spare slots cannot be grown.
        endless_case{"SpareSlotsOf2To29", 400, 0x20000000, 0, EFI_BUFFER_TOO_SMALL, 1},
        endless_case{"NeedNear4GiB", 0xFFFFFF00, 40, 0, EFI_BUFFER_TOO_SMALL, 1},
        endless_case{"AlwaysTooSmall", 2000, 40, NEVER_SETTLES, EFI_BUFFER_TOO_SMALL,
                     MAP_READ_PASSES},
        endless_case{"SettlesOnTheLastPass", 2000, 40, MAP_READ_PASSES, EFI_SUCCESS,
                     MAP_READ_PASSES},
        endless_case{"SettlesOnePassTooLate", 2000, 40, MAP_READ_PASSES + 1,
                     EFI_BUFFER_TOO_SMALL, MAP_READ_PASSES}),
    [](const testing::TestParamInfo<endless_case>& i) { return i.param.name; });

// ----- allocate_pages_below and free_pages_of_size

constexpr uint64_t RAM_BASE = 0x80000000;
constexpr uint64_t RAM_PAGES = 0x20000;  // 512 MiB, up to 0xA0000000

struct below_case {
  const char* name;
  uint32_t size;
  // Highest address that the last byte of the block may have; the ceiling itself is included.
  uint32_t ceiling;
  uint32_t pages;        // asked of the firmware
  uint64_t max_address;  // passed in *Memory
};

using AllocatePagesBelow = stub_test_with_param<below_case>;

TEST_P(AllocatePagesBelow, AsksForWholePagesUnderTheCeiling) {
  const below_case& c = GetParam();
  fw.add_memory(RAM_BASE, RAM_PAGES);
  uint32_t address = UNTOUCHED;
  ASSERT_EQ(allocate_pages_below(c.size, &address, c.ceiling), EFI_SUCCESS);

  ASSERT_EQ(fw.page_calls().size(), 1u);
  const fake_page_call& call = fw.page_calls()[0];
  EXPECT_EQ(call.alloc_type, AllocateMaxAddress);
  EXPECT_EQ(call.memory_type, EfiLoaderData);
  EXPECT_EQ(call.pages, c.pages);
  EXPECT_EQ(call.address_in, c.max_address);
  // The sum is done in 64 bits so that a block ending past 4 GiB cannot wrap to a small number and
  // pass.
  EXPECT_LE(uint64_t(address) + uint64_t(c.pages) * 4096 - 1, c.ceiling);
  ASSERT_EQ(fw.page_blocks().size(), 1u);
  EXPECT_EQ(fw.page_blocks()[0].address, address);
  EXPECT_EQ(fw.page_blocks()[0].pages, c.pages);
  EXPECT_EQ(fw.page_blocks()[0].type, EfiLoaderData);
  EXPECT_TRUE(fw.pool_blocks().empty());

  // Takes the size in bytes and rounds it up to pages just as the allocation did, so the caller
  // must pass the same size again. For 4097 bytes both sides count 2 pages.
  free_pages_of_size(c.size, address);
  EXPECT_TRUE(fw.page_blocks().empty());
  // Given back whole: the map is one conventional region again.
  ASSERT_EQ(fw.memory_map().size(), 1u);
  EXPECT_EQ(fw.memory_map()[0].type, EfiConventionalMemory);
  EXPECT_EQ(fw.memory_map()[0].pages, RAM_PAGES);
}

constexpr uint32_t C = 0x90000000;  // a page-aligned ceiling inside the RAM

// The limit passed on is the ceiling plus 1, rounded down to a page, minus 1. C + 4094 gives C +
// 4095, which rounds down to C and yields C - 1. C + 4095 gives C + 4096, which is aligned
// already, so the ceiling is passed unchanged. The last page below the limit is thus always a
// whole one.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatePagesBelow,
    testing::Values(
        below_case{"TwoMiB", 0x200000, 0xFFFFFFFF, 512, 0xFFFFFFFF},
        below_case{"OneByte", 1, 0xFFFFFFFF, 1, 0xFFFFFFFF},
        below_case{"OnePage", 4096, 0xFFFFFFFF, 1, 0xFFFFFFFF},
        below_case{"PageAndAByte", 4097, 0xFFFFFFFF, 2, 0xFFFFFFFF},
        below_case{"AlignedCeiling", 0x3000, C, 3, C - 1},
        below_case{"CeilingPlus4094", 0x3000, C + 4094, 3, C - 1},
        below_case{"CeilingPlus4095", 0x3000, C + 4095, 3, C + 4095},
        below_case{"CeilingJustBelowPage", 0x3000, C - 1, 3, C - 1}),
    [](const testing::TestParamInfo<below_case>& i) { return i.param.name; });

using AllocatePagesBelowEdges = stub_test;

TEST_F(AllocatePagesBelowEdges, SizeZeroAsksForZeroPagesAndPassesTheAnswerOn) {
  fw.add_memory(RAM_BASE, 16);
  uint32_t address = UNTOUCHED;
  // The fake refuses zero pages; whatever the firmware says comes back.
  EXPECT_EQ(allocate_pages_below(0, &address, 0xFFFFFFFF),
            EFI_INVALID_PARAMETER);
  ASSERT_EQ(fw.page_calls().size(), 1u);
  EXPECT_EQ(fw.page_calls()[0].pages, 0u);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_TRUE(fw.page_blocks().empty());
}

TEST_F(AllocatePagesBelowEdges, SizeNearFourGiBDoesNotWrapToFewPages) {
  fw.add_memory(RAM_BASE, 16);
  uint32_t address = UNTOUCHED;
  // Rounding up in 32 bits would turn 0xFFFFF001 + 4095 into 0 and ask for no pages. The full
  // count is 0x100000 pages, far more than the 16 the fake has, hence EFI_NOT_FOUND.
  EXPECT_EQ(allocate_pages_below(0xFFFFF001, &address, 0xFFFFFFFF),
            EFI_NOT_FOUND);
  ASSERT_EQ(fw.page_calls().size(), 1u);
  EXPECT_EQ(fw.page_calls()[0].pages, 0x100000u);
  EXPECT_EQ(address, UNTOUCHED);
}

TEST_F(AllocatePagesBelowEdges, CeilingBelowTheFirstPageFindsNothing) {
  fw.add_memory(RAM_BASE, 16);
  uint32_t address = UNTOUCHED;
  // ((0x800 + 1) & ~0xFFF) - 1 would wrap to 0xFFFFFFFF: no such call.
  EXPECT_EQ(allocate_pages_below(0x1000, &address, 0x800), EFI_NOT_FOUND);
  // With a wrapped limit the firmware could hand out a page at 0x80000000, far above the ceiling
  // of 0x800, so the helper has to answer before making the call.
  EXPECT_EQ(fw.calls("AllocatePages"), 0u);
  EXPECT_EQ(address, UNTOUCHED);
}

TEST(AllocatePagesBelowStatus, FirmwareStatusComesBackAndAddressKeepsItsValue) {
  for (efi_status s : {EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND}) {
    // A new fake for each status, so that the failure set for call 1 meets a first call and no
    // blocks are left from the round before.
    fake_firmware fw;
    fw.add_memory(RAM_BASE, 16);
    fw.fail("AllocatePages", 1, s);
    uint32_t address = UNTOUCHED;
    EXPECT_EQ(allocate_pages_below(0x1000, &address, 0xFFFFFFFF), s);
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_TRUE(fw.page_blocks().empty());
  }
  // And no memory below the ceiling at all.
  fake_firmware fw;
  fw.add_memory(RAM_BASE, 16);
  uint32_t address = UNTOUCHED;
  // The fake's RAM starts at 0x80000000, one byte above this ceiling.
  EXPECT_EQ(allocate_pages_below(0x1000, &address, 0x7FFFFFFF), EFI_NOT_FOUND);
  EXPECT_EQ(address, UNTOUCHED);
}

// The largest size is the one that tests the rounding: 0xFFFFFFFF must give 0x100000 pages, while
// a 32-bit sum with 4095 would wrap to 0xFFE and give 0.
TEST(FreePagesOfSize, RoundsUpAndSkipsSizeZero) {
  struct {
    uint32_t size;
    unsigned calls;
    uint64_t pages;
  } const cases[] = {{0, 0, 0}, {1, 1, 1}, {4096, 1, 1}, {4097, 1, 2},
                     {0x2000000, 1, 0x2000}, {0xFFFFFFFF, 1, 0x100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fake_firmware fw;
    // Status dropped: the fake answers EFI_NOT_FOUND for unallocated pages.
    free_pages_of_size(c.size, 0x80000000);
    EXPECT_EQ(fw.calls("FreePages"), c.calls);
    // Size zero makes no FreePages call, so there is no first record to look at.
    if (c.calls) {
      EXPECT_EQ(fw.page_calls()[0].pages, c.pages);
      EXPECT_EQ(fw.page_calls()[0].address_in, 0x80000000u);
    }
  }
}

// ----- allocate_pages_above

struct region {
  uint64_t start;
  uint64_t pages;
  efi_memory_type type;
};

struct above_case {
  const char* name;
  std::vector<region> map;
  uint32_t desc_size;
  uint32_t size;
  uint32_t alignment;
  // Lowest address at which the block may start. It is applied before the alignment, so 0x80000800
  // with 4 KiB alignment becomes 0x80001000.
  uint32_t minimum;
  efi_status status;
  uint32_t address;  // when the status is success
};

using AllocatePagesAbove = stub_test_with_param<above_case>;

// The helper reads the memory map and looks at conventional regions only. In each, the candidate
// is the larger of the region's start and the minimum, rounded up to the alignment. The first
// candidate whose whole block fits is requested at that exact address.
TEST_P(AllocatePagesAbove, TakesTheFirstFitInMapOrder) {
  const above_case& c = GetParam();
  fw.set_descriptor_size(c.desc_size);
  for (const region& r : c.map)
    fw.add_memory(r.start, r.pages, r.type, EFI_MEMORY_WB, false);

  uint32_t address = UNTOUCHED;
  ASSERT_EQ(allocate_pages_above(c.size, c.alignment, &address, c.minimum),
            c.status);
  // The map buffer is only needed during the search, so it must be freed on success and failure
  // alike; hence the check before the branch.
  EXPECT_TRUE(fw.pool_blocks().empty()) << "map buffer not freed";
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(address, c.address);
    ASSERT_EQ(fw.page_blocks().size(), 1u);
    EXPECT_EQ(fw.page_blocks()[0].address, c.address);
    EXPECT_EQ(fw.page_blocks()[0].pages, (uint64_t(c.size) + 4095) / 4096);
    EXPECT_EQ(fw.page_blocks()[0].type, EfiLoaderData);
    // The last call is the one that succeeded, as refused attempts on earlier regions would come
    // before it. It asks for a fixed address because the place was already chosen from the map.
    const fake_page_call& last = fw.page_calls().back();
    EXPECT_EQ(last.alloc_type, AllocateAddress);
    keep_pages(c.address);
  } else {
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_TRUE(fw.page_blocks().empty());
  }
}

constexpr uint32_t MIB = 0x100000;

// A fit is judged from the aligned start, not from the size of the region. 1 MiB needs 256 pages,
// so a region of 255 is passed over and one of 256 is filled completely. In
// BlockCrossingFourGiBSkipped the region does have the 512 pages for 2 MiB, but 0xFFF00000 +
// 0x200000 = 0x100100000 lies past 4 GiB. The 48-byte row puts its only usable region third, where
// a reader stepping by 40 would be 16 bytes off.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocatePagesAbove,
    testing::Values(
        above_case{"AlignmentZeroMeans4KiB",
                   {{0x80000000, 1024, EfiConventionalMemory}}, 40,
                   MIB, 0, 0x80000800, EFI_SUCCESS, 0x80001000},
        above_case{"Alignment800Means4KiB",
                   {{0x80000000, 1024, EfiConventionalMemory}}, 40,
                   MIB, 0x800, 0x80000800, EFI_SUCCESS, 0x80001000},
        above_case{"AlignedUpInsideRegion",
                   {{0x80001000, 1024, EfiConventionalMemory}}, 40,
                   MIB, 0x200000, 0, EFI_SUCCESS, 0x80200000},
        // 0x80001000 + 2 MiB ends at 0x80201000: 0x80200000 + 1 MiB is out.
        above_case{"AlignedPastRegionEndTriesNext",
                   {{0x80001000, 512, EfiConventionalMemory},
                    {0x90000000, 1024, EfiConventionalMemory}}, 40,
                   MIB, 0x200000, 0, EFI_SUCCESS, 0x90000000},
        above_case{"EndingExactlyAtRegionEndFits",
                   {{0x80000000, 256, EfiConventionalMemory}}, 40,
                   MIB, 0x1000, 0, EFI_SUCCESS, 0x80000000},
        above_case{"RegionBelowMinimumSkipped",
                   {{0x80000000, 256, EfiConventionalMemory},
                    {0x90000000, 1024, EfiConventionalMemory}}, 40,
                   MIB, 0x1000, 0x80200000, EFI_SUCCESS, 0x90000000},
        above_case{"StraddlingMinimumStartsThereRounded",
                   {{0x80000000, 4096, EfiConventionalMemory}}, 40,
                   MIB, 0x1000, 0x80123456, EFI_SUCCESS, 0x80124000},
        above_case{"OtherTypesNeverUsed",
                   {{0x80000000, 0x10000, EfiBootServicesData},
                    {0x90000000, 0x10000, EfiLoaderData},
                    {0xA0000000, 1024, EfiConventionalMemory}}, 40,
                   MIB, 0x1000, 0, EFI_SUCCESS, 0xA0000000},
        above_case{"TooFewPagesSkipped",
                   {{0x80000000, 255, EfiConventionalMemory},
                    {0x90000000, 256, EfiConventionalMemory}}, 40,
                   MIB, 0x1000, 0, EFI_SUCCESS, 0x90000000},
        above_case{"SteppedByDescriptorSize48",
                   {{0x80000000, 16, EfiReservedMemoryType},
                    {0x80100000, 16, EfiMemoryMappedIO},
                    {0x90000000, 1024, EfiConventionalMemory}}, 48,
                   MIB, 0x1000, 0, EFI_SUCCESS, 0x90000000},
        above_case{"NothingFits",
                   {{0x80000000, 16, EfiConventionalMemory}}, 40,
                   MIB, 0x1000, 0, EFI_NOT_FOUND, 0},
        // The block must lie below 4 GiB whole: no truncated address.
        above_case{"RegionAboveFourGiBSkipped",
                   {{0x100000000, 0x10000, EfiConventionalMemory}}, 40,
                   MIB, 0x1000, 0, EFI_NOT_FOUND, 0},
        above_case{"BlockCrossingFourGiBSkipped",
                   {{0xFFF00000, 512, EfiConventionalMemory}}, 40,
                   MIB * 2, 0x1000, 0, EFI_NOT_FOUND, 0}),
    [](const testing::TestParamInfo<above_case>& i) { return i.param.name; });

using AllocatePagesAboveRefused = stub_test;

TEST_F(AllocatePagesAboveRefused, NextDescriptorInMapOrderIsTried) {
  fw.add_memory(0x80000000, 1024, EfiConventionalMemory, EFI_MEMORY_WB, false);
  fw.add_memory(0x90000000, 1024, EfiConventionalMemory, EFI_MEMORY_WB, false);
  // A region listed as free can still be refused by the firmware. One refusal must move the search
  // on to the next region instead of ending it.
  fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
  uint32_t address = UNTOUCHED;
  ASSERT_EQ(allocate_pages_above(MIB, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x90000000u);
  keep_pages(address);
  ASSERT_EQ(fw.page_calls().size(), 2u);
  EXPECT_EQ(fw.page_calls()[0].address_in, 0x80000000u);
  EXPECT_EQ(fw.page_calls()[1].address_in, 0x90000000u);
}

TEST_F(AllocatePagesAboveRefused, AllRefusedIsNotFoundWhateverTheLastAnswer) {
  fw.add_memory(0x80000000, 1024, EfiConventionalMemory, EFI_MEMORY_WB, false);
  fw.add_memory(0x90000000, 1024, EfiConventionalMemory, EFI_MEMORY_WB, false);
  fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
  fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
  uint32_t address = UNTOUCHED;
  // The EFI_OUT_OF_RESOURCES of the second attempt is not passed on: the caller gets the same
  // status as when no region fits. A failure to read the map, tested next, does keep its own
  // status.
  EXPECT_EQ(allocate_pages_above(MIB, 0x1000, &address, 0), EFI_NOT_FOUND);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.page_blocks().empty());
}

TEST_F(AllocatePagesAboveRefused, UnreadableMapReturnsTheReadStatus) {
  fw.add_memory(0x80000000, 1024, EfiConventionalMemory, EFI_MEMORY_WB, false);
  fw.fail("GetMemoryMap", 1, EFI_DEVICE_ERROR);
  uint32_t address = UNTOUCHED;
  EXPECT_EQ(allocate_pages_above(MIB, 0x1000, &address, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(address, UNTOUCHED);
  // Without a map there is no address to ask for, so the search must end before any page request.
  EXPECT_EQ(fw.calls("AllocatePages"), 0u);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

// ----- find_configuration_table

efi_guid guid_with_last_byte(uint8_t b) {
  // EFI_DTB_TABLE_GUID ends in 0xE0, so a copy ending in 0xE1 differs in the last byte alone and
  // catches a comparison that stops short of all 16.
  efi_guid g = EFI_DTB_TABLE_GUID;
  g.bytes[15] = b;
  return g;
}

TEST(FindConfigurationTable, FirstExactMatchInTableOrder) {
  // The values do not matter; three distinct addresses show which entry was returned.
  int a = 0, b = 0, c = 0;
  struct {
    const char* name;
    std::vector<std::pair<efi_guid, void*>> tables;
    efi_guid wanted;
    void* expected;
  } const cases[] = {
      {"Empty", {}, EFI_DTB_TABLE_GUID, nullptr},
      {"Missing", {{EFI_RT_PROPERTIES_TABLE_GUID, &a}}, EFI_DTB_TABLE_GUID,
       nullptr},
      {"Single", {{EFI_DTB_TABLE_GUID, &a}}, EFI_DTB_TABLE_GUID, &a},
      {"DuplicateGivesFirst",
       {{EFI_PROPERTIES_TABLE_GUID, &a},
        {EFI_DTB_TABLE_GUID, &b},
        {EFI_DTB_TABLE_GUID, &c}},
       EFI_DTB_TABLE_GUID,
       &b},
      {"LastByteDiffers",
       {{guid_with_last_byte(0xE1), &a}, {EFI_DTB_TABLE_GUID, &b}},
       EFI_DTB_TABLE_GUID,
       &b},
      {"LastEntry",
       {{EFI_PROPERTIES_TABLE_GUID, &a}, {RANDOM_SEED_TABLE_GUID, &c}},
       RANDOM_SEED_TABLE_GUID,
       &c},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    fake_firmware fw;
    // Adding in list order sets the table order, which the duplicate row depends on: the first
    // match &b must come back, not &c.
    for (const auto& [g, p] : t.tables) fw.add_table(g, p);
    EXPECT_EQ(find_configuration_table(t.wanted), t.expected);
    EXPECT_TRUE(fw.call_log().empty()) << "no firmware service is needed";
  }
}

}  // namespace
