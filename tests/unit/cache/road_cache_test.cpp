// The start-up road's cache cleans, run as assembled: a copy of the road
// (startup.S, cache.S, handoff.S, hyp_stub.S and road_glue.S, linked back to
// back) placed in mapped memory at a fixed address and entered at its own
// entry points in user mode under qemu-user, against the fake coprocessor
// and its write-back cache model. The unpack hook writes the kernel, whose
// first instruction leads back to the test. Whatever the road leaves dirty
// in the kernel, the tree or the moved code when the data cache goes off
// would be lost on a real processor, and QEMU, which models no cache, never
// shows it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "fake_cp15.h"
#include "kirvo/cp15.h"
#include "kirvo/layout.h"

extern "C" {
void wrapper_entry();
void overlap_check();
void fix_pointers_and_clear_bss();
void enable_caches();
void dispatch_cache_op();
void enter_boot_wrapper();
void prepare_hyp_stub();
void unpack_kernel();
void road_kernel_thunk();
extern const char road_kernel_thunk_end[], road_code_end[], unpacked_size_word[], _data_end[], _stack_top[];
void road_call(cache_regs* regs, void (*entry)());
void road_unpack_hook(std::uint32_t output, std::uint32_t arena, std::uint32_t arena_end, std::uint32_t machine);
}

using namespace fake_cp15;

namespace {

constexpr std::uint32_t RAM = 0x70000000;
constexpr std::uint32_t RAM_BYTES = 0x400000;
constexpr std::uint32_t KERNEL = RAM + KERNEL_TEXT_OFFSET;
constexpr std::uint32_t KERNEL_SIZE = 0x10000;  // ends past the road's fix-up at RAM + 0x11000: moved
constexpr std::uint32_t IMAGE = RAM + 0x10000;  // as QEMU's loader places an image
constexpr std::uint32_t HANDOVER_KERNEL = RAM + 0x200000 + KERNEL_TEXT_OFFSET;  // clear of the image
constexpr std::uint32_t TREE = RAM + 0x100040;
constexpr std::uint32_t TREE_SIZE = 0x1234;     // not a whole number of lines
constexpr std::uint32_t MACHINE = 0x8E0;
constexpr std::uint32_t KERNEL_FILL = 0x4B4B4B4B;
constexpr std::uint32_t LINE = 64;              // armv7_by_line's data cache line

template <typename T>
std::uintptr_t addr_of(T* p) { return reinterpret_cast<std::uintptr_t>(p); }
template <typename T>
std::uint32_t offset_of(T* p) { return static_cast<std::uint32_t>(addr_of(p) - addr_of(wrapper_entry)); }
std::uint8_t* guest(std::uint32_t a) { return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(a)); }

// What the unpack hook saw.
struct unpack_record {
  unsigned calls;
  std::uint32_t output, machine;
  std::size_t dirty_after;  // kernel lines dirty once written: the case is not vacuous
} unpacked;

class road_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The block must be one stretch in this order, as in the image.
    const std::uintptr_t order[] = {addr_of(wrapper_entry), addr_of(overlap_check),
                                    addr_of(fix_pointers_and_clear_bss), addr_of(enable_caches),
                                    addr_of(dispatch_cache_op), addr_of(enter_boot_wrapper),
                                    addr_of(prepare_hyp_stub), addr_of(unpack_kernel),
                                    addr_of(road_code_end), addr_of(_data_end)};
    for (std::size_t i = 1; i < sizeof order / sizeof order[0]; ++i)
      ASSERT_LT(order[i - 1], order[i]) << "the road's block is out of order at " << i;
    ASSERT_LT(order[9] - order[0], 0x4000u) << "the road's block is not one stretch";
    patch_code(reinterpret_cast<const void*>(wrapper_entry), road_code_end);
  }
};
const auto* const road_env = ::testing::AddGlobalTestEnvironment(new road_environment);

class ram_mapping {
 public:
  ram_mapping() {
    void* want = guest(RAM);
    void* got = mmap(want, RAM_BYTES, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ok_ = got == want;
    if (got != MAP_FAILED && !ok_) munmap(got, RAM_BYTES);
    if (ok_) std::memset(want, 0xA5, RAM_BYTES);
  }
  ~ram_mapping() {
    if (ok_) munmap(guest(RAM), RAM_BYTES);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// The road's block at image + 0x1000 (where the image's code starts), with
// the unpacked size set; returns the address of the copy of `routine`.
std::uint32_t place_image(std::uint32_t image) {
  const std::uint32_t code = image + 0x1000;
  std::memcpy(guest(code), reinterpret_cast<const void*>(wrapper_entry), offset_of(_data_end));
  const std::uint32_t size = KERNEL_SIZE;
  std::memcpy(guest(code + offset_of(unpacked_size_word)), &size, 4);
  __builtin___clear_cache(reinterpret_cast<char*>(guest(code)), reinterpret_cast<char*>(guest(code + offset_of(_data_end))));
  return code;
}

// An ARMv7 processor that cleans by line (no whole-cache operations), so
// each clean covers only the range the road names; 64-byte lines.
state armv7_by_line(bool caches_on) {
  state s{};
  s.midr = 0x410FC075;
  s.ctr = 0x8444C004;
  s.id_mmfr0 = 0x00100103;
  s.id_mmfr1 = 0;
  s.id_isar4 = 0x10011142;
  s.sctlr = SCTLR_CP15BEN | SCTLR_I | (caches_on ? SCTLR_M | SCTLR_C : 0);
  s.ttbcr = 0;
  return s;
}

struct road_case {
  const char* name;
  bool handover;       // entered at enter_boot_wrapper, else at overlap_check
  bool caches_on;      // data cache on at entry (firmware's, or the road's early start)
};

const road_case ROAD_CASES[] = {
    {"moved, caches on from the early start", false, true},
    {"moved, caches deferred to the fix-up", false, false},
    {"hand-over, the firmware's caches on", true, true},
    {"hand-over, the firmware's MMU off", true, false},
};

void PrintTo(const road_case& c, std::ostream* os) { *os << c.name; }

class road_cache_test : public ::testing::TestWithParam<road_case> {};

// Each case runs the road from its entry point to the jump into the
// kernel. When the data cache goes off, no line of the kernel, of the tree
// handed over or of the moved code may be dirty, and none at the jump.
TEST_P(road_cache_test, leaves_no_dirty_line_in_the_kernel_the_tree_or_the_moved_code) {
  const road_case& c = GetParam();
  ram_mapping ram;
  ASSERT_TRUE(ram.ok()) << "cannot map RAM at " << std::hex << RAM;
  const std::uint32_t code = place_image(IMAGE);
  const std::uint32_t kernel = c.handover ? HANDOVER_KERNEL : KERNEL;

  reset(armv7_by_line(c.caches_on));
  watch(RAM, RAM_BYTES);
  unpacked = {};
  cache_regs r{};
  void (*entry)() = nullptr;
  if (c.handover) {
    // The tree, written by the stub while the firmware's caches may be on.
    for (std::uint32_t i = 0; i < TREE_SIZE; ++i) guest(TREE)[i] = static_cast<std::uint8_t>(i * 7 + 1);
    if (c.caches_on) ASSERT_GT(count_dirty(TREE, TREE_SIZE), 0u);
    spsr = 0;
    r.r[0] = kernel;
    r.r[1] = TREE;
    r.r[2] = TREE_SIZE;
    entry = reinterpret_cast<void (*)()>(code + offset_of(enter_boot_wrapper));
  } else {
    // As step 6 leaves it: caches on, or the flag set.
    spsr = PSR_MODE_SVC | PSR_I | PSR_F;  // the boot-mode record
    r.r[4] = kernel | (c.caches_on ? 0 : CACHES_OFF_FLAG);
    r.r[7] = MACHINE;
    r.r[8] = TREE;
    entry = reinterpret_cast<void (*)()>(code + offset_of(overlap_check));
  }
  road_call(&r, entry);

  EXPECT_EQ(unexpected_reads, 0u);
  ASSERT_EQ(unpacked.calls, 1u);
  EXPECT_EQ(unpacked.output, kernel);
  EXPECT_EQ(unpacked.machine, c.handover ? 0xFFFFFFFF : MACHINE);
  EXPECT_GT(unpacked.dirty_after, 0u) << "the kernel was written with the data cache off: proves nothing";
  EXPECT_EQ(r.r[0], 0u);
  EXPECT_EQ(r.r[1], c.handover ? 0xFFFFFFFF : MACHINE);
  EXPECT_EQ(r.r[2], TREE);
  EXPECT_EQ(regs.sctlr & (SCTLR_M | SCTLR_C), 0u) << "the kernel entered with the MMU or data cache on";

  EXPECT_EQ(dirty_at_off_in(kernel, KERNEL_SIZE), 0u) << "kernel lines dirty when the caches went off";
  EXPECT_EQ(count_dirty(kernel, KERNEL_SIZE), 0u) << "kernel lines dirty at the jump";
  if (c.handover) {
    EXPECT_EQ(dirty_at_off_in(TREE, TREE_SIZE), 0u) << "tree lines dirty when the caches went off";
    EXPECT_EQ(count_dirty(TREE, TREE_SIZE), 0u);
  } else {
    // The copy lies past the kernel's end; its code is never written again
    // (the kernel has since overwritten the old image).
    const std::uint32_t source_off = offset_of(overlap_check) & ~31u;
    const std::uint32_t dest = (kernel + KERNEL_SIZE + MOVE_GAP) & ~0xFFu;
    const std::uint32_t code_bytes = offset_of(road_code_end) - source_off;
    ASSERT_EQ(std::memcmp(guest(dest), reinterpret_cast<const char*>(wrapper_entry) + source_off, code_bytes), 0)
        << "no copy of the road at the destination";
    // Only whole lines: the copy of pointer_table, which the fix-up writes,
    // may share the last one.
    const std::uint32_t code_lines = code_bytes & ~std::uint32_t{LINE - 1};
    EXPECT_EQ(dirty_at_off_in(dest, code_lines), 0u) << "lines of the moved code dirty when the caches went off";
    EXPECT_EQ(count_dirty(dest, code_lines), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(entries, road_cache_test, ::testing::ValuesIn(ROAD_CASES),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace

// The road's unpack_kernel: writes the kernel (its first instruction leads
// back to the test) and notes how much of it the data cache holds dirty.
// Runs on the road's 4 KiB start-up stack: nothing large here.
extern "C" void road_unpack_hook(std::uint32_t output, std::uint32_t, std::uint32_t, std::uint32_t machine) {
  ++unpacked.calls;
  unpacked.output = output;
  unpacked.machine = machine;
  auto* k = reinterpret_cast<std::uint32_t*>(guest(output));
  for (std::uint32_t i = 0; i < KERNEL_SIZE / 4; ++i) k[i] = KERNEL_FILL;
  std::memcpy(k, reinterpret_cast<const void*>(road_kernel_thunk),
              addr_of(road_kernel_thunk_end) - addr_of(road_kernel_thunk));
  __builtin___clear_cache(reinterpret_cast<char*>(k), reinterpret_cast<char*>(k) + 16);
  unpacked.dirty_after = count_dirty(output, KERNEL_SIZE);
}
