#include "wrapper/memory_start.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/guard_pages.h"
#include "tests/unit/misaligned_tree.h"

namespace {

std::vector<uint8_t> load_dtb(const std::string& name) {
  const std::string path = std::string(KIRVO_DTB_DIR) + "/" + name + ".dtb";
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Header word offsets of a flattened tree.
constexpr size_t TOTALSIZE = 4, OFF_DT_STRUCT = 8, OFF_DT_STRINGS = 12, SIZE_DT_STRINGS = 32,
                 SIZE_DT_STRUCT = 36;

// A copy of some bytes that ends where the guard page begins, so that any
// read past the end faults. The start stays 8-byte aligned as libfdt
// wants, so the byte count must be a multiple of 8 to end at the guard.
class guarded_copy {
 public:
  explicit guarded_copy(const std::vector<uint8_t>& bytes)
      : pages_(bytes.size()), start_(pages_.place(bytes.data(), bytes.size(), 8)) {}
  const void* data() const { return start_; }

 private:
  guarded_pages pages_;
  uint8_t* start_;
};

struct tree_case {
  const char* dts;
  uint32_t guess;
  uint32_t expected;
};

void PrintTo(const tree_case& c, std::ostream* os) {
  *os << c.dts << " guess 0x" << std::hex << c.guess << " -> 0x" << c.expected;
}

class memory_start_tree : public ::testing::TestWithParam<tree_case> {};

TEST_P(memory_start_tree, gives_expected_start) {
  const tree_case& c = GetParam();
  const std::vector<uint8_t> bytes = load_dtb(c.dts);
  ASSERT_FALSE(bytes.empty()) << c.dts << ".dtb not built";
  ASSERT_EQ(bytes.size() % 8, 0u);
  guarded_copy tree(bytes);
  ASSERT_NE(tree.data(), nullptr);
  EXPECT_EQ(verify_memory_start(c.guess, tree.data()), c.expected)
      << c.dts << " guess 0x" << std::hex << c.guess;
}

INSTANTIATE_TEST_SUITE_P(
    edge_cases, memory_start_tree,
    ::testing::Values(
        tree_case{"memory_one_cell", 0x80000000, 0x80000000},           // base = guess: held
        tree_case{"memory_one_cell", 0x9FFFFFFF, 0x9FFFFFFF},           // last byte: held
        tree_case{"memory_one_cell", 0xA0000000, 0x80000000},           // first byte past the end
        tree_case{"memory_ends_at_guess", 0x88000000, 0x80000000},
        tree_case{"memory_unaligned_base", 0x00000000, 0x80200000},     // rounded up to 2 MiB
        tree_case{"memory_no_root_cells", 0x00000000, 0x40000000},      // one cell each
        tree_case{"memory_short_cells", 0x00000000, 0x40000000},
        tree_case{"memory_address_cells_3", 0x08000000, 0x08000000},    // counts refused
        tree_case{"memory_address_cells_0", 0x08000000, 0x08000000},
        tree_case{"memory_size_cells_0", 0x08000000, 0x08000000},
        tree_case{"memory_usable", 0x80000000, 0x90000000},             // "reg" not read
        tree_case{"memory_usable", 0x90000000, 0x90000000},
        tree_case{"memory_usable_empty", 0x08000000, 0x08000000},
        tree_case{"memory_two_cells", 0x10000000, 0x60000000},          // 4 GiB entry ignored
        tree_case{"memory_two_cells", 0x60800000, 0x60800000},
        tree_case{"memory_two_address_cells", 0x00000000, 0x80000000},
        tree_case{"memory_two_address_cells", 0x8FFFFFFF, 0x8FFFFFFF},
        tree_case{"memory_size_4g", 0xF0000000, 0xF0000000},            // size read in 64 bits
        tree_case{"memory_size_4g", 0xFFFFFFFF, 0xFFFFFFFF},
        tree_case{"memory_size_4g", 0x80000000, 0xC0000000},
        tree_case{"memory_size_huge", 0xF0000000, 0xF0000000},
        tree_case{"memory_top_region", 0xFFFF0000, 0xFFFF0000},         // end 4 GiB, no wrap
        tree_case{"memory_top_region", 0x08000000, 0xF0000000},
        tree_case{"memory_last_2m", 0x08000000, 0x08000000},            // rounding would wrap
        tree_case{"memory_at_zero", 0x80000000, 0x00000000},            // lowest 0 gives 0
        tree_case{"memory_zero_size", 0x10000000, 0x80000000},          // size 0: no lowest
        tree_case{"memory_partial_entry", 0x00000000, 0x80000000},      // 12 bytes: one entry
        tree_case{"memory_partial_cell", 0x00000000, 0x80000000},
        tree_case{"memory_first_holds", 0x80000000, 0x80000000},
        tree_case{"memory_first_holds", 0x00000000, 0x40000000},
        tree_case{"memory_nested", 0x00000000, 0x80000000},             // root's counts
        tree_case{"memory_not_memory", 0x08000000, 0x08000000},
        tree_case{"memory_list_value", 0x00000000, 0x80000000}),
    [](const ::testing::TestParamInfo<tree_case>& info) {
      return std::string(info.param.dts + 7) + "_" + std::to_string(info.index);
    });

// Memory that cannot be guarded fails the case: a guess kept on a tree
// never placed must not pass unseen.
TEST(memory_start, a_guard_that_cannot_be_made_fails_the_case) {
  EXPECT_NONFATAL_FAILURE({ guarded_pages too_large(0xF0000000u); }, "guard pages: mmap");
}

TEST(memory_start, no_tree_or_tag_list_keeps_guess) {
  EXPECT_EQ(verify_memory_start(0x40000000, nullptr), 0x40000000u);
  // An ATAG list (ATAG_CORE, ATAG_MEM at 2 GiB, ATAG_NONE) is no tree.
  const uint32_t tags[] = {5, 0x54410001, 0, 4096, 0, 4, 0x54410002, 0x10000000, 0x80000000, 0, 0};
  std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(tags),
                             reinterpret_cast<const uint8_t*>(tags) + sizeof tags);
  bytes.resize(48);
  guarded_copy list(bytes);
  EXPECT_EQ(verify_memory_start(0x40000000, list.data()), 0x40000000u);
}

TEST(memory_start, read_root_cells_defaults_to_one) {
  const std::vector<uint8_t> two = load_dtb("memory_two_cells");
  const std::vector<uint8_t> none = load_dtb("memory_no_root_cells");
  const std::vector<uint8_t> short_cells = load_dtb("memory_short_cells");
  ASSERT_FALSE(two.empty() || none.empty() || short_cells.empty());
  guarded_copy t(two), n(none), s(short_cells);
  EXPECT_EQ(read_root_cells(t.data(), "#address-cells"), 2u);
  EXPECT_EQ(read_root_cells(t.data(), "#size-cells"), 2u);
  EXPECT_EQ(read_root_cells(n.data(), "#address-cells"), 1u);
  EXPECT_EQ(read_root_cells(n.data(), "#size-cells"), 1u);
  EXPECT_EQ(read_root_cells(s.data(), "#size-cells"), 1u);
}

// Malformed trees: each is built from a good one whose answer for a guess
// of 0 is 0x80200000, so getting the guess (0) back shows the damage was
// seen. Every blob ends at a guard page; a read past totalsize faults.
using damage = void (*)(std::vector<uint8_t>&);

struct malformed_case {
  const char* name;
  damage apply;
  uint32_t expected = 0;  // the guess, unless the damage leaves the tree readable
};

void cut_to(std::vector<uint8_t>& b, uint32_t size) {
  b.resize(size);
  put_be32(&b[TOTALSIZE], size);
}

const malformed_case malformed_cases[] = {
    {"bad_magic", [](std::vector<uint8_t>& b) { b[0] ^= 0xFF; }},
    {"struct_cut_without_end",
     [](std::vector<uint8_t>& b) {
       // Structure block and totalsize end half-way through the nodes; the
       // strings lie past totalsize.
       const uint32_t off = be32(&b[OFF_DT_STRUCT]);
       const uint32_t half = (be32(&b[SIZE_DT_STRUCT]) / 2) & ~7u;
       put_be32(&b[SIZE_DT_STRUCT], half);
       cut_to(b, off + half);
     }},
    {"struct_size_past_totalsize",
     [](std::vector<uint8_t>& b) {
       // totalsize cut inside the structure block, its size left whole.
       const uint32_t off = be32(&b[OFF_DT_STRUCT]);
       cut_to(b, (off + be32(&b[SIZE_DT_STRUCT]) / 2) & ~7u);
     }},
    {"struct_offset_past_totalsize",
     [](std::vector<uint8_t>& b) { put_be32(&b[OFF_DT_STRUCT], be32(&b[TOTALSIZE]) + 64); }},
    {"struct_offset_wraps",
     [](std::vector<uint8_t>& b) { put_be32(&b[OFF_DT_STRUCT], 0xFFFFFFF8); }},
    {"strings_past_totalsize",
     [](std::vector<uint8_t>& b) {
       const uint32_t end = be32(&b[OFF_DT_STRUCT]) + be32(&b[SIZE_DT_STRUCT]);
       cut_to(b, end & ~7u);
     }},
    // The strings are all there, so the tree still reads; only the bound on
    // the last string's search is at stake.
    {"strings_size_past_totalsize",
     [](std::vector<uint8_t>& b) { put_be32(&b[SIZE_DT_STRINGS], 0x10000); }, 0x80200000},
    {"strings_offset_wraps",
     [](std::vector<uint8_t>& b) { put_be32(&b[OFF_DT_STRINGS], 0xFFFFFF00); }},
    {"garbage_structure",
     [](std::vector<uint8_t>& b) {
       const uint32_t off = be32(&b[OFF_DT_STRUCT]);
       std::memset(&b[off], 0xA5, be32(&b[SIZE_DT_STRUCT]));
     }},
    {"garbage_after_root_tag",
     [](std::vector<uint8_t>& b) {
       const uint32_t off = be32(&b[OFF_DT_STRUCT]);
       std::memset(&b[off + 8], 0xA5, be32(&b[SIZE_DT_STRUCT]) - 8);
     }},
    {"node_name_without_nul",
     [](std::vector<uint8_t>& b) {
       // The root's name and everything after it: one long name running to
       // the end of the blob.
       const uint32_t off = be32(&b[OFF_DT_STRUCT]);
       std::memset(&b[off + 4], 'x', b.size() - off - 4);
     }},
    {"property_length_huge",
     [](std::vector<uint8_t>& b) {
       // Every FDT_PROP tag gets a length that runs far past the blob.
       const uint32_t off = be32(&b[OFF_DT_STRUCT]);
       const uint32_t end = off + be32(&b[SIZE_DT_STRUCT]);
       for (uint32_t p = off; p + 8 <= end; p += 4) {
         if (be32(&b[p]) == 3) put_be32(&b[p + 4], 0x7FFFFFF0);
       }
     }},
    // Valid but for alignment: with the MMU off libfdt's loads would fault.
    {"reservations_misaligned", misalign_reservations},
    {"structure_misaligned", misalign_structure},
};

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

class memory_start_malformed : public ::testing::TestWithParam<malformed_case> {};

TEST_P(memory_start_malformed, keeps_guess_and_reads_only_the_blob) {
  std::vector<uint8_t> bytes = load_dtb("memory_unaligned_base");
  ASSERT_FALSE(bytes.empty());
  {
    guarded_copy good(bytes);
    ASSERT_EQ(verify_memory_start(0, good.data()), 0x80200000u) << "fixture changed";
  }
  GetParam().apply(bytes);
  ASSERT_EQ(bytes.size() % 8, 0u);
  guarded_copy tree(bytes);
  EXPECT_EQ(verify_memory_start(0, tree.data()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(malformed, memory_start_malformed, ::testing::ValuesIn(malformed_cases),
                         [](const ::testing::TestParamInfo<malformed_case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
