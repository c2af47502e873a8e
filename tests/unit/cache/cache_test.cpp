// The cache and MMU code of the boot wrapper, as assembled, run in user mode
// under qemu-user: coprocessor accesses go to the fake of fake_cp15.h, the
// page directory to memory mapped at the address the kernel address implies.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fake_cp15.h"
#include "kirvo/cp15.h"
#include "kirvo/layout.h"

extern "C" {
void enable_caches();
void disable_caches();
void clean_caches_range();
void build_identity_map();
void mmu_enable_tail();
void prepare_hyp_stub();
void hyp_call_vectors();
void hyp_jump_to();
void flush_v4();
}

using namespace fake_cp15;

namespace {

// cache.S and hyp_stub.S are linked back to back, from enable_caches (the
// first routine) to hyp_jump_to (the last, four instructions).
class patch_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto* begin = reinterpret_cast<const char*>(enable_caches);
    const auto* end = reinterpret_cast<const char*>(hyp_jump_to) + 16;
    ASSERT_LT(begin, end);
    ASSERT_LT(end - begin, 0x2000) << "cache.S and hyp_stub.S are not adjacent";
    patch_code(begin, end);
  }
};
const auto* const patch_env = ::testing::AddGlobalTestEnvironment(new patch_environment);

constexpr std::uint32_t FILL = 0xA5A5A5A5;
constexpr std::uint32_t SENTINEL = 0x5EE00000;  // r_n starts as SENTINEL + n

std::uint32_t directory_for(std::uint32_t kernel) {
  return (kernel - PAGE_DIRECTORY_SIZE) & ~std::uint32_t{PAGE_DIRECTORY_SIZE - 1};
}

// Memory at a fixed guest address, or a failed test.
class fixed_mapping {
 public:
  fixed_mapping(std::uint32_t addr, std::size_t len, int prot) : len_(len) {
    void* want = reinterpret_cast<void*>(static_cast<std::uintptr_t>(addr));
    void* got = mmap(want, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == want) {
      p_ = got;
    } else if (got != MAP_FAILED) {
      munmap(got, len);
    }
  }
  ~fixed_mapping() {
    if (p_) munmap(p_, len_);
  }
  bool ok() const { return p_ != nullptr; }

 private:
  void* p_ = nullptr;
  std::size_t len_;
};

// The directory for a kernel address with a 16 KiB guard on either side,
// all filled with FILL.
class directory_mapping {
 public:
  explicit directory_mapping(std::uint32_t kernel)
      : base_(directory_for(kernel)),
        map_(base_ - PAGE_DIRECTORY_SIZE, 3 * PAGE_DIRECTORY_SIZE, PROT_READ | PROT_WRITE) {
    if (map_.ok()) {
      auto* p = word(base_ - PAGE_DIRECTORY_SIZE);
      for (std::size_t i = 0; i < 3 * PAGE_DIRECTORY_SIZE / 4; ++i) p[i] = FILL;
    }
  }
  bool ok() const { return map_.ok(); }
  std::uint32_t base() const { return base_; }
  std::uint32_t entry(unsigned i) const { return word(base_)[i]; }
  bool untouched() const {  // directory never written
    for (unsigned i = 0; i < 4096; ++i)
      if (entry(i) != FILL) return false;
    return true;
  }
  bool guards_untouched() const {
    const auto* below = word(base_ - PAGE_DIRECTORY_SIZE);
    const auto* above = word(base_ + PAGE_DIRECTORY_SIZE);
    for (unsigned i = 0; i < PAGE_DIRECTORY_SIZE / 4; ++i)
      if (below[i] != FILL || above[i] != FILL) return false;
    return true;
  }

 private:
  static std::uint32_t* word(std::uint32_t a) {
    return reinterpret_cast<std::uint32_t*>(static_cast<std::uintptr_t>(a));
  }
  std::uint32_t base_;
  fixed_mapping map_;
};

cache_regs sentinel_regs() {
  cache_regs r{};
  for (unsigned i = 0; i < 13; ++i) r.r[i] = SENTINEL + i;
  return r;
}

std::uint32_t section_of(const void* p) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)) >> SECTION_SHIFT;
}

std::uint32_t cacheable_entry(std::uint32_t i, std::uint32_t attr) {
  return (i << SECTION_SHIFT) | SECT_AP_RW | SECT_TYPE | attr;
}
std::uint32_t uncached_entry(std::uint32_t i) {
  return (i << SECTION_SHIFT) | SECT_AP_RW | SECT_XN | SECT_TYPE;
}

// --- build_identity_map -------------------------------------------------

struct map_case {
  const char* name;
  std::uint32_t kernel;
  std::uint32_t attr;
  std::uint32_t code_at;  // 0: run in place; else run a copy at this address
  std::uint32_t window_first, window_count;
};

const map_case MAP_CASES[] = {
    {"kernel 0x80008000", 0x80008000, 0x1E, 0, 0x800, 256},
    {"kernel 0x60048000, lo below the directory", 0x60048000, 0x0E, 0, 0x601, 256},
    {"lo at 0xF0000000: empty window", 0xF0008000, 0x1E, 0, 0, 0},
    {"running code just below the window", 0x80008000, 0x1E, 0x7FF80000, 0x800, 256},
    {"running code in the last section", 0x80008000, 0x0E, 0xFFF00000, 0x800, 256},
};

class build_identity_map_test : public ::testing::TestWithParam<map_case> {};

TEST_P(build_identity_map_test, writes_window_uncached_rest_and_running_code) {
  const map_case& c = GetParam();
  directory_mapping dir(c.kernel);
  ASSERT_TRUE(dir.ok()) << "cannot map the directory for " << std::hex << c.kernel;

  void (*fn)() = build_identity_map;
  std::vector<std::uint32_t> code_sections;
  fixed_mapping code(c.code_at ? c.code_at : 0x1000, 0x1000, PROT_READ | PROT_WRITE | PROT_EXEC);
  if (c.code_at) {
    // The routine is position independent and self-contained: run a copy.
    ASSERT_TRUE(code.ok()) << "cannot map code at " << std::hex << c.code_at;
    const auto size = reinterpret_cast<const char*>(mmu_enable_tail) -
                      reinterpret_cast<const char*>(build_identity_map);
    ASSERT_GT(size, 0);
    ASSERT_LT(size, 0x1000);
    auto* dst = reinterpret_cast<char*>(static_cast<std::uintptr_t>(c.code_at));
    std::memcpy(dst, reinterpret_cast<const void*>(build_identity_map), size);  // no p15 access in it
    __builtin___clear_cache(dst, dst + size);
    fn = reinterpret_cast<void (*)()>(dst);
  }
  const std::uint32_t s = section_of(reinterpret_cast<const void*>(fn));
  code_sections.push_back(s);
  if (s != 4095) code_sections.push_back(s + 1);

  reset({});
  cache_regs r = sentinel_regs();
  r.r[4] = c.kernel;
  r.r[6] = c.attr;
  cache_call(&r, fn);

  EXPECT_EQ(r.r[3], dir.base());
  EXPECT_EQ(log_count, 0u) << "build_identity_map touched a coprocessor register";
  for (unsigned i : {4u, 5u, 6u, 7u, 8u, 11u, 12u}) {
    EXPECT_EQ(r.r[i], i == 4 ? c.kernel : i == 6 ? c.attr : SENTINEL + i) << "r" << i;
  }
  EXPECT_EQ(r.lr, reinterpret_cast<std::uintptr_t>(cache_call_return));

  unsigned cacheable = 0;
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const bool in_window = i >= c.window_first && i < c.window_first + c.window_count;
    const bool running = std::find(code_sections.begin(), code_sections.end(), i) != code_sections.end();
    const std::uint32_t want = (in_window || running) ? cacheable_entry(i, c.attr) : uncached_entry(i);
    if (dir.entry(i) != want) {
      ADD_FAILURE() << "entry 0x" << std::hex << i << " = 0x" << dir.entry(i) << ", want 0x" << want;
      break;
    }
    cacheable += (in_window || running);
  }
  EXPECT_GE(cacheable, c.window_count);
  EXPECT_TRUE(dir.guards_untouched()) << "written outside the 16 KiB directory";
}

INSTANTIATE_TEST_SUITE_P(cases, build_identity_map_test, ::testing::ValuesIn(MAP_CASES),
                         [](const auto& info) { return std::to_string(info.index); });

// --- the table walk and the methods, per processor ------------------------

enum class on_kind { none, mmu_v4, mmu_v7, mpu_v4, mpu_v3 };
enum class flush_kind { none, v3, mpu_v4, v5tej, v4, fa526, v6, v7 };

struct row_case {
  unsigned row;
  std::uint32_t midr;
  on_kind on;
  flush_kind flush;
};

// One processor per row (a main ID that the row is the first to match).
const row_case ROWS[] = {
    {0, 0x41560600, on_kind::none, flush_kind::none},
    {1, 0x41007100, on_kind::none, flush_kind::none},
    {2, 0x41807203, on_kind::mmu_v4, flush_kind::none},
    {3, 0x41007401, on_kind::mpu_v3, flush_kind::v3},
    {4, 0x41059461, on_kind::mpu_v4, flush_kind::mpu_v4},
    {5, 0x41069265, on_kind::mmu_v4, flush_kind::v5tej},
    {6, 0x41027700, on_kind::none, flush_kind::none},
    {7, 0x4401A103, on_kind::mmu_v4, flush_kind::v4},
    {8, 0x6901B119, on_kind::mmu_v4, flush_kind::v4},
    {9, 0x56056901, on_kind::mmu_v4, flush_kind::v4},
    {10, 0x56158001, on_kind::mmu_v4, flush_kind::v5tej},
    {11, 0x56251311, on_kind::mmu_v4, flush_kind::v5tej},
    {12, 0x66015261, on_kind::mmu_v4, flush_kind::fa526},
    {13, 0x41129200, on_kind::mmu_v4, flush_kind::v4},
    {14, 0x69054117, on_kind::mmu_v4, flush_kind::v4},
    {15, 0x4106A262, on_kind::mmu_v4, flush_kind::v5tej},
    {16, 0x4107B362, on_kind::mmu_v4, flush_kind::v6},
    {17, 0x410FC075, on_kind::mmu_v7, flush_kind::v7},
    {18, 0x00000000, on_kind::none, flush_kind::none},
};

constexpr std::uint32_t KERNEL = 0x80008000;

state processor(std::uint32_t midr, std::uint32_t sctlr) {
  state s{};
  s.midr = midr;
  s.ctr = midr;  // pre-ARMv7 rows: as if there were no cache type register
  if (midr == 0x410FC075) {
    s.ctr = 0x8444C004;  // 64-byte lines
    s.id_mmfr0 = 0x00100103;
    s.id_mmfr1 = 0x40000000;
    s.id_isar4 = 0x10011142;  // barrier instructions
  }
  s.sctlr = sctlr;
  s.ttbcr = TTBCR_EAE | TTBCR_PD0 | TTBCR_N;
  s.dirty_reads = 2;
  return s;
}

// The registers that an entry point must keep, and those it may change.
void expect_kept(const cache_regs& r, std::initializer_list<unsigned> kept, std::uint32_t r4,
                 const char* what) {
  for (unsigned i : kept)
    EXPECT_EQ(r.r[i], i == 4 ? r4 : SENTINEL + i) << what << ": r" << i << " not kept";
}

bool any_data_cache_op() {
  for (reg_id id : {CACHE_IALL_V3_ID, DCIALL_ID, IDCIALL_ID, DCCIALL_ID, DCCIMVAC_ID,
                    DCCIINDEX_ID, UCCIALL_ID})
    if (count(id)) return true;
  return count(DCTCI_ID, true) != 0;
}

class cache_row_test : public ::testing::TestWithParam<row_case> {};

TEST_P(cache_row_test, on_clean_off_keep_registers_and_leave_the_state_promised) {
  const row_case& c = GetParam();
  directory_mapping dir(KERNEL);
  ASSERT_TRUE(dir.ok());

  for (std::uint32_t icache_before : {0u, std::uint32_t{SCTLR_I}}) {
    SCOPED_TRACE(icache_before ? "I cache on at entry" : "I cache off at entry");
    const std::uint32_t sctlr0 = icache_before | SCTLR_P;
    reset(processor(c.midr, sctlr0));

    // enable_caches: keeps r4, r5, r7, r8 (and sp, or the call would not return).
    cache_regs r = sentinel_regs();
    r.r[4] = KERNEL;
    cache_call(&r, enable_caches);
    expect_kept(r, {4, 5, 7, 8}, KERNEL, "enable_caches");
    EXPECT_EQ(unexpected_reads, 0u);
    const std::uint32_t on = regs.sctlr;
    switch (c.on) {
      case on_kind::none:
        EXPECT_EQ(on, sctlr0);
        EXPECT_EQ(log_count, 1u) << "only the main ID is read";
        EXPECT_TRUE(dir.untouched());
        break;
      case on_kind::mpu_v3:
        EXPECT_EQ(on & (SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I), SCTLR_M | SCTLR_C | SCTLR_W | icache_before);
        EXPECT_TRUE(dir.untouched());
        break;
      case on_kind::mpu_v4:
        EXPECT_EQ(on & (SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I), SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I);
        EXPECT_TRUE(dir.untouched());
        break;
      case on_kind::mmu_v4:
        EXPECT_EQ(on & (SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I), SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_I);
        EXPECT_EQ(regs.ttbr0, dir.base());
        EXPECT_EQ(regs.dacr, DACR_ALL_MANAGER);
        EXPECT_EQ(dir.entry(0x800), cacheable_entry(0x800, 0x1E));
        EXPECT_EQ(dir.entry(0x900), uncached_entry(0x900));
        // The TLB is invalidated before translation is switched on.
        EXPECT_LT(first_write(TLBIALL_ID), last_write(SCTLR_ID));
        break;
      case on_kind::mmu_v7:
        EXPECT_EQ(on & (SCTLR_M | SCTLR_C | SCTLR_I | SCTLR_TRE | SCTLR_A), SCTLR_M | SCTLR_C | SCTLR_I);
        EXPECT_EQ(regs.ttbr0, dir.base());
        EXPECT_EQ(regs.dacr, DACR_D0_CLIENT);
        EXPECT_EQ(regs.ttbcr, 0u);
        EXPECT_EQ(dir.entry(0x800), cacheable_entry(0x800, 0x0E));
        EXPECT_LT(first_write(TLBIALL_ID), last_write(SCTLR_ID));
        break;
    }
    EXPECT_TRUE(dir.guards_untouched());

    // clean_caches_range: keeps r4-r8 and lr.
    r = sentinel_regs();
    r.r[0] = KERNEL;
    r.r[1] = KERNEL + 0x1000;
    r.r[4] = KERNEL;
    cache_call(&r, clean_caches_range);
    expect_kept(r, {4, 5, 6, 7, 8}, KERNEL, "clean_caches_range");
    EXPECT_EQ(r.lr, reinterpret_cast<std::uintptr_t>(cache_call_return));
    EXPECT_EQ(any_data_cache_op(), c.flush != flush_kind::none);

    // disable_caches: keeps r4-r8, r10, r11, lr; MMU and data cache off,
    // SCTLR.I as the on method left it.
    r = sentinel_regs();
    r.r[4] = KERNEL;
    cache_call(&r, disable_caches);
    expect_kept(r, {4, 5, 6, 7, 8, 10, 11}, KERNEL, "disable_caches");
    EXPECT_EQ(r.lr, reinterpret_cast<std::uintptr_t>(cache_call_return));
    if (c.on == on_kind::none) {
      EXPECT_EQ(regs.sctlr, sctlr0);
    } else {
      EXPECT_EQ(regs.sctlr & (SCTLR_M | SCTLR_C), 0u);
      EXPECT_EQ(regs.sctlr & SCTLR_I, on & SCTLR_I);
    }
  }
}

// On a row of plain returns every entry point changes only what the walk
// uses: r1, r2, r3, r9, r12 (and r11, the copy of the end).
TEST(cache_rows, plain_return_rows_change_only_the_walk_registers) {
  using entry = void (*)();
  for (const row_case& c : ROWS) {
    if (c.on != on_kind::none) continue;
    SCOPED_TRACE("row " + std::to_string(c.row));
    reset(processor(c.midr, 0));
    for (auto [fn, extra] : {std::pair<entry, int>{enable_caches, -1},
                             std::pair<entry, int>{disable_caches, -1},
                             std::pair<entry, int>{clean_caches_range, 11}}) {
      cache_regs r = sentinel_regs();
      r.r[4] = KERNEL;
      cache_call(&r, fn);
      for (unsigned i = 0; i < 13; ++i) {
        if (i == 1 || i == 2 || i == 3 || i == 9 || i == 12 || static_cast<int>(i) == extra) continue;
        EXPECT_EQ(r.r[i], i == 4 ? KERNEL : SENTINEL + i) << "r" << i;
      }
      EXPECT_EQ(r.r[9], c.midr) << "the dispatcher leaves the main ID in r9";
    }
    EXPECT_EQ(log_count, 3u) << "only the main ID is read, once per call";
  }
}

// CACHES_OFF_FLAG: no flush method touches the data cache; ARMv6 and ARMv7
// still invalidate the instruction cache.
TEST_P(cache_row_test, flush_with_caches_off_flag_cleans_nothing) {
  const row_case& c = GetParam();
  reset(processor(c.midr, SCTLR_I));
  cache_regs r = sentinel_regs();
  r.r[0] = KERNEL;
  r.r[1] = KERNEL + 0x1000;
  r.r[4] = KERNEL | CACHES_OFF_FLAG;
  cache_call(&r, clean_caches_range);
  EXPECT_FALSE(any_data_cache_op());
  const bool keeps_icache_step = c.flush == flush_kind::v6 || c.flush == flush_kind::v7;
  EXPECT_EQ(count(ICIALLU_ID), keeps_icache_step ? 1u : 0u);
  expect_kept(r, {5, 6, 7, 8}, 0, "clean_caches_range");
  EXPECT_EQ(r.r[4], KERNEL | CACHES_OFF_FLAG);
}

INSTANTIATE_TEST_SUITE_P(rows, cache_row_test, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return "row" + std::to_string(info.param.row); });

TEST(cache_methods, mmu_on_v7_without_mmu_turns_caches_on_untranslated) {
  directory_mapping dir(KERNEL);
  ASSERT_TRUE(dir.ok());
  state s = processor(0x410FC075, 0);
  s.id_mmfr0 = 0;  // protected memory system, no MMU
  reset(s);
  cache_regs r = sentinel_regs();
  r.r[4] = KERNEL;
  cache_call(&r, enable_caches);
  EXPECT_EQ(regs.sctlr & (SCTLR_M | SCTLR_C | SCTLR_I), SCTLR_C | SCTLR_I);
  EXPECT_TRUE(dir.untouched());
  EXPECT_EQ(count(TTBR0_ID), 0u);
  EXPECT_EQ(count(TLBIALL_ID), 0u);
}

// Every entry is cleaned by index (segment 7 down to 0, entry 63 down to 0)
// before anything invalidates the data cache: invalidating first would
// drop the dirty lines that the loop is there to write back.
TEST(cache_methods, flush_mpu_v4_cleans_every_entry_before_invalidating) {
  reset(processor(0x41059461, 0));
  cache_regs r = sentinel_regs();
  r.r[4] = KERNEL;
  cache_call(&r, clean_caches_range);
  std::vector<std::uint32_t> index_ops;
  for (std::size_t i = 0; i < log_count; ++i)
    if (log[i].reg == DCCIINDEX_ID) index_ops.push_back(log[i].value);
  ASSERT_EQ(index_ops.size(), 512u);
  std::size_t k = 0;
  for (int seg = 7; seg >= 0; --seg)
    for (int e = 63; e >= 0; --e, ++k)
      ASSERT_EQ(index_ops[k], (std::uint32_t(e) << 26) | (std::uint32_t(seg) << 5)) << k;
  EXPECT_GT(first_write(DCIALL_ID), last_write(DCCIINDEX_ID));
  EXPECT_GT(first_write(ICIALLU_ID), last_write(DCCIINDEX_ID));
}

TEST(cache_methods, flush_v5tej_repeats_until_no_dirty_line_is_left) {
  state s = processor(0x41069265, 0);
  s.dirty_reads = 5;
  reset(s);
  cache_regs r = sentinel_regs();
  r.r[4] = KERNEL;
  cache_call(&r, clean_caches_range);
  EXPECT_EQ(count(DCTCI_ID, true), 6u);
  EXPECT_GT(first_write(ICIALLU_ID), 5);
}

// --- the ARMv7 by-address walk ------------------------------------------

struct walk_case {
  const char* name;
  std::uint32_t start, end;
  unsigned dminline;  // CTR bits 19-16: log2 of the line in words
  std::uint32_t first;
  std::uint32_t lines;
};

const walk_case WALK_CASES[] = {
    {"start = end on a line boundary", 0x1000, 0x1000, 4, 0, 0},
    {"start = end inside a line", 0x1004, 0x1004, 4, 0x1000, 1},
    {"one whole line", 0x1000, 0x1040, 4, 0x1000, 1},
    {"unaligned both ends", 0x1001, 0x1041, 4, 0x1000, 2},
    {"across 0x80000000", 0x7FFFF000, 0x80001000, 4, 0x7FFFF000, 128},
    {"ending at 0: up to the top line", 0xFFFFF000, 0, 4, 0xFFFFF000, 64},
    {"32-byte lines", 0x1010, 0x1050, 3, 0x1000, 3},
};

class line_walk_test : public ::testing::TestWithParam<walk_case> {};

TEST_P(line_walk_test, cleans_each_line_of_the_range_once) {
  const walk_case& c = GetParam();
  state s = processor(0x410FC075, SCTLR_CP15BEN);
  s.id_mmfr1 = 0;  // no whole-cache operations: by address
  s.ctr = 0x80000000 | (c.dminline << 16);
  reset(s);
  cache_regs r = sentinel_regs();
  r.r[0] = c.start;
  r.r[1] = c.end;
  r.r[4] = KERNEL;
  cache_call(&r, clean_caches_range);
  ASSERT_FALSE(log_overflow);
  std::vector<std::uint32_t> lines;
  for (std::size_t i = 0; i < log_count; ++i)
    if (log[i].reg == DCCIMVAC_ID) lines.push_back(log[i].value);
  const std::uint32_t line = 4u << c.dminline;
  ASSERT_EQ(lines.size(), c.lines);
  for (std::uint32_t i = 0; i < c.lines; ++i) EXPECT_EQ(lines[i], c.first + i * line) << i;
  EXPECT_EQ(count(DCCIALL_ID), 0u);
  EXPECT_EQ(count(ICIALLU_ID), 1u);
  EXPECT_GT(first_write(ICIALLU_ID), last_write(DCCIMVAC_ID));
  expect_kept(r, {5, 6, 7, 8}, 0, "clean_caches_range");
}

INSTANTIATE_TEST_SUITE_P(cases, line_walk_test, ::testing::ValuesIn(WALK_CASES),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(cache_methods, flush_v7_uses_the_whole_cache_operation_when_offered) {
  state s = processor(0x410FC075, SCTLR_CP15BEN);
  s.id_mmfr1 = 0x00010000;
  reset(s);
  cache_regs r = sentinel_regs();
  r.r[0] = 0x1000;
  r.r[1] = 0x9000;
  r.r[4] = KERNEL;
  cache_call(&r, clean_caches_range);
  EXPECT_EQ(count(DCCIALL_ID), 1u);
  EXPECT_EQ(count(DCCIMVAC_ID), 0u);
  EXPECT_EQ(count(ICIALLU_ID), 1u);
}

// Both ARMv7 methods first set SCTLR.CP15BEN and synchronise: with the ISB
// instruction where ID_ISAR4 reports it (it runs natively here, so no CP15
// barrier follows the write), with the CP15 operation on the ARMv6
// processors that share row 17 (ARM1176, ARM11MPCore), which have no ISB
// instruction.
TEST(cache_methods, armv7_methods_enable_cp15_barriers_with_the_barrier_the_cpu_has) {
  struct {
    const char* name;
    std::uint32_t midr, id_isar4;
    bool cp15_barrier;
  } const cases[] = {
      {"Cortex-A7", 0x410FC075, 0x10011142, false},
      {"ARM1176", 0x410FB767, 0x00000141, true},
  };
  directory_mapping dir(KERNEL);
  ASSERT_TRUE(dir.ok());
  for (const auto& c : cases) {
    for (auto fn : {enable_caches, clean_caches_range}) {
      SCOPED_TRACE(c.name);
      state s = processor(0x410FC075, 0);
      s.midr = c.midr;
      s.id_isar4 = c.id_isar4;
      reset(s);
      cache_regs r = sentinel_regs();
      r.r[4] = KERNEL | (fn == clean_caches_range ? CACHES_OFF_FLAG : 0);
      cache_call(&r, fn);
      EXPECT_EQ(unexpected_reads, 0u);
      ASSERT_GE(first_write(SCTLR_ID), 0);
      EXPECT_NE(log[first_write(SCTLR_ID)].value & SCTLR_CP15BEN, 0u);
      const std::size_t next = first_write(SCTLR_ID) + 2;  // after the ID_ISAR4 read
      ASSERT_LT(next, log_count);
      EXPECT_EQ(log[next - 1].reg, ID_ISAR4_ID);
      EXPECT_EQ(log[next].reg == CP15ISB_ID && !log[next].read, c.cp15_barrier);
    }
  }
}

// --- the order of each method's coprocessor operations ----------------------
//
// The order is part of each method's contract (barriers and TLB invalidation
// before the control register write, the clean before the off method), and
// so are the values: a zero register where one is promised, the directory
// base, the domain access value, the control and TTBCR bits set and kept.
// Each row is one entry point on one processor; the dispatcher's main ID
// read opens every sequence.

constexpr reg_id PU_REGION7_D_ID{0, 6, 7, 0}, PU_REGION7_I_ID{0, 6, 7, 1};
constexpr reg_id PU_DCACHEABLE_ID{0, 2, 0, 0}, PU_ICACHEABLE_ID{0, 2, 0, 1};
constexpr reg_id PU_BUFFERABLE_ID{0, 3, 0, 0};
constexpr reg_id PU_DACCESS_ID{0, 5, 0, 0}, PU_IACCESS_ID{0, 5, 0, 1};
constexpr reg_id CP15DSB_ID{0, 7, 10, 4};

struct expected_op {
  bool read;
  reg_id reg;
  bool any_value;  // reads, and writes whose value the contract leaves open
  std::uint32_t value;
};
constexpr expected_op R(reg_id reg) { return {true, reg, true, 0}; }
constexpr expected_op W(reg_id reg, std::uint32_t value) { return {false, reg, false, value}; }
constexpr expected_op W_ANY(reg_id reg) { return {false, reg, true, 0}; }

enum class entry_point { on, off, flush };

constexpr std::uint32_t S_ON = SCTLR_TRE | 0x2000 | 0x100 | SCTLR_A;  // V, S, A and TEX remap
constexpr std::uint32_t S_ON_V7 = S_ON | SCTLR_CP15BEN;  // barriers already enabled
constexpr std::uint32_t S_ON_V6 = (S_ON & ~std::uint32_t{SCTLR_A}) | SCTLR_U;
constexpr std::uint32_t S_V7_ON = (S_ON_V7 & ~std::uint32_t{SCTLR_TRE | SCTLR_A}) | 0x40503C;
constexpr std::uint32_t S_OFF = 0x507F;  // I, RR and bits 0-6 on
constexpr std::uint32_t TTBCR0 = TTBCR_EAE | 0x20 | TTBCR_PD0 | TTBCR_N;  // PD1 (0x20) stays
constexpr std::uint32_t DIR = (KERNEL - PAGE_DIRECTORY_SIZE) & ~std::uint32_t{PAGE_DIRECTORY_SIZE - 1};

struct sequence_case {
  const char* name;
  std::uint32_t midr;
  entry_point entry;
  bool caches_off_flag;
  std::uint32_t sctlr;
  std::uint32_t id_mmfr0, id_mmfr1;  // row 17 only
  std::vector<expected_op> ops;
};

const sequence_case SEQUENCE_CASES[] = {
    {"mpu_on_v4", 0x41059461, entry_point::on, false, S_ON, 0, 0,
     {R(MIDR_ID), W(PU_REGION7_D_ID, 0x3F), W(PU_REGION7_I_ID, 0x3F), W(PU_DCACHEABLE_ID, 0x80),
      W(PU_ICACHEABLE_ID, 0x80), W(PU_BUFFERABLE_ID, 0x80), W(PU_IACCESS_ID, 0xC000),
      W(PU_DACCESS_ID, 0xC000), W(CP15DSB_ID, 0), W(ICIALLU_ID, 0), W(DCIALL_ID, 0), R(SCTLR_ID),
      W(SCTLR_ID, S_ON | 0x102D), W(ICIALLU_ID, 0), W(DCIALL_ID, 0)}},
    {"mpu_on_v3", 0x41007401, entry_point::on, false, S_ON, 0, 0,
     {R(MIDR_ID), W(PU_REGION7_D_ID, 0x3F), W(PU_DCACHEABLE_ID, 0x80), W(PU_BUFFERABLE_ID, 0x80),
      W(PU_DACCESS_ID, 0xC000), W(CACHE_IALL_V3_ID, 0), R(SCTLR_ID), W(SCTLR_ID, S_ON | 0xD),
      W(CACHE_IALL_V3_ID, 0)}},
    {"mmu_on_v4", 0x41069265, entry_point::on, false, S_ON, 0, 0,
     {R(MIDR_ID), W(CP15DSB_ID, 0), W(TLBIALL_ID, 0), R(SCTLR_ID), W(TTBR0_ID, DIR),
      W(DACR_ID, DACR_ALL_MANAGER), W(SCTLR_ID, S_ON | 0x503D), R(SCTLR_ID), W(TLBIALL_ID, 0)}},
    {"mmu_on_v6", 0x4107B362, entry_point::on, false, S_ON, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), W(SCTLR_ID, S_ON_V6), W(CP15DSB_ID, 0), W(TLBIALL_ID, 0), R(SCTLR_ID),
      W(TTBR0_ID, DIR), W(DACR_ID, DACR_ALL_MANAGER), W(SCTLR_ID, S_ON_V6 | 0x503D), R(SCTLR_ID),
      W(TLBIALL_ID, 0)}},
    {"mmu_on_fa526", 0x66015261, entry_point::on, false, S_ON, 0, 0,
     {R(MIDR_ID), W(IDCIALL_ID, 0), W(CP15DSB_ID, 0), W(TLBIALL_ID, 0), R(SCTLR_ID), W(TTBR0_ID, DIR),
      W(DACR_ID, DACR_ALL_MANAGER), W(SCTLR_ID, S_ON | 0x100D), R(SCTLR_ID), W(TLBIALL_ID, 0)}},
    {"mmu_on_v7", 0x410FC075, entry_point::on, false, S_ON_V7, 0x00100103, 0,
     {R(MIDR_ID), R(SCTLR_ID), R(ID_MMFR0_ID), W(CP15DSB_ID, 0), W(TLBIALL_ID, 0), R(SCTLR_ID),
      R(TTBCR_ID), W(TTBR0_ID, DIR), W(DACR_ID, DACR_D0_CLIENT), W(TTBCR_ID, 0x20), W_ANY(CP15ISB_ID),
      W(SCTLR_ID, S_V7_ON | SCTLR_M), R(SCTLR_ID), W(CP15ISB_ID, 0)}},
    {"mmu_on_v7 without an MMU", 0x410FC075, entry_point::on, false, S_ON_V7, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), R(ID_MMFR0_ID), W(CP15DSB_ID, 0), R(SCTLR_ID), W_ANY(CP15ISB_ID),
      W(SCTLR_ID, S_V7_ON), R(SCTLR_ID), W(CP15ISB_ID, 0)}},
    {"mpu_off_v4", 0x41059461, entry_point::off, false, S_OFF, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), W(SCTLR_ID, S_OFF & ~0xDu), W(CP15DSB_ID, 0), W(DCIALL_ID, 0),
      W(ICIALLU_ID, 0)}},
    {"mpu_off_v3", 0x41007401, entry_point::off, false, S_OFF, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), W(SCTLR_ID, S_OFF & ~0xDu), W(CACHE_IALL_V3_ID, 0)}},
    {"mmu_off_v4", 0x41069265, entry_point::off, false, S_OFF, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), W(SCTLR_ID, S_OFF & ~0xDu), W(IDCIALL_ID, 0), W(TLBIALL_ID, 0)}},
    {"mmu_off_v4 on row 16", 0x4107B362, entry_point::off, false, S_OFF, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), W(SCTLR_ID, S_OFF & ~0xDu), W(IDCIALL_ID, 0), W(TLBIALL_ID, 0)}},
    {"mmu_off_v7", 0x410FC075, entry_point::off, false, S_OFF, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), W(SCTLR_ID, S_OFF & ~0x5u), W(TLBIALL_ID, 0), W(BPIALL_ID, 0),
      W(CP15DSB_ID, 0), W(CP15ISB_ID, 0)}},
    {"row 2 has no flush method", 0x41807203, entry_point::flush, false, S_OFF, 0, 0, {R(MIDR_ID)}},
    {"flush_v3", 0x41007401, entry_point::flush, false, S_OFF, 0, 0,
     {R(MIDR_ID), W(CACHE_IALL_V3_ID, 0)}},
    {"flush_fa526", 0x66015261, entry_point::flush, false, S_OFF, 0, 0,
     {R(MIDR_ID), W(DCCIALL_ID, 0), W(ICIALLU_ID, 0), W(CP15DSB_ID, 0)}},
    {"flush_v5tej", 0x41069265, entry_point::flush, false, S_OFF, 0, 0,
     {R(MIDR_ID), R(DCTCI_ID), R(DCTCI_ID), R(DCTCI_ID), W_ANY(ICIALLU_ID), W_ANY(CP15DSB_ID)}},
    {"flush_v4", 0x6901B119, entry_point::flush, false, S_OFF, 0, 0,
     {R(MIDR_ID), R(CTR_ID), W_ANY(ICIALLU_ID), W_ANY(DCIALL_ID), W_ANY(CP15DSB_ID)}},
    {"flush_v6", 0x4107B362, entry_point::flush, false, S_OFF, 0, 0,
     {R(MIDR_ID), W(DCCIALL_ID, 0), W(ICIALLU_ID, 0), W(UCCIALL_ID, 0), W(CP15DSB_ID, 0)}},
    {"flush_v6 with CACHES_OFF_FLAG", 0x4107B362, entry_point::flush, true, S_OFF, 0, 0,
     {R(MIDR_ID), W(ICIALLU_ID, 0), W(CP15DSB_ID, 0)}},
    {"flush_v7, whole cache", 0x410FC075, entry_point::flush, false, S_ON_V7, 0, 0x00010000,
     {R(MIDR_ID), R(SCTLR_ID), R(ID_MMFR1_ID), W(DCCIALL_ID, 0), W_ANY(CP15DSB_ID), W_ANY(ICIALLU_ID),
      W_ANY(CP15DSB_ID), W_ANY(CP15ISB_ID)}},
    {"flush_v7, by line", 0x410FC075, entry_point::flush, false, S_ON_V7, 0, 0,
     {R(MIDR_ID), R(SCTLR_ID), R(ID_MMFR1_ID), R(CTR_ID), W(DCCIMVAC_ID, KERNEL), W_ANY(CP15DSB_ID),
      W_ANY(ICIALLU_ID), W_ANY(CP15DSB_ID), W_ANY(CP15ISB_ID)}},
    {"flush_v7 with CACHES_OFF_FLAG", 0x410FC075, entry_point::flush, true, S_ON_V7, 0, 0x00010000,
     {R(MIDR_ID), R(SCTLR_ID), W_ANY(CP15DSB_ID), W_ANY(ICIALLU_ID), W_ANY(CP15DSB_ID),
      W_ANY(CP15ISB_ID)}},
};

void PrintTo(const sequence_case& c, std::ostream* os) { *os << c.name; }

class method_sequence_test : public ::testing::TestWithParam<sequence_case> {};

TEST_P(method_sequence_test, issues_the_operations_in_order_with_their_values) {
  const sequence_case& c = GetParam();
  directory_mapping dir(KERNEL);
  ASSERT_TRUE(dir.ok());
  state s = processor(c.midr, c.sctlr);
  s.ttbcr = TTBCR0;
  if (c.midr == 0x410FC075) {
    s.id_mmfr0 = c.id_mmfr0;
    s.id_mmfr1 = c.id_mmfr1;
  }
  reset(s);
  cache_regs r = sentinel_regs();
  r.r[0] = KERNEL;
  r.r[1] = KERNEL + 0x40;  // one 64-byte line
  r.r[4] = KERNEL | (c.caches_off_flag ? CACHES_OFF_FLAG : 0);
  cache_call(&r, c.entry == entry_point::on    ? enable_caches
                 : c.entry == entry_point::off ? disable_caches
                                               : clean_caches_range);
  EXPECT_EQ(unexpected_reads, 0u);
  const auto describe = [](bool read, reg_id id) {
    return std::string(read ? "read" : "write") + " c" + std::to_string(id.crn) + ", c" +
           std::to_string(id.crm) + ", " + std::to_string(id.opc2);
  };
  for (std::size_t i = 0; i < std::max(c.ops.size(), log_count); ++i) {
    if (i >= c.ops.size()) {
      ADD_FAILURE() << "op " << i << ": unexpected " << describe(log[i].read, log[i].reg);
      break;
    }
    const expected_op& want = c.ops[i];
    if (i >= log_count) {
      ADD_FAILURE() << "op " << i << ": missing " << describe(want.read, want.reg);
      break;
    }
    if (log[i].read != want.read || !(log[i].reg == want.reg)) {
      ADD_FAILURE() << "op " << i << ": " << describe(log[i].read, log[i].reg) << ", want "
                    << describe(want.read, want.reg);
      break;
    }
    if (!want.any_value) {
      EXPECT_EQ(log[i].value, want.value) << "op " << i << ": " << describe(want.read, want.reg)
                                          << std::hex << " value 0x" << log[i].value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(methods, method_sequence_test, ::testing::ValuesIn(SEQUENCE_CASES),
                         [](const auto& info) { return std::to_string(info.index); });

// In HYP mode the CP15 barrier operations are undefined while HSCTLR.CP15BEN
// is clear, as firmware may leave it (U-Boot's UEFI enters with HSCTLR =
// 0x1005); the fake refuses them there. The clean and the off method, which
// run in HYP mode on the UEFI road, must do their work with the barrier
// instructions and leave HSCTLR alone; in SVC mode they keep the CP15
// barriers.
TEST(cache_methods, hyp_mode_clean_and_off_need_no_cp15_barrier) {
  constexpr std::uint32_t FIRMWARE_HSCTLR = 0x1005;
  struct {
    const char* name;
    void (*fn)();
    std::uint32_t sctlr, id_mmfr1, flag;
    reg_id work;  // the maintenance that must still happen
  } const cases[] = {
      {"clean, whole cache", clean_caches_range, SCTLR_CP15BEN, 0x00010000, 0, DCCIALL_ID},
      {"clean by line, SCTLR.CP15BEN clear", clean_caches_range, 0, 0, 0, DCCIMVAC_ID},
      {"clean with CACHES_OFF_FLAG", clean_caches_range, SCTLR_CP15BEN, 0, CACHES_OFF_FLAG, ICIALLU_ID},
      {"off", disable_caches, SCTLR_CP15BEN | SCTLR_M | SCTLR_C, 0, 0, BPIALL_ID},
  };
  for (const auto& c : cases) {
    for (std::uint32_t mode : {std::uint32_t{PSR_MODE_HYP}, std::uint32_t{PSR_MODE_SVC}}) {
      SCOPED_TRACE(std::string(c.name) + (mode == PSR_MODE_HYP ? " in HYP mode" : " in SVC mode"));
      state s = processor(0x410FC075, c.sctlr);
      s.id_mmfr1 = c.id_mmfr1;
      s.mode = mode;
      s.hsctlr = FIRMWARE_HSCTLR;
      reset(s);
      cache_regs r = sentinel_regs();
      r.r[0] = KERNEL;
      r.r[1] = KERNEL + 0x40;
      r.r[4] = KERNEL | c.flag;
      cache_call(&r, c.fn);
      EXPECT_EQ(unexpected_reads, 0u);
      EXPECT_EQ(refused_barriers, 0u);
      EXPECT_EQ(count(c.work), 1u);
      EXPECT_EQ(regs.hsctlr, FIRMWARE_HSCTLR);
      const std::size_t cp15_barriers = count(CP15ISB_ID) + count(CP15DSB_ID);
      if (mode == PSR_MODE_HYP) EXPECT_EQ(cp15_barriers, 0u);
      else EXPECT_GE(cp15_barriers, 2u);
      if (c.fn == disable_caches) {
        EXPECT_EQ(regs.sctlr & (SCTLR_M | SCTLR_C), 0u);
        EXPECT_EQ(count(TLBIALL_ID), 1u);
        expect_kept(r, {4, 5, 6, 7, 8, 10, 11}, KERNEL, "disable_caches");
      } else {
        EXPECT_EQ(count(ICIALLU_ID), 1u);
        expect_kept(r, {5, 6, 7, 8}, 0, "clean_caches_range");
        EXPECT_EQ(r.r[4], KERNEL | c.flag);
      }
    }
  }
}

// flush_v4 evicts by reading from the running code: the line and the size
// come from the cache type register, or default to 32 bytes and 64 KiB where
// that register reads as the main ID. On return r2 holds the line and r11
// the end of the reads, which began at a 64-byte boundary inside flush_v4.
TEST(cache_methods, flush_v4_sizes_the_eviction_from_the_cache_type) {
  struct {
    const char* name;
    std::uint32_t ctr;
    std::uint32_t line, size;
  } const cases[] = {
      {"no cache type register", 0x6901B119, 32, 0x10000},
      {"size 5, line 2", 0x0D172172, 32, 0x8000},
      {"size 5, M, line 2", 0x0D176172, 32, 0xC000},
      {"size 3, line 1", 0x000C1000, 16, 0x2000},
      {"size 0, line 0", 0x00000000, 8, 0x400},
  };
  const auto start = reinterpret_cast<std::uintptr_t>(flush_v4) & ~std::uintptr_t{63};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state s = processor(0x6901B119, 0);
    s.ctr = c.ctr;
    reset(s);
    cache_regs r = sentinel_regs();
    r.r[4] = KERNEL;
    cache_call(&r, clean_caches_range);
    EXPECT_EQ(r.r[2], c.line);
    const std::uintptr_t covered = r.r[11] - start;
    EXPECT_GE(covered, c.size);
    EXPECT_LE(covered, c.size + 128) << std::hex << "0x" << covered;
  }
}

// --- hypervisor stub outside HYP mode -------------------------------------

TEST(hyp_stub, outside_hyp_changes_only_r4_and_touches_no_register) {
  reset({});
  cache_regs r = sentinel_regs();
  cache_call(&r, prepare_hyp_stub);
  EXPECT_EQ(r.r[4], std::uint32_t{PSR_MODE_USR});
  for (unsigned i = 0; i < 13; ++i) {
    if (i == 4) continue;
    EXPECT_EQ(r.r[i], SENTINEL + i) << "r" << i;
  }
  EXPECT_EQ(log_count, 0u);
}

}  // namespace
