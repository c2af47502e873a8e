// The work arena. Blocks are addresses only: the allocator never touches
// the memory it hands out, so the arena here is a range of numbers.
#include <gtest/gtest.h>

#include "wrapper/arena.h"
#include "wrapper_fixture.h"

namespace {

using wrapper_test::address_of;

constexpr uint32_t A = 0x40560000;  // an aligned arena start

struct ArenaTest : ::testing::Test {
  void SetUp() override { wrapper_test::reset_globals(); }
  void bounds(uint32_t start, uint32_t end) {
    arena_start = start;
    arena_end = end;
  }
  static uint32_t alloc(int32_t size) { return address_of(arena_alloc(size)); }
};

TEST_F(ArenaTest, NegativeSizeIsRefusedAndChangesNothing) {
  bounds(A, A + 0x10000);
  ASSERT_EQ(alloc(8), A);
  for (int32_t size : {-1, INT32_MIN}) {
    EXPECT_EQ(alloc(size), 0u) << size;
    EXPECT_EQ(arena_next, A + 8);
    EXPECT_EQ(arena_live_count, 1u);
  }
}

TEST_F(ArenaTest, BlocksAreHandedOutUpwardOnFourByteBoundaries) {
  struct Case {
    uint32_t start;
    std::vector<int32_t> sizes;
    std::vector<uint32_t> blocks;
    uint32_t next_after;
  };
  const Case cases[] = {
      {A, {5, 8}, {A, A + 8}, A + 16},
      {A + 1, {4}, {A + 4}, A + 8},  // unaligned start rounds up
      {A + 3, {1, 1, 1}, {A + 4, A + 8, A + 12}, A + 13},
      {A, {0, 0, 3}, {A, A, A}, A + 3},  // size 0 is a block too
  };
  for (const Case& c : cases) {
    wrapper_test::reset_globals();
    bounds(c.start, A + 0x10000);
    for (size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_EQ(alloc(c.sizes[i]), c.blocks[i]) << "start " << std::hex << c.start << " block " << i;
    EXPECT_EQ(arena_next, c.next_after);
    EXPECT_EQ(arena_live_count, c.sizes.size());
  }
}

TEST_F(ArenaTest, BlockEndingAtTheArenaEndIsRefusedUntilTheArenaEmpties) {
  bounds(A, A + 0x100);
  ASSERT_EQ(alloc(0x40), A);
  EXPECT_EQ(alloc(0xC0), 0u);  // would end exactly at arena_end
  EXPECT_EQ(arena_next, A + 0x100) << "the cursor moves before the bound test";
  EXPECT_EQ(arena_live_count, 1u);
  EXPECT_EQ(alloc(0), 0u);
  EXPECT_EQ(alloc(4), 0u);
  arena_release(nullptr);
  EXPECT_EQ(alloc(0xBC), A) << "emptied arena starts over";
}

TEST_F(ArenaTest, LastByteBeforeTheEndIsTheLimit) {
  bounds(A, A + 0x100);
  EXPECT_EQ(alloc(0xFF), A);
  arena_release(nullptr);
  EXPECT_EQ(alloc(0x100), 0u);
}

TEST_F(ArenaTest, ReleasingEveryBlockStartsOverAtTheRoundedStart) {
  bounds(A + 2, A + 0x10000);
  uint32_t first = alloc(10);
  alloc(20);
  alloc(30);
  arena_release(nullptr);
  arena_release(nullptr);
  EXPECT_EQ(arena_live_count, 1u);
  EXPECT_NE(alloc(4), first) << "one block still live: no reset";
  arena_release(nullptr);
  arena_release(nullptr);
  EXPECT_EQ(arena_live_count, 0u);
  EXPECT_EQ(arena_next, A + 2);
  EXPECT_EQ(alloc(4), A + 4);
}

TEST_F(ArenaTest, NoBoundWhenArenaEndIsZero) {
  bounds(A, 0);
  EXPECT_EQ(alloc(0x7FFFFFFF - 0x1000), A);
  EXPECT_NE(alloc(0x1000), 0u);
}

// A block that would run past the top of the address space is refused and
// leaves the cursor where it was, bound or not: a wrapped end would
// otherwise pass the bound test and send later blocks below the arena.
TEST_F(ArenaTest, BlockWrappingPastTheAddressSpaceIsRefused) {
  for (uint32_t end : {0u, 0xFFFFFFF0u}) {
    wrapper_test::reset_globals();
    bounds(0xFFFFFF00, end);
    ASSERT_EQ(alloc(0x10), 0xFFFFFF00u);
    EXPECT_EQ(alloc(0x7FFFFFFF), 0u) << "end " << end;
    EXPECT_EQ(arena_next, 0xFFFFFF10u);
    EXPECT_EQ(arena_live_count, 1u);
  }
  wrapper_test::reset_globals();
  bounds(0xFFFFFFFD, 0);
  EXPECT_EQ(alloc(0), 0u) << "rounding the cursor up wraps";
}

}  // namespace
