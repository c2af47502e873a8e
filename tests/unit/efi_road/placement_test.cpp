// Kernel placement against the fake firmware's memory map.
#include "efi_stub/placement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace {

struct freed {
  uint64_t address;
  uint64_t pages;
  bool operator==(const freed&) const = default;
};

// Keeps the order of the calls, so the table also fixes that the pages below the kept region are
// freed before those above it.
std::vector<freed> frees(const fake_firmware& fw) {
  std::vector<freed> out;
  for (const fake_page_call& c : fw.page_calls())
    if (c.service == "FreePages") out.push_back({c.address_in, c.pages});
  return out;
}

struct placement_case {
  // Start of the 0x2200 pages (34 MiB) that the placement first takes.
  uint32_t allocation;
  uint32_t kernel_base;
  // Expected only where kernel_base had to be rounded up past the start of the allocation.
  bool info_line;
  std::vector<freed> given_back;
};

// kernel_base is a multiple of 2 MiB, and the region from kernel_base + 0x3000 must lie inside the
// allocation. A start of 0x80003000 just allows base 0x80000000; one page higher moves the base to
// 0x80200000. In the first row 3 pages below and 509 above are freed, which with the 0x2000 kept
// make 0x2200.
const placement_case PLACEMENTS[] = {
    {0x80000000, 0x80000000, false, {{0x80000000, 3}, {0x82003000, 509}}},
    {0x80001000, 0x80000000, false, {{0x80001000, 2}, {0x82003000, 510}}},
    {0x80003000, 0x80000000, false, {{0x82003000, 512}}},
    {0x80004000, 0x80200000, true, {{0x80004000, 511}, {0x82203000, 1}}},
    {0x801FF000, 0x80200000, true, {{0x801FF000, 4}, {0x82203000, 508}}},
};

TEST(PlaceKernelImage, PlacementTable) {
  for (const placement_case& c : PLACEMENTS) {
    SCOPED_TRACE(testing::Message() << "allocation at 0x" << std::hex << c.allocation);
    fake_firmware fw;
    // A too-small region first: the first fit in map order is c.allocation.
    fw.add_memory(0x70000000, 0x21FF, EfiConventionalMemory, EFI_MEMORY_WB, false);
    fw.add_memory(c.allocation, 0x3000, EfiConventionalMemory, EFI_MEMORY_WB, false);
    // Set to 1 so that an output left unwritten shows, above all image_size, which must become 0.
    uint32_t image_addr = 1, image_size = 1, reserve_addr = 1, reserve_size = 1;
    ASSERT_EQ(place_kernel_image(&image_addr, &image_size, &reserve_addr,
                                 &reserve_size, &fw.loaded_image()),
              EFI_SUCCESS);
    EXPECT_EQ(image_addr, c.kernel_base + 0x8000);
    EXPECT_EQ(image_size, 0u);
    EXPECT_EQ(reserve_addr, c.kernel_base + 0x3000);
    // 32 MiB, the same 0x2000 pages that stay allocated below.
    EXPECT_EQ(reserve_size, 0x2000000u);
    EXPECT_EQ(frees(fw), c.given_back);
    // What is left is exactly the kept region (the map buffer is freed).
    ASSERT_EQ(fw.page_blocks().size(), 1u);
    EXPECT_EQ(fw.page_blocks()[0].address, c.kernel_base + 0x3000);
    EXPECT_EQ(fw.page_blocks()[0].pages, 0x2000u);
    EXPECT_EQ(fw.page_blocks()[0].type, EfiLoaderData);
    EXPECT_TRUE(fw.pool_blocks().empty());
    char line[128];
    std::snprintf(line, sizeof line,
                  "EFI stub: Free memory starts at 0x%x, setting kernel_base to 0x%x\r\n",
                  c.allocation, c.kernel_base);
    EXPECT_EQ(fw.output_ascii(), c.info_line ? line : "");
  }
}

TEST(PlaceKernelImage, DebugLineOnlyAboveTheDefaultLevel) {
  int32_t saved = log_level;
  for (int32_t level : {7, 8}) {
    SCOPED_TRACE(level);
    fake_firmware fw;
    fw.add_memory(0x80000000, 0x3000, EfiConventionalMemory, EFI_MEMORY_WB, false);
    log_level = level;
    uint32_t a, b, c, d;
    EXPECT_EQ(place_kernel_image(&a, &b, &c, &d, nullptr), EFI_SUCCESS);
    // Restored right after the call, before any check, so that the next round and later tests see
    // the usual level.
    log_level = saved;
    EXPECT_EQ(fw.output_ascii(),
              level > 7 ? "EFI stub: DEBUG: image addr == 0x80008000, reserve_addr == 0x80003000\r\n"
                        : "");
  }
}

struct failure_case {
  const char* service;
  // Zero plans no failure: that row relies on a region that is too small instead.
  unsigned nth;
  efi_status status;
};

// No region takes 34 MiB, the map cannot be read, the chosen place is
// refused: the message, the status, the outputs untouched, nothing held.
const failure_case FAILURES[] = {
    {"", 0, EFI_NOT_FOUND},
    {"GetMemoryMap", 1, EFI_DEVICE_ERROR},
    {"AllocatePool", 1, EFI_OUT_OF_RESOURCES},
    {"AllocatePages", 1, EFI_NOT_FOUND},
};

TEST(PlaceKernelImage, FailureLeavesOutputsAndMemory) {
  for (const failure_case& c : FAILURES) {
    SCOPED_TRACE(c.service);
    fake_firmware fw;
    // 0x21FF pages is one short of the 0x2200 needed, so no region fits in the first row; the
    // other rows have room and fail by plan.
    fw.add_memory(0x80000000, c.nth ? 0x3000 : 0x21FF, EfiConventionalMemory,
                  EFI_MEMORY_WB, false);
    if (c.nth) fw.fail(c.service, c.nth, c.status);
    // Four different values, so that a write to any output, or a swap of two, is seen.
    uint32_t out[4] = {11, 12, 13, 14};
    EXPECT_EQ(place_kernel_image(&out[0], &out[1], &out[2], &out[3], nullptr), c.status);
    EXPECT_EQ(out[0], 11u);
    EXPECT_EQ(out[1], 12u);
    EXPECT_EQ(out[2], 13u);
    EXPECT_EQ(out[3], 14u);
    EXPECT_TRUE(fw.page_blocks().empty());
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_EQ(fw.output_ascii(),
              "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
    EXPECT_TRUE(fw.unfired_plans().empty());
  }
}

// ----- move_kernel_image

constexpr uint32_t RAM = 0x80000000;

TEST(MoveKernelImage, InvalidArgumentsCallNothing) {
  // One way each to be wrong: no address pointer, an empty image, an empty allocation, and an
  // image of 17 bytes for a block of 16.
  struct bad {
    bool null_pointer;
    uint32_t image_size, alloc_size;
  };
  for (const bad& b : {bad{true, 16, 16}, bad{false, 0, 16}, bad{false, 16, 0},
                       bad{false, 17, 16}}) {
    fake_firmware fw;
    uint32_t addr = RAM;
    EXPECT_EQ(move_kernel_image(b.null_pointer ? nullptr : &addr, b.image_size,
                                b.alloc_size, RAM, 0, 0),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(addr, RAM);
    // The arguments are checked before any firmware service is used.
    EXPECT_TRUE(fw.call_log().empty());
    EXPECT_EQ(fw.output_ascii(), "");
  }
}

struct move_case {
  const char* what;
  uint32_t preferred;
  // Lowest address that the search may use once the preferred place is refused.
  uint32_t minimum;
  efi_status status;
  uint32_t new_addr;
};

// The fallback takes the first 2 MiB boundary at or above the minimum: from RAM + 0x1000 that is
// RAM + 0x200000. In the last row the minimum is the end of the 4 MiB of memory, so nothing fits
// and the address stays as it was.
const move_case MOVES[] = {
    {"preferred place free", RAM + 0x100000, 0, EFI_SUCCESS, RAM + 0x100000},
    // The old image holds RAM..RAM+0x2000: the preferred place is taken.
    {"preferred place taken", RAM, RAM + 0x1000, EFI_SUCCESS, RAM + 0x200000},
    {"no place at all", RAM, RAM + 0x400000, EFI_NOT_FOUND, RAM},
};

// A size just below 4 GiB is 0x100000 pages, not a count wrapped round to
// none: neither place takes it, and nothing is copied.
TEST(MoveKernelImage, ASizeNearFourGiBIsNotWrappedRound) {
  fake_firmware fw;
  fw.add_memory(RAM, 0x400);
  uint32_t addr = RAM;
  // Rounding 0xFFFFF001 up to whole pages gives 0x100000000, which does not fit in 32 bits and
  // would become 0 pages there.
  EXPECT_EQ(move_kernel_image(&addr, 16, 0xFFFFF001, RAM + 0x100000, 0, 0), EFI_NOT_FOUND);
  EXPECT_EQ(addr, RAM);
  // The search of the memory map finds no region large enough, so it makes no second AllocatePages
  // call.
  ASSERT_EQ(fw.page_calls().size(), 1u) << "the preferred place only";
  EXPECT_EQ(fw.page_calls()[0].pages, 0x100000u);
  EXPECT_TRUE(fw.page_blocks().empty());
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.output_ascii(),
            "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
}

TEST(MoveKernelImage, PreferredThenFirstFit) {
  for (const move_case& c : MOVES) {
    SCOPED_TRACE(c.what);
    fake_firmware fw;
    fw.add_memory(RAM, 0x400);  // 4 MiB, backed
    efi_physical_address old_at = RAM;
    // Holds the two pages of the old image, so that asking for RAM as the preferred place fails.
    ASSERT_EQ(fw.boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, 2, &old_at),
              EFI_SUCCESS);
    auto* old_image = reinterpret_cast<uint8_t*>(uintptr_t(RAM));
    // Neighbouring bytes differ, so a copy that is shifted, cut short or left out fails the
    // comparison.
    for (int i = 0; i < 0x1800; ++i) old_image[i] = uint8_t(i * 7 + 1);

    uint32_t addr = RAM;
    // The block size of 0x2001 bytes rounds up to three pages, while only the 0x1800 bytes of the
    // image are compared.
    EXPECT_EQ(move_kernel_image(&addr, 0x1800, 0x2001, c.preferred, 0x200000, c.minimum),
              c.status);
    EXPECT_EQ(addr, c.new_addr);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(addr)), old_image, 0x1800), 0);
      // The old image and the new block of three pages stay allocated.
      EXPECT_EQ(fw.page_blocks().size(), 2u);
      EXPECT_EQ(fw.output_ascii(), "");
    } else {
      // After a failure only the old image's block is left.
      EXPECT_EQ(fw.page_blocks().size(), 1u);
      EXPECT_EQ(fw.output_ascii(),
                "EFI stub: ERROR: Failed to allocate usable memory for kernel.\r\n");
    }
    EXPECT_TRUE(fw.pool_blocks().empty());
  }
}

}  // namespace
