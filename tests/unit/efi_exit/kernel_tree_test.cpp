// The kernel's device tree and the exit from boot services, against the
// fake firmware. The trees the code builds are read back with libfdt.
#include "efi_stub/kernel_tree.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi_stub/boot_exit.h"
#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/stub_test.h"
#include "tests/unit/guard_pages.h"
#include "tests/unit/misaligned_tree.h"

namespace {

constexpr uint64_t MIB = 0x100000;
// The runtime bit is what puts a region into the virtual address map; the plain RAM region below
// goes without it.
constexpr uint64_t RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
using bytes = std::vector<uint8_t>;

// A missing file is recorded as a failure and gives an empty vector, not an exception.
bytes load_dtb(const std::string& name) {
  std::ifstream in(std::string(KIRVO_DTB_DIR) + "/" + name + ".dtb", std::ios::binary);
  EXPECT_TRUE(in) << "missing " << name << ".dtb";
  return bytes(std::istreambuf_iterator<char>(in), {});
}

// Each byte is widened before its shift, since 0x80 or more shifted by 24 would not fit a signed
// int. Four bytes must be present from the offset on.
uint32_t be32_at(const bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Overwrites four bytes in place, high byte first, and never grows the vector.
void put_be32(bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
// The form of a two-cell property: 0x88000000 becomes 00 00 00 00 88 00 00 00.
bytes be64(uint64_t v) {
  bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
  return b;
}
bytes be32(uint32_t v) {
  bytes b(4);
  put_be32(b, 0, v);
  return b;
}
// String properties count their terminating NUL, so "quiet" is a six-byte value.
bytes text(const std::string& s) { return bytes(s.begin(), s.end() + 1); }

// One prefix for each message, however many lines it has, and "\n" turned into "\r\n" as the
// console receives it. Several messages are expected by joining several results.
std::string logged(const std::string& message) {
  std::string out = "EFI stub: ";
  for (char c : message) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A read-only source tree on an 8-byte boundary, ending at most 7 bytes
// before an inaccessible page, so that reading past the tree faults.
class guarded_tree {
 public:
  explicit guarded_tree(const bytes& tree)
      : pages_(tree.size()), at_(pages_.place(tree.data(), tree.size(), 8)) {
    // The source is only ever read.
    pages_.make_read_only();
  }
  const void* get() const { return at_; }

 private:
  guarded_pages pages_;
  const uint8_t* at_;
};

// The properties of a node, by name.
std::map<std::string, bytes> properties(const void* tree, const char* path) {
  std::map<std::string, bytes> out;
  int node = fdt_path_offset(tree, path);
  EXPECT_GE(node, 0) << path;
  // A missing node is already recorded as a failure; the empty map lets the caller's comparisons
  // go on and fail by themselves.
  if (node < 0) return out;
  int prop;
  fdt_for_each_property_offset(prop, tree, node) {
    const char* name;
    int len;
    const void* value = fdt_getprop_by_offset(tree, prop, &name, &len);
    const auto* v = static_cast<const uint8_t*>(value);
    // The values are copied, so a result stays usable after the tree is changed or unmapped.
    out[name] = bytes(v, v + len);
  }
  return out;
}

// An absent property gives no value, while one of zero length gives an empty vector. A missing
// /chosen is a failure in itself.
std::optional<bytes> chosen_prop(const void* tree, const char* name) {
  auto props = properties(tree, "/chosen");
  auto it = props.find(name);
  if (it == props.end()) return std::nullopt;
  return it->second;
}

// The reverse of be64. It takes the length as it comes, so four bytes would give a 32-bit value.
uint64_t be64_value(const bytes& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

// A firmware with RAM for the tree and two runtime regions that are only
// described, never touched: 16 pages 64 KiB-aligned and a 2 MiB-aligned
// 2 MiB region.
struct stub_run {
  fake_firmware& fw;
  // A recognisable value, so that a test can tell the slot was never written on an early failure.
  uint32_t slot = 0x5A5A5A5A;
  uint32_t stride = 40;
  bool exit_called = false;

  explicit stub_run(fake_firmware& firmware) : fw(firmware) {
    // The counts are 4 KiB pages: 0x1000 of them are 16 MiB, room enough for the 2 MiB tree.
    fw.add_memory(0x80000000, 0x1000);
    fw.add_memory(0x90000000, 16, EfiRuntimeServicesData, RT, false);
    fw.add_memory(0x90200000, 512, EfiRuntimeServicesCode, RT, false);
  }
  // The firmware's stride and the one used to walk the final map must change together, or every
  // descriptor after the first is read from the wrong offset.
  void use_stride(uint32_t desc_size) {
    stride = desc_size;
    fw.set_descriptor_size(stride);
  }
  efi_status run(const char* command_line, const void* old_tree = nullptr,
                 uint32_t old_size = 0, uint64_t initrd = 0, uint64_t initrd_size = 0) {
    // The first run goes in with true, so a path expected to report false has to write it.
    exit_called = !exit_called;  // must be set on every return
    return finish_tree_and_exit(fw.image_handle(), &slot, initrd, initrd_size, command_line,
                                old_tree, old_size, &exit_called);
  }
  // The slot is 32 bits wide, which is why the tree must lie below 4 GiB.
  const void* tree() const { return reinterpret_cast<const void*>(uintptr_t(slot)); }
  // The final map as the tree records it.
  const uint8_t* final_map() const {
    return reinterpret_cast<const uint8_t*>(
        uintptr_t(be64_value(*chosen_prop(tree(), "kirvo,uefi-mmap-start"))));
  }
  uint32_t final_map_size() const {
    return be32_at(*chosen_prop(tree(), "kirvo,uefi-mmap-size"), 0);
  }
  efi_memory_descriptor final_descriptor(size_t i) const {
    efi_memory_descriptor d;
    // Copied out because entries may be unaligned: with a stride of 44, entry 1 starts at byte 44,
    // no multiple of 8. Steps go by the stride, not by the structure's size.
    std::memcpy(&d, final_map() + i * stride, sizeof d);
    return d;
  }
  // Index in the final map of the region at this physical address.
  size_t index_of(uint64_t physical) const {
    // Searches by address, so tests depend on neither the order of the final map nor its number of
    // entries.
    for (size_t i = 0; i * stride < final_map_size(); ++i)
      if (final_descriptor(i).PhysicalStart == physical) return i;
    ADD_FAILURE() << "no descriptor at " << physical;
    return 0;
  }
};

// The fixture: a stub_run on the test's firmware.
class tree_test : public stub_test {
 protected:
  stub_run s{fw};

  // What every successful run leaves: a valid, packed tree in 2 MiB pages
  // below 4 GiB, no memory reservations, the map properties describing the
  // final map, which is still allocated, and nothing printed after the
  // progress line.
  void expect_handed_over() {
    // The remaining checks read the tree through the slot, which makes sense only after a
    // completed exit.
    ASSERT_TRUE(fw.boot_services_exited());
    EXPECT_TRUE(s.exit_called);
    EXPECT_TRUE(fw.misuse().empty());
    ASSERT_EQ(fdt_check_header(s.tree()), 0);
    // The tree's pages hold 512 * 4 KiB = 2 MiB; a total size below 4 KiB shows that the unused
    // space was trimmed from the header.
    EXPECT_LT(fdt_totalsize(s.tree()), 0x1000u) << "packed";
    EXPECT_EQ(fdt_num_mem_rsv(s.tree()), 0);
    auto pages = fw.page_blocks();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].address, s.slot);
    EXPECT_EQ(pages[0].pages, 512u);
    EXPECT_EQ(pages[0].type, EfiLoaderData);

    EXPECT_TRUE(fw.is_pool_block(s.final_map()));
    EXPECT_EQ(s.final_map_size(), fw.map_bytes());
    EXPECT_EQ(*chosen_prop(s.tree(), "kirvo,uefi-mmap-desc-size"), be32(s.stride));
    EXPECT_EQ(*chosen_prop(s.tree(), "kirvo,uefi-mmap-desc-ver"), be32(1));
    EXPECT_EQ(*chosen_prop(s.tree(), "kirvo,uefi-system-table"),
              be64(reinterpret_cast<uintptr_t>(fw.system_table())));
    // The runtime map and the final map stay for the kernel.
    EXPECT_EQ(fw.pool_blocks().size(), 2u);
    // The whole console output is compared, so an additional message on a successful run fails
    // here.
    EXPECT_EQ(fw.output_ascii(), logged("Exiting boot services...\n"));
    keep_for_kernel();
  }

  // The tree's pages, the runtime map (the first map read's buffer) and
  // the final map stay for the kernel.
  void keep_for_kernel() {
    keep_pages(s.slot);
    // The first read's buffer is kept for the runtime copies. The front of the list stays right
    // after a retried exit too, as later reads are appended behind it.
    keep_pool(fw.map_calls().front().buffer);
    keep_pool(s.final_map());
  }
};

template <class T>
class tree_test_with_param : public tree_test, public testing::WithParamInterface<T> {};

// ----- tree_from_config_table

using TreeFromConfigTable = tree_test;

TEST_F(TreeFromConfigTable, ReturnsAGoodTreeWithItsSize) {
  bytes tree = load_dtb("kernel_tree_chosen");
  guarded_tree g(tree);
  // The cast only satisfies the table's pointer type: the pages are read-only, and a write to them
  // would fault.
  fw.add_table(EFI_DTB_TABLE_GUID, const_cast<void*>(g.get()));
  uint32_t size = 0;
  EXPECT_EQ(tree_from_config_table(&size), g.get());
  EXPECT_EQ(size, tree.size());
  EXPECT_EQ(fw.output_ascii(), "");
}

TEST_F(TreeFromConfigTable, NoTableGivesNone) {
  uint32_t size = 77;
  EXPECT_EQ(tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fw.output_ascii(), "");
}

struct header_case {
  const char* name;
  void (*damage)(bytes&);
};

using TreeFromConfigTableHeader = tree_test_with_param<header_case>;

TEST_P(TreeFromConfigTableHeader, IsRefusedAsInvalid) {
  bytes tree = load_dtb("kernel_tree_chosen");
  GetParam().damage(tree);
  guarded_tree g(tree);
  fw.add_table(EFI_DTB_TABLE_GUID, const_cast<void*>(g.get()));
  uint32_t size = 77;
  EXPECT_EQ(tree_from_config_table(&size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fw.output_ascii(),
            logged("ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n"));
}

// The magic, and blocks that libfdt would read misaligned.
INSTANTIATE_TEST_SUITE_P(
    Cases, TreeFromConfigTableHeader,
    testing::Values(header_case{"bad_magic", [](bytes& t) { t[0] ^= 0xFF; }},
                    header_case{"reservations_misaligned", misalign_reservations},
                    header_case{"structure_misaligned", misalign_structure}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- finish_tree_and_exit: the tree

using KernelTree = tree_test;

TEST_F(KernelTree, WithoutASourceIsNewWithAllChosenProperties) {
  ASSERT_EQ(s.run("console=ttyAMA0 root=/dev/vda", nullptr, 0, 0x88000000, 0x123000), EFI_SUCCESS);
  expect_handed_over();
  auto root = properties(s.tree(), "/");
  EXPECT_EQ(root["#address-cells"], be32(2));
  EXPECT_EQ(root["#size-cells"], be32(2));
  auto chosen = properties(s.tree(), "/chosen");
  // The command line, the initrd's start and end, the system table and four map properties: start,
  // size, descriptor size and descriptor version.
  EXPECT_EQ(chosen.size(), 8u);
  EXPECT_EQ(chosen["bootargs"], text("console=ttyAMA0 root=/dev/vda"));
  EXPECT_EQ(chosen["kirvo,initrd-start"], be64(0x88000000));
  // The end is exclusive: 0x88000000 + 0x123000 = 0x88123000.
  EXPECT_EQ(chosen["kirvo,initrd-end"], be64(0x88123000));
  EXPECT_EQ(chosen["kirvo,uefi-mmap-start"].size(), 8u);
}

TEST_F(KernelTree, ReusesTheSourcesChosenAndDropsItsReservations) {
  bytes source = load_dtb("kernel_tree_chosen");
  guarded_tree g(source);
  // Makes sure the source has reservations to lose, as expect_handed_over wants none in the
  // result.
  ASSERT_EQ(fdt_num_mem_rsv(g.get()), 2);
  auto before = properties(g.get(), "/chosen");
  ASSERT_EQ(s.run("new args", g.get(), source.size()), EFI_SUCCESS);
  expect_handed_over();

  auto chosen = properties(s.tree(), "/chosen");
  EXPECT_EQ(chosen["bootargs"], text("new args"));
  // Not among the properties the code writes, so it shows that the source's /chosen was extended
  // and not replaced.
  EXPECT_EQ(chosen["stdout-path"], text("/uart@9000000"));
  // No initrd this time: the source's own values stay.
  EXPECT_EQ(chosen["kirvo,initrd-start"], before["kirvo,initrd-start"]);
  EXPECT_EQ(chosen["kirvo,initrd-end"], before["kirvo,initrd-end"]);
  EXPECT_EQ(properties(s.tree(), "/uart@9000000"), properties(g.get(), "/uart@9000000"));
  // The source's own cell count stays; the value 2 is set only in a tree made from nothing.
  EXPECT_EQ(properties(s.tree(), "/")["#address-cells"], be32(1));
}

TEST_F(KernelTree, CreatesChosenInASourceWithoutOne) {
  bytes source = load_dtb("kernel_tree_no_chosen");
  guarded_tree g(source);
  // Null command line, no initrd and an unknown size: the least input a source tree can come with.
  ASSERT_EQ(s.run(nullptr, g.get(), 0), EFI_SUCCESS);
  expect_handed_over();
  auto chosen = properties(s.tree(), "/chosen");
  EXPECT_EQ(chosen.size(), 5u) << "system table and the four map properties";
  EXPECT_EQ(properties(s.tree(), "/memory@40000000"), properties(g.get(), "/memory@40000000"));
}

struct command_line_case {
  const char* name;
  const char* command_line;
  bool with_source;
  // No value means the property must be absent, which is not the same as present and empty.
  std::optional<std::string> bootargs;
};

using BootArgs = tree_test_with_param<command_line_case>;

TEST_P(BootArgs, OnlyANonEmptyCommandLineIsWritten) {
  const command_line_case& c = GetParam();
  bytes source = load_dtb("kernel_tree_chosen");
  guarded_tree g(source);
  // The expected text tells where the value came from: a null or empty command line leaves the
  // source's bootargs alone and does not erase them.
  ASSERT_EQ(s.run(c.command_line, c.with_source ? g.get() : nullptr, 0), EFI_SUCCESS);
  expect_handed_over();
  auto got = chosen_prop(s.tree(), "bootargs");
  if (c.bootargs) {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text(*c.bootargs));
  } else {
    EXPECT_FALSE(got);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootArgs,
    testing::Values(
        command_line_case{"null_new_tree", nullptr, false, std::nullopt},
        command_line_case{"empty_new_tree", "", false, std::nullopt},
        command_line_case{"null_keeps_source", nullptr, true, "console=ttyS0 from-the-tree"},
        command_line_case{"empty_keeps_source", "", true, "console=ttyS0 from-the-tree"},
        command_line_case{"replaces_source", "quiet", true, "quiet"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTree, AnEmptyInitrdWritesNoInitrdProperties) {
  // The address is non-zero, so the size alone must decide that there is no initrd.
  ASSERT_EQ(s.run("x", nullptr, 0, 0x88000000, 0), EFI_SUCCESS);
  expect_handed_over();
  EXPECT_FALSE(chosen_prop(s.tree(), "kirvo,initrd-start"));
  EXPECT_FALSE(chosen_prop(s.tree(), "kirvo,initrd-end"));
}

TEST_F(KernelTree, AnInitrdEndAbove4GiBKeepsItsHighWord) {
  // 0xF0000000 + 0x20000000 = 0x110000000 needs 33 bits; a sum kept in 32 bits would record
  // 0x10000000, below the start.
  ASSERT_EQ(s.run("x", nullptr, 0, 0xF0000000, 0x20000000), EFI_SUCCESS);
  expect_handed_over();
  EXPECT_EQ(*chosen_prop(s.tree(), "kirvo,initrd-start"), be64(0xF0000000));
  EXPECT_EQ(*chosen_prop(s.tree(), "kirvo,initrd-end"), be64(0x110000000ull));
}

// ----- finish_tree_and_exit: source trees that are refused, or just pass

struct source_case {
  const char* name;
  const char* dtb;
  int size_delta;      // old tree size = totalsize + delta; INT32_MIN: 0
  // Null leaves the tree as loaded.
  void (*damage)(bytes&);
  std::vector<std::string> messages;  // empty: the run succeeds
};

// The magic.
void bad_magic(bytes& t) { t[0] ^= 0xFF; }
// The reservation block moved to the last 8-byte boundary at least 8 bytes
// before the tree's end, where no 16-byte terminator fits: the header
// check still passes.
void unterminated_reservations(bytes& t) { put_be32(t, 16, uint32_t((t.size() - 8) & ~size_t(7))); }

using SourceTree = tree_test_with_param<source_case>;

TEST_P(SourceTree, IsCheckedBeforeItIsOpened) {
  const source_case& c = GetParam();
  bytes source = load_dtb(c.dtb);
  if (c.damage) c.damage(source);
  if (c.damage == unterminated_reservations) {
    ASSERT_EQ(fdt_check_header(guarded_tree(source).get()), 0);
    ASSERT_LT(fdt_num_mem_rsv(guarded_tree(source).get()), 0);
  }
  // libfdt's header check passes these: only the alignment refuses them.
  if (c.damage == misalign_reservations || c.damage == misalign_structure) {
    ASSERT_EQ(fdt_check_header(guarded_tree(source).get()), 0);
  }
  guarded_tree g(source);
  uint32_t size = c.size_delta == INT32_MIN ? 0 : uint32_t(source.size() + c.size_delta);
  efi_status status = s.run("args", g.get(), size);
  if (c.messages.empty()) {
    EXPECT_EQ(status, EFI_SUCCESS);
    expect_handed_over();
    return;
  }
  EXPECT_EQ(status, EFI_LOAD_ERROR);
  std::string expected = logged("Exiting boot services...\n");
  for (const std::string& m : c.messages) expected += logged(m);
  EXPECT_EQ(fw.output_ascii(), expected);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_TRUE(fw.page_blocks().empty());
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.misuse().empty());
}

// The last message of every refused source. A truncated tree and a bad header print their own
// reason before it; the other three cases print this alone.
const std::string CONSTRUCT = "ERROR: Unable to construct new device tree.\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceTree,
    testing::Values(
        source_case{"size_unknown", "kernel_tree_chosen", INT32_MIN, nullptr, {}},
        source_case{"size_exact", "kernel_tree_chosen", 0, nullptr, {}},
        source_case{"size_larger", "kernel_tree_chosen", 100, nullptr, {}},
        source_case{"truncated_by_one", "kernel_tree_chosen", -1, nullptr,
                    {"ERROR: Truncated device tree! foo!\n", CONSTRUCT}},
        source_case{"bad_header", "kernel_tree_chosen", 0, bad_magic,
                    {"ERROR: Device Tree header not valid!\n", CONSTRUCT}},
        source_case{"too_large_for_2m", "kernel_tree_too_large", 0, nullptr, {CONSTRUCT}},
        source_case{"no_room_for_chosen", "kernel_tree_full", 0, nullptr, {CONSTRUCT}},
        source_case{"unterminated_reservations", "kernel_tree_chosen", 0,
                    unterminated_reservations, {CONSTRUCT}},
        source_case{"reservations_misaligned", "kernel_tree_chosen", 0, misalign_reservations,
                    {"ERROR: Device Tree header not valid!\n", CONSTRUCT}},
        source_case{"structure_misaligned", "kernel_tree_chosen", 0, misalign_structure,
                    {"ERROR: Device Tree header not valid!\n", CONSTRUCT}}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- finish_tree_and_exit: failures before and during the exit

using KernelTreeFailure = tree_test;

TEST_F(KernelTreeFailure, FirstMapReadReturnsItsStatusHavingTakenNothing) {
  fw.fail("GetMemoryMap", 1, EFI_DEVICE_ERROR);
  // The firmware's own status comes back here, unlike the later failures, which all turn into
  // EFI_LOAD_ERROR. The progress line has not been printed yet either.
  EXPECT_EQ(s.run("x"), EFI_DEVICE_ERROR);
  EXPECT_FALSE(s.exit_called);
  EXPECT_EQ(fw.output_ascii(), logged("ERROR: Unable to retrieve UEFI memory map.\n"));
  EXPECT_EQ(s.slot, 0x5A5A5A5Au);
  EXPECT_EQ(fw.calls("AllocatePages"), 0u);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST_F(KernelTreeFailure, TreePagesReleaseTheRuntimeMap) {
  fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.run("x"), EFI_LOAD_ERROR);
  EXPECT_FALSE(s.exit_called);
  EXPECT_EQ(fw.output_ascii(),
            logged("Exiting boot services...\n") +
                logged("ERROR: Unable to allocate memory for new device tree.\n"));
  ASSERT_EQ(fw.page_calls().size(), 1u);
  // With this allocation type the address passed in is an upper limit, so 0xFFFFFFFF keeps the
  // whole tree addressable through the 32-bit slot.
  EXPECT_EQ(fw.page_calls()[0].alloc_type, AllocateMaxAddress);
  EXPECT_EQ(fw.page_calls()[0].address_in, 0xFFFFFFFFu);
  EXPECT_EQ(fw.page_calls()[0].pages, 512u);
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.misuse().empty());
}

TEST_F(KernelTreeFailure, APropertyThatDoesNotFitIsTheConstructFailure) {
  // As many characters as the whole tree may have bytes, so the string cannot fit beside the
  // header and the other properties.
  std::string huge(NEW_TREE_SIZE, 'a');
  EXPECT_EQ(s.run(huge.c_str()), EFI_LOAD_ERROR);
  EXPECT_FALSE(s.exit_called);
  EXPECT_EQ(fw.output_ascii(), logged("Exiting boot services...\n") + logged(CONSTRUCT));
  EXPECT_TRUE(fw.page_blocks().empty());
  EXPECT_TRUE(fw.pool_blocks().empty());
}

// More runtime regions turn up between the first read and the final one
// than the first buffer has room for: the pass fails before any
// ExitBootServices call, so the failure is reported and all is released.
TEST_F(KernelTreeFailure, ARuntimeMapThatWouldOverflowFailsTheExitCleanly) {
  // The hook runs after the first map read has sized the buffer and before the final read. The
  // regions are one page each, 64 KiB apart, so no two of them adjoin.
  fw.before("AllocatePages", 1, [&] {
    for (unsigned i = 0; i < 40; ++i)
      fw.add_memory(0xA0000000ull + i * 0x10000, 1, EfiRuntimeServicesData, RT, false);
  });
  EXPECT_EQ(s.run("x"), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.calls("ExitBootServices"), 0u);
  EXPECT_FALSE(s.exit_called);
  EXPECT_EQ(fw.output_ascii(), logged("Exiting boot services...\n") +
                                     logged("ERROR: Exit boot services failed.\n"));
  EXPECT_TRUE(fw.page_blocks().empty());
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.misuse().empty()) << "FreePool checks the buffers' guards";
}

// Once ExitBootServices has been called the firmware may be partly shut
// down: whichever later step fails, the failure is reported on the console
// and nothing else is called; the tree's pages and both maps stay.
struct failed_exit_case {
  const char* name;
  // Called before the run. It gets the stub_run as well, because a hook may need the tree, whose
  // address is known only once the run is under way.
  std::function<void(fake_firmware&, stub_run&)> plant;
  // Gives gtest a readable name to print in place of the structure's raw bytes.
  friend void PrintTo(const failed_exit_case& c, std::ostream* os) { *os << c.name; }
};

using KernelTreeFailedExit = tree_test_with_param<failed_exit_case>;

TEST_P(KernelTreeFailedExit, IsReportedAndReleasesNothing) {
  GetParam().plant(fw, s);
  EXPECT_EQ(s.run("x"), EFI_LOAD_ERROR);
  // Tells the caller that boot services can no longer be relied on, which the status alone does
  // not: earlier failures return EFI_LOAD_ERROR too.
  EXPECT_TRUE(s.exit_called);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(fw.output_ascii(), logged("Exiting boot services...\n") +
                                     logged("ERROR: Exit boot services failed.\n"));
  for (const std::string& call : fw.calls_after_failed_exit()) {
    EXPECT_TRUE(call == "GetMemoryMap" || call == "ExitBootServices" ||
                call == "ConOut.OutputString")
        << call;
  }
  EXPECT_EQ(fw.pool_blocks().size(), 2u);
  keep_pages(s.slot);
  keep_pool(fw.map_calls().front().buffer);
  // Taken from the list of calls and not from the tree, since one of the cases deletes the /chosen
  // node that would record the map.
  keep_pool(fw.map_calls().back().buffer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelTreeFailedExit,
    testing::Values(
        failed_exit_case{"Refused",
                         [](fake_firmware& fw, stub_run&) {
                           fw.fail("ExitBootServices", 1, EFI_DEVICE_ERROR);
                         }},
        failed_exit_case{"StaleTwice",
                         [](fake_firmware& fw, stub_run&) {
                           // One stale key is survived by a retry; the second ends the run.
                           fw.make_exit_key_stale(1);
                           fw.make_exit_key_stale(2);
                         }},
        failed_exit_case{"RetryMapReadFails",
                         [](fake_firmware& fw, stub_run&) {
                           fw.make_exit_key_stale(1);
                           // The failure is planted from inside the hook so that it hits the next
                           // map read, however many came before the exit.
                           fw.before("ExitBootServices", 1, [&fw] {
                             fw.fail("GetMemoryMap", fw.calls("GetMemoryMap") + 1,
                                     EFI_DEVICE_ERROR);
                           });
                         }},
        // The second callback pass finds no /chosen to record the map in.
        failed_exit_case{"RetryCallbackFails",
                         [](fake_firmware& fw, stub_run& s) {
                           fw.make_exit_key_stale(1);
                           // The slot is read when the hook runs; at planting time it still holds
                           // its marker value.
                           fw.before("ExitBootServices", 1, [&s] {
                             void* tree = const_cast<void*>(s.tree());
                             ASSERT_EQ(fdt_del_node(tree, fdt_path_offset(tree, "/chosen")), 0);
                           });
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// With every service but the exit's own stopped, the console too, the
// message is still attempted, and nothing else is called.
TEST_F(KernelTreeFailure, AfterAFailedExitOnlyTheConsoleIsTried) {
  fw.make_exit_key_stale(1);
  fw.make_exit_key_stale(2);
  fw.stop_on_failed_exit("*");
  EXPECT_EQ(s.run("x"), EFI_LOAD_ERROR);
  EXPECT_TRUE(s.exit_called);
  // Only the progress line arrives: the error message is attempted, as the set below shows, but
  // the stopped console does not print it.
  EXPECT_EQ(fw.output_ascii(), logged("Exiting boot services...\n"));
  const auto& after = fw.calls_after_failed_exit();
  // Compared as a set, so neither the order nor the number of calls matters, only that no other
  // service appears.
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
            (std::set<std::string>{"GetMemoryMap", "ExitBootServices", "ConOut.OutputString"}));
  keep_for_kernel();
}

// ----- finish_tree_and_exit: the runtime virtual map

// Also with a firmware stride that leaves the 64-bit fields unaligned.
using RuntimeVirtualMap = tree_test_with_param<uint32_t>;

TEST_P(RuntimeVirtualMap, IsSetFromTheLaidOutCopies) {
  s.use_stride(GetParam());
  ASSERT_EQ(s.run("x"), EFI_SUCCESS);
  expect_handed_over();
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  const fake_set_virtual_map_call& call = fw.virtual_map_calls()[0];
  EXPECT_EQ(call.status, EFI_SUCCESS);
  // Two descriptors only: the RAM region is left out. With a stride of 44 that makes 88 bytes.
  EXPECT_EQ(call.map_size, 2u * s.stride);
  EXPECT_EQ(call.descriptor_size, s.stride);
  EXPECT_EQ(call.descriptor_version, 1u);
  ASSERT_EQ(call.mappings.size(), 2u);
  EXPECT_EQ(call.mappings[0].physical_start, 0x90000000u);
  EXPECT_EQ(call.mappings[0].virtual_start, 0x20000000u);
  EXPECT_EQ(call.mappings[1].physical_start, 0x90200000u);
  // The first region ends at 0x20000000 + 16 * 4 KiB = 0x20010000; the second, 2 MiB-aligned in
  // physical memory, lands on the next 2 MiB boundary, 0x20200000.
  EXPECT_EQ(call.mappings[1].virtual_start, 0x20200000u);
  // The final map carries the same addresses for the kernel.
  EXPECT_EQ(s.final_descriptor(s.index_of(0x90000000)).VirtualStart, 0x20000000u);
  EXPECT_EQ(s.final_descriptor(s.index_of(0x90200000)).VirtualStart, 0x20200000u);
}

TEST_P(RuntimeVirtualMap, AFailureStillSucceedsWithVirtualStartZero) {
  s.use_stride(GetParam());
  // Gives the RAM region a non-zero virtual address, so that clearing more than the runtime
  // descriptors would show.
  for (fake_memory_region& r : fw.edit_memory_map())
    if (r.start == 0x80000000) r.virtual_start = 0x80000000;
  fw.fail("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
  // Boot services are gone when the call fails, so the kernel is still started; zero virtual
  // addresses tell it that no mapping was installed.
  ASSERT_EQ(s.run("x"), EFI_SUCCESS);
  expect_handed_over();
  EXPECT_EQ(s.final_descriptor(s.index_of(0x90000000)).VirtualStart, 0u);
  EXPECT_EQ(s.final_descriptor(s.index_of(0x90200000)).VirtualStart, 0u);
  // Only runtime descriptors are cleared.
  EXPECT_EQ(s.final_descriptor(s.index_of(0x80000000)).VirtualStart, 0x80000000u);
}

// 40 is the descriptor's own size, 44 breaks the 8-byte alignment of every second entry, and 48
// leaves 8 unused bytes behind each one.
INSTANTIATE_TEST_SUITE_P(DescriptorSizes, RuntimeVirtualMap, testing::Values(40u, 44u, 48u));

using RuntimeVirtualMapRun = tree_test;

TEST_F(RuntimeVirtualMapRun, NovamapLeavesPhysicalAddressesAndMakesNoCall) {
  opt_novamap = 1;
  ASSERT_EQ(s.run("x"), EFI_SUCCESS);
  expect_handed_over();
  EXPECT_EQ(fw.calls("SetVirtualAddressMap"), 0u);
  // The final map gets virtual equal to physical, not the zero that marks a failed call.
  EXPECT_EQ(s.final_descriptor(s.index_of(0x90000000)).VirtualStart, 0x90000000u);
  EXPECT_EQ(s.final_descriptor(s.index_of(0x90200000)).VirtualStart, 0x90200000u);
}

TEST_F(RuntimeVirtualMapRun, FlatMappingHandsOverPhysicalAddresses) {
  flat_runtime_mapping = 1;
  ASSERT_EQ(s.run("x"), EFI_SUCCESS);
  expect_handed_over();
  // Unlike with opt_novamap the call is still made; only the addresses in it differ.
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  const fake_set_virtual_map_call& call = fw.virtual_map_calls()[0];
  // Also guards the copy below, which reads exactly 80 bytes.
  ASSERT_EQ(call.map_size, 2u * 40);
  efi_memory_descriptor copies[2];
  std::memcpy(copies, call.map.data(), sizeof copies);
  EXPECT_EQ(copies[0].VirtualStart, copies[0].PhysicalStart);
  EXPECT_EQ(copies[1].VirtualStart, copies[1].PhysicalStart);
}

// Runtime regions that turn up between the first read and the final one
// and fit in the first buffer's spare slots still boot: the runtime map's
// room is that buffer's, not the size of the map first read into it.
TEST_F(RuntimeVirtualMapRun, RuntimeRegionsAddedWithinTheSlackStillBoot) {
  fw.before("AllocatePages", 1, [&] {
    for (unsigned i = 0; i < MAP_SLACK_DESCRIPTORS; ++i)
      fw.add_memory(0xA0000000ull + i * 0x10000, 1, EfiRuntimeServicesData, RT, false);
  });
  ASSERT_EQ(s.run("x"), EFI_SUCCESS);
  expect_handed_over();
  const uint32_t runtime_bytes = (2 + MAP_SLACK_DESCRIPTORS) * s.stride;
  // More than the first map held: only the buffer's slack has room for it.
  ASSERT_GT(runtime_bytes, fw.map_calls().front().size_out);
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  const fake_set_virtual_map_call& call = fw.virtual_map_calls()[0];
  EXPECT_EQ(call.map_size, runtime_bytes);
  ASSERT_EQ(call.mappings.size(), 2u + MAP_SLACK_DESCRIPTORS);
  EXPECT_EQ(call.mappings.back().physical_start,
            0xA0000000ull + (MAP_SLACK_DESCRIPTORS - 1) * 0x10000);
}

// A stale key on the first attempt: the map properties and the virtual map
// describe the second map, which has one runtime region more.
TEST_F(RuntimeVirtualMapRun, ARetriedExitRecordsTheSecondMap) {
  // Adding a region just before the call changes the map, so the key from the first read no longer
  // matches.
  fw.before("ExitBootServices", 1, [&] {
    fw.add_memory(0x90400000, 1, EfiRuntimeServicesData, RT, false);
  });
  // After the failed attempt only the exit's own services still work, so the retry must manage
  // with the buffers it already has.
  fw.stop_on_failed_exit("*");
  ASSERT_EQ(s.run("x"), EFI_SUCCESS);
  expect_handed_over();
  EXPECT_EQ(fw.calls("ExitBootServices"), 2u);
  EXPECT_EQ(s.final_map_size(), fw.map_bytes());
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  // 3 * 40 = 120 bytes. Had the first pass's two copies been kept, there would be five descriptors
  // and 200 bytes.
  EXPECT_EQ(fw.virtual_map_calls()[0].map_size, 3u * 40) << "the second pass alone";
  // Follows the 2 MiB region: 0x20200000 + 512 * 4 KiB = 0x20400000.
  EXPECT_EQ(s.final_descriptor(s.index_of(0x90400000)).VirtualStart, 0x20400000u);
}

}  // namespace
