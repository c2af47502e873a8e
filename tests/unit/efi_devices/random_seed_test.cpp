// The random-seed table and rng_fill against the fake RNG protocol.
#include "efi_stub/random_seed.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_protocols.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

// Whole lines as they reach the console, prefix and line end included, because the tests compare
// the complete output.
const char FAILED[] = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\r\n";
const char NO_MEMORY[] = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
// No line end of its own.
const char RETAINING[] = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

using RandomSeed = stub_test;

// Makes a run of bytes that each differ from their neighbours, so a wrong offset or length shows
// up. It wraps at 256: from 0x80 the 129th byte is 0 again.
std::vector<uint8_t> counting(uint8_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(from + i);
  return v;
}

// A seed table an earlier boot stage installed, in firmware pool.
struct previous_table {
  // Nothing here frees the block. The code under test does so when it takes the seed over;
  // otherwise the test hands it to keep_pool.
  uint8_t* block;
  uint32_t size;
  // Lays the table out as a 4-byte size followed by the seed bytes, which start at 0x80 and so
  // differ from the fake generator's, which start at 1. The block does not count as an
  // AllocatePool call, which the tests of call counts rely on.
  previous_table(fake_firmware& fw, uint32_t seed_size) : size(seed_size) {
    block = static_cast<uint8_t*>(fw.firmware_pool(EfiACPIReclaimMemory, 4 + seed_size));
    std::memcpy(block, &seed_size, 4);
    for (uint32_t i = 0; i < seed_size; ++i) block[4 + i] = uint8_t(0x80 + i);
    fw.add_table(RANDOM_SEED_TABLE_GUID, block);
  }
};

// Asks the firmware afresh each time, so it gives the table registered now and not one remembered
// from before.
const random_seed_record* installed(fake_firmware& fw) {
  return static_cast<const random_seed_record*>(fw.table(RANDOM_SEED_TABLE_GUID));
}

TEST_F(RandomSeed, RngFillUsesTheDefaultAlgorithm) {
  fake_rng rng(fw);
  uint8_t buffer[4] = {};
  EXPECT_EQ(rng_fill(4, buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), counting(1, 4));
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_FALSE(rng.calls[0].raw);
  EXPECT_EQ(rng.calls[0].length, 4u);
}

// A missing generator is an ordinary case and not a fault: the status says so, but nothing is
// printed, allocated or changed.
TEST_F(RandomSeed, WithoutAnRngNothingHappens) {
  uint8_t buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(rng_fill(4, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), std::vector<uint8_t>(4, 9));
  previous_table previous(fw, 16);
  EXPECT_EQ(install_random_seed_table(), EFI_NOT_FOUND);
  // Without new random bytes the earlier seed must stay installed and unwiped, as it is the only
  // one the kernel will get.
  EXPECT_EQ(fw.table(RANDOM_SEED_TABLE_GUID), previous.block);
  EXPECT_EQ(previous.block[4], 0x80);
  EXPECT_EQ(fw.calls("AllocatePool"), 0u);
  EXPECT_EQ(fw.output_ascii(), "");
  keep_pool(previous.block);
}

// What an earlier seed of each size leads to.
struct inherit_case {
  const char* what;
  bool previous;
  uint32_t previous_size;
  // Either the whole previous seed or 0; the test takes 0 to mean that the old table is left
  // alone.
  uint32_t inherited;  // bytes carried over; the previous table then wiped and freed
};

template <class T>
std::string case_name(const testing::TestParamInfo<T>& info) {
  return info.param.what;
}

using InheritedSeed = stub_test_with_param<inherit_case>;

TEST_P(InheritedSeed, Installed) {
  const inherit_case& c = GetParam();
  fake_rng rng(fw);
  std::unique_ptr<previous_table> previous;
  if (c.previous) previous = std::make_unique<previous_table>(fw, c.previous_size);
  // The previous seed must be zero by the time it is freed.
  bool wiped_before_free = false;
  // The wipe can only be seen while the block still exists, so the check runs just before the
  // first FreePool. That call is the previous table's, since a successful installation frees
  // nothing else.
  if (c.inherited != 0)
    fw.before("FreePool", 1, [&] {
      wiped_before_free =
          std::vector<uint8_t>(previous->block + 4, previous->block + 4 + c.inherited) ==
          std::vector<uint8_t>(c.inherited, 0);
    });

  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  const random_seed_record* table = installed(fw);
  ASSERT_NE(table, nullptr);
  keep_pool(table);
  EXPECT_NE(static_cast<const void*>(table), previous ? previous->block : nullptr);
  // The new record holds 32 fresh bytes first and the inherited ones after them, so with a
  // previous seed of 16 bytes its size is 48.
  EXPECT_EQ(table->size, RANDOM_SEED_SIZE + c.inherited);
  EXPECT_EQ(std::vector<uint8_t>(table->bytes, table->bytes + 32), counting(1, 32));
  EXPECT_EQ(std::vector<uint8_t>(table->bytes + 32, table->bytes + 32 + c.inherited),
            counting(0x80, c.inherited));
  ASSERT_EQ(rng.calls.size(), 1u);
  EXPECT_TRUE(rng.calls[0].raw);

  // Exactly 4 + size bytes of ACPI-reclaim pool for the new record; the
  // previous table freed only when carried over.
  for (const fake_pool_block& b : fw.pool_blocks()) {
    if (b.address != table) continue;
    EXPECT_EQ(b.size, 4 + RANDOM_SEED_SIZE + c.inherited);
    EXPECT_EQ(b.type, EfiACPIReclaimMemory);
  }
  // A previous table that is not carried over is not freed either, even though the new table has
  // taken its place.
  EXPECT_EQ(fw.calls("FreePool"), c.inherited != 0 ? 1u : 0u);
  if (c.inherited != 0) {
    EXPECT_TRUE(wiped_before_free);
  }
  if (c.previous && c.inherited == 0) {
    keep_pool(previous->block);
    // Neither copied nor wiped.
    if (c.previous_size != 0) {
      EXPECT_EQ(previous->block[4], 0x80);
    }
  }
  EXPECT_EQ(fw.output_ascii(), "");
}

// The limit is 512 bytes, inclusive. A seed of 513 is dropped as a whole and not cut down to fit.
INSTANTIATE_TEST_SUITE_P(
    Sizes, InheritedSeed,
    testing::Values(inherit_case{"NoPreviousTable", false, 0, 0},
                    inherit_case{"PreviousSize0", true, 0, 0},
                    inherit_case{"PreviousSize16", true, 16, 16},
                    inherit_case{"PreviousSize512", true, 512, 512},
                    inherit_case{"PreviousSize513", true, 513, 0}),
    case_name<inherit_case>);

// A previous table whose last byte is the last the firmware maps: the copy
// reads its seed bytes and not one more (a read past it faults), and the
// new record is written within its bounds (its guards are checked at the
// end, though it stays allocated for the kernel).
TEST_F(RandomSeed, PreviousTableEndingAtAnInaccessiblePage) {
  static const char FAULT[] = "\nmemory fault: a read past the previous seed table\n";
  struct sigaction named = {};
  named.sa_handler = [](int) {
    (void)!write(2, FAULT, sizeof FAULT - 1);
    signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
  };
  struct sigaction before = {};
  ASSERT_EQ(sigaction(SIGSEGV, &named, &before), 0);
  fake_rng rng(fw);
  for (uint32_t seed_size : {16u, 512u}) {
    SCOPED_TRACE(seed_size);
    auto* block = static_cast<uint8_t*>(
        fw.firmware_pool_before_hole(EfiACPIReclaimMemory, 4 + seed_size));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, &seed_size, 4);
    for (uint32_t i = 0; i < seed_size; ++i) block[4 + i] = uint8_t(0x80 + i);
    // In place of the table the round before left.
    if (installed(fw) != nullptr)
      fw.boot_services()->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, nullptr);
    fw.add_table(RANDOM_SEED_TABLE_GUID, block);

    ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
    const random_seed_record* table = installed(fw);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->size, RANDOM_SEED_SIZE + seed_size);
    EXPECT_EQ(std::vector<uint8_t>(table->bytes + 32, table->bytes + 32 + seed_size),
              counting(0x80, seed_size));
    EXPECT_FALSE(fw.is_pool_block(block));
    keep_pool(table);
  }
  sigaction(SIGSEGV, &before, nullptr);
}

TEST_F(RandomSeed, RawAlgorithmRefusedFallsBackToTheDefault) {
  fake_rng rng(fw);
  rng.raw_supported = false;
  ASSERT_EQ(install_random_seed_table(), EFI_SUCCESS);
  // The refused raw request is followed by exactly one more, for the full 32 bytes with the
  // default algorithm.
  ASSERT_EQ(rng.calls.size(), 2u);
  EXPECT_TRUE(rng.calls[0].raw);
  EXPECT_FALSE(rng.calls[1].raw);
  EXPECT_EQ(rng.calls[1].length, 32u);
  ASSERT_NE(installed(fw), nullptr);
  EXPECT_EQ(installed(fw)->size, 32u);
  EXPECT_EQ(std::vector<uint8_t>(installed(fw)->bytes, installed(fw)->bytes + 32),
            counting(1, 32));
  keep_pool(installed(fw));
}

// Failures: the status comes back, the new record is zeroed before it is
// freed, the previous table stays as it was.
struct failure_case {
  const char* what;
  const char* service;
  bool previous;
  const char* output;
  // The number of generator calls before the failure. With 0 the allocation itself failed, so
  // there is no new record whose wiping could be checked.
  unsigned rng_calls;
};

// These are named objects because the cases below keep only the c_str() pointer. A temporary
// string would be gone by the time the tests run.
const std::string FAILED_RETAINING = std::string(FAILED) + RETAINING;
const std::string NO_MEMORY_RETAINING = std::string(NO_MEMORY) + RETAINING;

using SeedFailure = stub_test_with_param<failure_case>;

TEST_P(SeedFailure, LeavesThePreviousSeed) {
  const failure_case& c = GetParam();
  fake_rng rng(fw);
  std::unique_ptr<previous_table> previous;
  if (c.previous) previous = std::make_unique<previous_table>(fw, 16);
  fw.fail(c.service, 1, EFI_DEVICE_ERROR);
  bool zeroed = false;
  if (c.rng_calls != 0)
    fw.before("FreePool", 1, [&] {
      for (const fake_pool_block& b : fw.pool_blocks()) {
        if (previous && b.address == previous->block) continue;
        const auto* p = static_cast<const uint8_t*>(b.address);
        zeroed = std::vector<uint8_t>(p, p + b.size) == std::vector<uint8_t>(b.size, 0);
      }
    });

  EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.output_ascii(), c.output);
  EXPECT_EQ(rng.calls.size(), c.rng_calls);
  if (c.rng_calls != 0) {
    EXPECT_TRUE(zeroed);
  }
  // A failed installation must not have replaced or removed the earlier table; where there was
  // none, none may appear.
  EXPECT_EQ(fw.table(RANDOM_SEED_TABLE_GUID), previous ? previous->block : nullptr);
  if (previous) {
    EXPECT_EQ(previous->block[4], 0x80);
    keep_pool(previous->block);
  }
}

// Each step that can fail is tried with and without an earlier seed. Only with one does the output
// go on to say that the earlier seed is kept. Installation fails after the generator has worked,
// so there the wiped bytes were a real seed.
INSTANTIATE_TEST_SUITE_P(
    Steps, SeedFailure,
    testing::Values(
        failure_case{"Allocation", "AllocatePool", false, NO_MEMORY, 0},
        failure_case{"AllocationWithPrevious", "AllocatePool", true,
                     NO_MEMORY_RETAINING.c_str(), 0},
        // A device error is not retried with the default algorithm.
        failure_case{"GetRng", "Rng.GetRNG", false, FAILED, 1},
        failure_case{"GetRngWithPrevious", "Rng.GetRNG", true, FAILED_RETAINING.c_str(), 1},
        failure_case{"Installation", "InstallConfigurationTable", false, FAILED, 1},
        failure_case{"InstallationWithPrevious", "InstallConfigurationTable", true,
                     FAILED_RETAINING.c_str(), 1}),
    case_name<failure_case>);

TEST_F(RandomSeed, QuietHidesTheWarnings) {
  fake_rng rng(fw);
  fw.fail("Rng.GetRNG", 1, EFI_DEVICE_ERROR);
  // Only the output depends on the log level: the error status must still come back.
  log_level = 4;
  EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.output_ascii(), "");
}

}  // namespace
