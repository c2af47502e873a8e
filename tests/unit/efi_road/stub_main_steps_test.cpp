// The main sequence's own decisions around the steps that other files of
// the stub carry out: graphics and the screen-information table, the TPM
// log, the Secure Boot state, device-tree files, the initrd and the random
// source. Here those steps are scripted stand-ins defined by the test (so
// the library's own are not linked in); each enters the fake firmware as
// "Step.<name>", so its calls show in the call log among the firmware's
// and a fault planted on that name makes it fail. What the real steps
// give the road end to end is in stub_main_test.cpp; these cases are the
// ones a real step cannot be made to show: the order of the releases,
// the ceilings handed over, the random base, the graphics record's fate.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "efi_stub/graphics.h"
#include "efi_stub/handover.h"
#include "efi_stub/initrd.h"
#include "efi_stub/option_files.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/secure_boot.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/tpm_log.h"
#include "efi_stub/stub_main.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/stub_test.h"
#include "tests/unit/efi_road/fake_cpu_registers.h"
#include "tests/unit/efi_road/handover_recorder.h"

namespace {

// What the scripted steps answer, and what they were handed.
struct step_script {
  bool record = true;  // create_screen_info_table gives a record
  secure_boot_state secure_boot = SECURE_BOOT_DISABLED;
  std::vector<uint8_t> file_tree;   // loaded from "files" when not empty
  uint32_t file_tree_size_delta = 0;  // subtracted from the size reported
  uint32_t initrd_bytes = 0;        // an initrd of this size when nonzero
  std::optional<uint32_t> random;   // rng_fill's word; none: no source
  bool random_fails = false;        // rng_fill writes its word, then fails

  std::vector<efi_uintn> setup_sizes;
  std::vector<const void*> destroyed;
  std::u16string files_prefix;
  uint32_t files_prefix_size = 0, files_soft = 0, files_hard = 0;
  uint32_t file_tree_at = 0;
  uint32_t initrd_soft = 0, initrd_hard = 0;
  uint32_t initrd_at = 0;
  uint32_t rng_count = 0;
};
step_script script;
alignas(8) uint8_t screen_record[64];

const char* const STEPS[] = {
    "Step.create_screen_info_table", "Step.setup_graphics_output",
    "Step.destroy_screen_info_table", "Step.install_tpm_event_log_table",
    "Step.query_secure_boot_state", "Step.load_files_from_option",
    "Step.load_initrd_from_media_path", "Step.install_random_seed_table",
    "Step.rng_fill"};

bool step_fails(const char* name, efi_status* status) {
  return fake_firmware::current().enter(name, status);
}

uint32_t take_pages(uint32_t bytes, uint32_t ceiling) {
  efi_physical_address at = ceiling;
  EXPECT_EQ(fake_firmware::current().boot_services()->AllocatePages(
                AllocateMaxAddress, EfiLoaderData, (bytes + 4095) / 4096, &at),
            EFI_SUCCESS);
  return uint32_t(at);
}

}  // namespace

extern "C" screen_info_record* create_screen_info_table() {
  efi_status s;
  if (step_fails("Step.create_screen_info_table", &s) || !script.record) return nullptr;
  return reinterpret_cast<screen_info_record*>(screen_record);
}

extern "C" efi_status setup_graphics_output(screen_info_record* record,
                                            const efi_guid* protocol,
                                            efi_uintn size) {
  efi_status s;
  EXPECT_EQ(static_cast<void*>(record), screen_record);
  EXPECT_TRUE(efi_guid_equal(*protocol, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID));
  script.setup_sizes.push_back(size);
  return step_fails("Step.setup_graphics_output", &s) ? s : EFI_SUCCESS;
}

extern "C" void destroy_screen_info_table(screen_info_record* record) {
  efi_status s;
  step_fails("Step.destroy_screen_info_table", &s);
  script.destroyed.push_back(record);
}

extern "C" void install_tpm_event_log_table() {
  efi_status s;
  step_fails("Step.install_tpm_event_log_table", &s);
}

extern "C" secure_boot_state query_secure_boot_state() {
  efi_status s;
  step_fails("Step.query_secure_boot_state", &s);
  return script.secure_boot;
}

extern "C" efi_status load_files_from_option(const efi_loaded_image_protocol*,
                                             const efi_char16* prefix,
                                             uint32_t prefix_size,
                                             uint32_t soft_ceiling,
                                             uint32_t hard_ceiling,
                                             uint32_t* address, uint32_t* size) {
  script.files_prefix.assign(prefix, prefix + prefix_size / 2);
  script.files_prefix_size = prefix_size;
  script.files_soft = soft_ceiling;
  script.files_hard = hard_ceiling;
  efi_status s;
  if (step_fails("Step.load_files_from_option", &s)) return s;
  if (script.file_tree.empty()) {
    *address = 0;
    *size = 0;
    return EFI_SUCCESS;
  }
  uint32_t at = take_pages(script.file_tree.size(), hard_ceiling);
  std::memcpy(reinterpret_cast<void*>(uintptr_t(at)), script.file_tree.data(),
              script.file_tree.size());
  script.file_tree_at = at;
  *address = at;
  *size = uint32_t(script.file_tree.size()) - script.file_tree_size_delta;
  return EFI_SUCCESS;
}

extern "C" efi_status load_initrd_from_media_path(const efi_loaded_image_protocol*,
                                                  uint32_t* address, uint32_t* size,
                                                  uint32_t soft_limit,
                                                  uint32_t hard_limit) {
  script.initrd_soft = soft_limit;
  script.initrd_hard = hard_limit;
  efi_status s;
  if (step_fails("Step.load_initrd_from_media_path", &s)) return s;
  if (script.initrd_bytes == 0) {
    *address = 0;
    *size = 0;
    return EFI_SUCCESS;
  }
  script.initrd_at = take_pages(script.initrd_bytes, hard_limit - 1);
  *address = script.initrd_at;
  *size = script.initrd_bytes;
  return EFI_SUCCESS;
}

extern "C" efi_status install_random_seed_table() {
  efi_status s;
  return step_fails("Step.install_random_seed_table", &s) ? s : EFI_SUCCESS;
}

extern "C" efi_status rng_fill(uint32_t count, void* buffer) {
  script.rng_count = count;
  efi_status s;
  if (step_fails("Step.rng_fill", &s)) return s;
  if (!script.random) return EFI_NOT_FOUND;
  uint32_t r = *script.random;
  auto* b = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < count && i < 4; ++i) b[i] = uint8_t(r >> (8 * i));
  return script.random_fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

namespace {

constexpr uint32_t SVC = 0x600001D3;
constexpr uint32_t LPAE = 0x10201105;
constexpr uint64_t RAM = 0x80000000;
constexpr uint32_t IMAGE_ADDR = 0x80008000;  // first fit in RAM below

// A tree with one marker property at the root, to tell trees apart.
std::vector<uint8_t> marked_tree(const char* marker) {
  std::vector<uint8_t> t(0x800);
  EXPECT_EQ(fdt_create_empty_tree(t.data(), t.size()), 0);
  EXPECT_EQ(fdt_setprop_string(t.data(), 0, "marker", marker), 0);
  EXPECT_EQ(fdt_pack(t.data()), 0);
  t.resize(fdt_totalsize(t.data()));
  return t;
}

std::string line(const std::string& text) { return "EFI stub: " + text + "\r\n"; }

const std::string MODE_LINE = line("Entering in SVC mode with MMU enabled");
const std::string BOOTING = line("Booting Kirvo Kernel...");
const std::string EXITING = line("Exiting boot services...");

// 64 MiB of RAM, load options, optionally a firmware tree and a graphics
// output; the processor passes the check.
class StubMainSteps : public stub_test {
 public:
  std::vector<uint8_t> firmware_tree = marked_tree("firmware");

 protected:
  uint8_t gop_interface = 0;

  void SetUp() override {
    script = step_script{};
    handover = {};
    fake_cpu::patch_translation_unit(
        "cpu_check.cpp", {"check_processor_support", "record_exit_cpu_state"});
    fake_cpu::regs = {SVC, 0x00C5187D, 0, LPAE};
    fw.add_memory(RAM, 0x4000);
    for (const char* s : STEPS) fw.declare_service(s);
    options(u"console=ttyAMA0");
  }

 public:
  // Also for the cases' own set-up routines.
  void options(const std::u16string& o) { fw.set_load_options(o); }
  void add_firmware_tree() { fw.add_table(EFI_DTB_TABLE_GUID, firmware_tree.data()); }
  void add_graphics_output() {
    fw.add_protocol(fw.new_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop_interface);
  }

 protected:
  efi_status run() {
    if (setjmp(back_to_test) != 0) return EFI_SUCCESS;
    return stub_main(fw.image_handle(), fw.system_table());
  }

  unsigned step_calls(const char* name) const {
    return fw.calls(std::string("Step.") + name);
  }
  std::string marker() const {
    const char* m = static_cast<const char*>(fdt_getprop(handover.tree, 0, "marker", nullptr));
    return m ? m : "";
  }
  const void* chosen_prop(const char* name) const {
    return fdt_getprop(handover.tree, fdt_path_offset(handover.tree, "/chosen"), name, nullptr);
  }
  // Positions in the call log, to check an order.
  size_t position(const std::string& call, unsigned nth = 1) const {
    const auto& log = fw.call_log();
    for (size_t i = 0; i < log.size(); ++i)
      if (log[i] == call && --nth == 0) return i;
    ADD_FAILURE() << "no call " << call;
    return log.size();
  }
  bool page_block_at(uint32_t address) const {
    for (const fake_page_block& b : fw.page_blocks())
      if (b.address == address) return true;
    return false;
  }

  // What a boot leaves for the kernel, apart from what the case adds.
  void keep_for_kernel() {
    ASSERT_TRUE(handover.made);
    for (const fake_page_block& b : fw.page_blocks()) keep_pages(b.address);
    for (const fake_pool_block& b : fw.pool_blocks()) keep_pool(b.address);
  }
  // After a failure only the configuration tables installed so far stay:
  // the processor state and, once the road has got that far, the
  // memory-reservation header.
  void expect_only_tables_left(bool reserve_table) {
    EXPECT_FALSE(handover.made);
    EXPECT_TRUE(fw.page_blocks().empty());
    std::vector<const void*> tables = {fw.table(CPU_STATE_TABLE_GUID)};
    if (reserve_table) tables.push_back(fw.table(MEMRESERVE_TABLE_GUID));
    std::vector<const void*> left;
    for (const fake_pool_block& b : fw.pool_blocks()) left.push_back(b.address);
    std::sort(tables.begin(), tables.end());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, tables);
    for (const void* t : tables) keep_pool(t);
    EXPECT_TRUE(fw.misuse().empty());
  }
};

// ----- graphics

struct graphics_case {
  const char* name;
  bool output_present;
  bool record;
  efi_status setup;  // setup_graphics_output's answer
  unsigned creates, setups, destroys;
};

class Graphics : public StubMainSteps,
                 public testing::WithParamInterface<graphics_case> {};

// Silent whatever happens, and never a reason to stop; a record that could
// not be filled is removed at once.
TEST_P(Graphics, OnlyAFilledRecordStays) {
  const graphics_case& c = GetParam();
  if (c.output_present) add_graphics_output();
  script.record = c.record;
  if (c.setup != EFI_SUCCESS) fw.fail("Step.setup_graphics_output", 1, c.setup);
  add_firmware_tree();
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);
  EXPECT_EQ(step_calls("create_screen_info_table"), c.creates);
  EXPECT_EQ(step_calls("setup_graphics_output"), c.setups);
  EXPECT_EQ(step_calls("destroy_screen_info_table"), c.destroys);
  if (c.setups) {
    EXPECT_EQ(script.setup_sizes, std::vector<efi_uintn>{4}) << "one handle";
  }
  if (c.destroys) {
    EXPECT_EQ(script.destroyed, std::vector<const void*>{screen_record});
  }
  EXPECT_EQ(fw.output_ascii(), MODE_LINE + BOOTING +
                                   line("Using DTB from configuration table") + EXITING);
  keep_for_kernel();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Graphics,
    testing::Values(graphics_case{"no_output", false, true, EFI_SUCCESS, 0, 0, 0},
                    graphics_case{"no_record", true, false, EFI_SUCCESS, 1, 0, 0},
                    graphics_case{"filled", true, true, EFI_SUCCESS, 1, 1, 0},
                    graphics_case{"setup_fails", true, true, EFI_UNSUPPORTED, 1, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A record removed after a failed set-up is gone: a later failure of the
// road does not remove it a second time.
TEST_F(StubMainSteps, ARecordRemovedAfterAFailedSetupIsNotRemovedAgain) {
  add_graphics_output();
  fw.fail("Step.setup_graphics_output", 1, EFI_UNSUPPORTED);
  fw.fail("AllocatePages", 1, EFI_OUT_OF_RESOURCES);  // the kernel's region
  EXPECT_NE(run(), EFI_SUCCESS);
  EXPECT_EQ(fw.output_ascii(),
            MODE_LINE + BOOTING +
                line("ERROR: Unable to allocate memory for uncompressed kernel.") +
                line("ERROR: Failed to relocate kernel"));
  // Once by the graphics step, then with no record by the failure.
  EXPECT_EQ(script.destroyed, (std::vector<const void*>{screen_record, nullptr}));
  expect_only_tables_left(false);
}

// The steps in the road's order: graphics before the kernel is placed,
// the TPM log right after it, then the Secure Boot state, the files, the
// initrd, the seed and the random base, all before the exit.
TEST_F(StubMainSteps, StepsInTheRoadsOrder) {
  add_graphics_output();
  add_firmware_tree();
  opt_nokaslr = 0;
  script.random = 0x12345678;
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);
  std::vector<std::string> order;
  for (const std::string& call : fw.call_log()) {
    bool first = std::find(order.begin(), order.end(), call) == order.end();
    if (call.rfind("Step.", 0) == 0 ||
        (first && (call == "AllocatePages" || call == "ExitBootServices")))
      order.push_back(call);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "Step.create_screen_info_table", "Step.setup_graphics_output",
                       "AllocatePages", "Step.install_tpm_event_log_table",
                       "Step.query_secure_boot_state", "Step.load_files_from_option",
                       "Step.load_initrd_from_media_path", "Step.install_random_seed_table",
                       "Step.rng_fill", "ExitBootServices"}));
  keep_for_kernel();
}

// A probe that fails in another way than "buffer too small" means no
// graphics either.
TEST_F(StubMainSteps, AFailedGraphicsProbeMeansNoRecord) {
  add_graphics_output();
  fw.fail("LocateHandle", 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(step_calls("create_screen_info_table"), 0u);
  keep_for_kernel();
}

// ----- the device tree's source

struct source_case {
  const char* name;
  secure_boot_state state;
  const char16_t* options;
  bool file_tree;
  bool firmware_tree;
  bool bad_firmware_tree;
  std::vector<std::string> lines;  // printed between "Booting" and "Exiting"
  const char* marker;              // of the tree the kernel gets; "" none
};

class TreeSource : public StubMainSteps,
                   public testing::WithParamInterface<source_case> {};

TEST_P(TreeSource, FilesOnlyWithSecureBootDisabledThenFirmwareThenEmpty) {
  const source_case& c = GetParam();
  script.secure_boot = c.state;
  options(c.options);
  if (c.file_tree) script.file_tree = marked_tree("file");
  if (c.bad_firmware_tree) firmware_tree[0] ^= 0xFF;
  if (c.firmware_tree) add_firmware_tree();
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);

  bool files_read = c.state == SECURE_BOOT_DISABLED;
  ASSERT_EQ(step_calls("load_files_from_option"), files_read ? 1u : 0u);
  if (files_read) {
    EXPECT_EQ(script.files_prefix, u"dtb=");
    EXPECT_EQ(script.files_prefix_size, 8u);
    EXPECT_EQ(script.files_soft, 0xFFFFFFFFu);
    EXPECT_EQ(script.files_hard, 0xFFFFFFFFu);
  }
  std::string expected = MODE_LINE + BOOTING;
  for (const std::string& l : c.lines) expected += line(l);
  EXPECT_EQ(fw.output_ascii(), expected + EXITING);
  EXPECT_EQ(marker(), c.marker);
  // A loaded file tree stays allocated for the kernel too.
  if (c.file_tree && files_read) {
    EXPECT_TRUE(page_block_at(script.file_tree_at));
  }
  keep_for_kernel();
}

const char* const IGNORING = "ERROR: Ignoring DTB from command line.";
const char* const FROM_TABLE = "Using DTB from configuration table";
const char* const EMPTY = "Generating empty DTB";

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeSource,
    testing::Values(
        source_case{"disabled_no_option", SECURE_BOOT_DISABLED, u"console=ttyAMA0", false,
                    true, false, {FROM_TABLE}, "firmware"},
        source_case{"unknown_option_ignored", SECURE_BOOT_UNKNOWN, u"dtb=board.dtb", true,
                    false, false, {IGNORING, EMPTY}, ""},
        // The text is looked for anywhere, not as an option of its own.
        source_case{"enabled_substring", SECURE_BOOT_ENABLED, u"xdtb=1", false, true, false,
                    {IGNORING, FROM_TABLE}, "firmware"},
        source_case{"no_tree_anywhere", SECURE_BOOT_DISABLED, u"console=ttyAMA0", false,
                    false, false, {EMPTY}, ""},
        source_case{"bad_firmware_tree", SECURE_BOOT_DISABLED, u"console=ttyAMA0", false,
                    true, true,
                    {"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...", EMPTY},
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The files cannot be read: the loader's status comes back after the
// kernel region, the screen information and the command line are given
// back, in that order.
TEST_F(StubMainSteps, UnreadableFilesReleaseTheRoadNewestFirst) {
  add_graphics_output();
  options(u"dtb=missing.dtb");
  fw.fail("Step.load_files_from_option", 1, EFI_NOT_FOUND);
  EXPECT_EQ(run(), EFI_NOT_FOUND);
  EXPECT_EQ(fw.output_ascii(),
            MODE_LINE + BOOTING + line("ERROR: Failed to load device tree!"));
  EXPECT_EQ(script.destroyed, std::vector<const void*>{screen_record});
  // The TPM log came before and stays (it is a table); the tree step and
  // the initrd never run.
  EXPECT_EQ(step_calls("install_tpm_event_log_table"), 1u);
  EXPECT_EQ(step_calls("load_initrd_from_media_path"), 0u);
  size_t files = position("Step.load_files_from_option");
  size_t free_reserve = position("FreePages", 3);  // two by the placement
  size_t destroy = position("Step.destroy_screen_info_table");
  size_t free_line = position("FreePool", fw.calls("FreePool"));
  EXPECT_LT(files, free_reserve);
  EXPECT_LT(free_reserve, destroy);
  EXPECT_LT(destroy, free_line);
  EXPECT_EQ(fw.page_calls().back().address_in, IMAGE_ADDR - 0x5000) << "the kept region";
  EXPECT_EQ(fw.page_calls().back().pages, 0x2000u);
  expect_only_tables_left(false);
}

// ----- the initrd

TEST_F(StubMainSteps, InitrdBelowItsCeilingReachesTheTree) {
  add_firmware_tree();
  script.initrd_bytes = 0x5000;
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);
  EXPECT_EQ(handover.kernel, IMAGE_ADDR);
  EXPECT_EQ(script.initrd_soft, 0xFFFFFFFFu);
  EXPECT_EQ(script.initrd_hard, initrd_ceiling(IMAGE_ADDR));
  EXPECT_EQ(script.initrd_hard, 0xA0000000u);
  const auto* start = static_cast<const fdt64_t*>(chosen_prop("kirvo,initrd-start"));
  const auto* end = static_cast<const fdt64_t*>(chosen_prop("kirvo,initrd-end"));
  ASSERT_NE(start, nullptr);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(fdt64_to_cpu(*start), script.initrd_at);
  EXPECT_EQ(fdt64_to_cpu(*end), script.initrd_at + 0x5000u);
  EXPECT_TRUE(page_block_at(script.initrd_at)) << "left to the kernel";
  keep_for_kernel();
}

// ----- a failed tree step

// The tree step fails before the exit: the initrd and the file tree go
// back, each exactly once, then the kernel region, the screen information
// and the command line.
TEST_F(StubMainSteps, AFailedTreeStepReleasesInitrdAndFileTreeOnce) {
  add_graphics_output();
  add_firmware_tree();
  options(u"dtb=board.dtb");
  script.file_tree = marked_tree("file");
  script.file_tree_size_delta = 1;  // reported one byte short: refused
  script.initrd_bytes = 0x3000;
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.output_ascii(),
            MODE_LINE + BOOTING + line("Using DTB from command line") + EXITING +
                line("ERROR: Truncated device tree! foo!") +
                line("ERROR: Unable to construct new device tree.") +
                line("ERROR: Failed to update FDT and exit boot services"));
  std::vector<std::pair<uint64_t, uint64_t>> frees;
  for (const fake_page_call& c : fw.page_calls())
    if (c.service == "FreePages") frees.push_back({c.address_in, c.pages});
  // Two by the placement, then the new tree's 512 pages, then the road's.
  ASSERT_EQ(frees.size(), 6u);
  EXPECT_EQ(frees[2].second, 512u);
  EXPECT_EQ(frees[3], std::make_pair(uint64_t(script.initrd_at), uint64_t(3)));
  EXPECT_EQ(frees[4], std::make_pair(uint64_t(script.file_tree_at),
                                     uint64_t((script.file_tree.size() - 1 + 4095) / 4096)));
  EXPECT_EQ(frees[5], std::make_pair(uint64_t(IMAGE_ADDR - 0x5000), uint64_t(0x2000)));
  EXPECT_LT(position("FreePages", 6), position("Step.destroy_screen_info_table"));
  expect_only_tables_left(true);
}

// With the firmware's tree the failure frees nothing of it (the fake
// reports any release of memory it did not hand out).
TEST_F(StubMainSteps, AFailedTreeStepLeavesTheFirmwareTree) {
  add_firmware_tree();
  // Call 1 is the kernel region, call 2 the new tree's pages.
  fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.output_ascii(),
            MODE_LINE + BOOTING + line(FROM_TABLE) + EXITING +
                line("ERROR: Unable to allocate memory for new device tree.") +
                line("ERROR: Failed to update FDT and exit boot services"));
  for (const fake_page_call& c : fw.page_calls())
    EXPECT_NE(c.address_in, uintptr_t(firmware_tree.data()));
  expect_only_tables_left(true);
}

// ----- the runtime properties

// The option "novamap" stands whatever the runtime-services properties
// table says; the table can only add it.
TEST_F(StubMainSteps, NovamapFromTheOptionsIsNeverCleared) {
  options(u"efi=novamap");
  fw.install_rt_properties_table(0x3FFF);
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);
  EXPECT_EQ(opt_novamap, 1);
  EXPECT_EQ(fw.calls("SetVirtualAddressMap"), 0u);
  keep_for_kernel();
}

// ----- the runtime base

struct base_case {
  const char* name;
  uint8_t nokaslr;
  bool flat;             // the properties table asks for a flat mapping
  std::optional<uint32_t> random;
  bool rng_called;
  uint64_t base;
  bool random_fails = false;  // the source writes its word and fails
};

class RuntimeBase : public StubMainSteps,
                    public testing::WithParamInterface<base_case> {};

TEST_P(RuntimeBase, DrawnOnlyWithoutNokaslrAndFlatMapping) {
  const base_case& c = GetParam();
  opt_nokaslr = c.nokaslr;
  script.random = c.random;
  script.random_fails = c.random_fails;
  if (c.flat) fw.install_properties_table(1);
  ASSERT_EQ(run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);
  EXPECT_EQ(step_calls("rng_fill"), c.rng_called ? 1u : 0u);
  if (c.rng_called) {
    EXPECT_EQ(script.rng_count, 4u);
  }
  EXPECT_EQ(runtime_virtual_base, c.base);
  EXPECT_EQ(flat_runtime_mapping, c.flat ? 1 : 0);
  EXPECT_EQ(fw.output_ascii(), MODE_LINE + BOOTING + line(EMPTY) + EXITING);
  keep_for_kernel();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeBase,
    testing::Values(
        base_case{"as_built", 1, false, 0x12345678, false, 0x20000000},
        base_case{"drawn", 0, false, 0x12345678, true, 0x2907F6E5},
        // What a failing source wrote is not used.
        base_case{"source_fails", 0, false, 0x12345678, true, 0x20000000, true},
        base_case{"flat_mapping", 0, true, 0x12345678, false, 0x20000000}),
    [](const auto& info) { return std::string(info.param.name); });

// ----- message levels

// A road's messages, each with the level its text asks for: "ERROR: "
// lines at level 3, the others at 6. Run at the default level every line
// shows; at levels 6 and 4 only the error lines do, which pins each error
// at 3 or below and each progress line at 6.
struct levels_case {
  const char* name;
  void (*arrange)(StubMainSteps&, fake_firmware&);
  std::vector<std::string> lines;  // at the default level, after the mode line
};

class MessageLevels
    : public StubMainSteps,
      public testing::WithParamInterface<std::tuple<levels_case, int32_t>> {};

TEST_P(MessageLevels, FollowTheTextsFirstWord) {
  const auto& [c, level] = GetParam();
  c.arrange(*this, fw);
  log_level = level;
  run();
  std::string expected = level == 7 ? MODE_LINE : "";
  for (const std::string& l : c.lines)
    if (level == 7 || l.rfind("ERROR: ", 0) == 0) expected += line(l);
  EXPECT_EQ(fw.output_ascii(), expected);
  forget_kept();
  for (const fake_page_block& b : fw.page_blocks()) keep_pages(b.address);
  for (const fake_pool_block& b : fw.pool_blocks()) keep_pool(b.address);
}

const levels_case LEVEL_CASES[] = {
    {"file_tree",
     [](StubMainSteps& t, fake_firmware&) {
       t.options(u"dtb=board.dtb");
       script.file_tree = marked_tree("file");
     },
     {"Booting Kirvo Kernel...", "Using DTB from command line", "Exiting boot services..."}},
    {"ignored_option_empty_tree",
     [](StubMainSteps& t, fake_firmware&) {
       t.options(u"dtb=board.dtb");
       script.secure_boot = SECURE_BOOT_ENABLED;
     },
     {"Booting Kirvo Kernel...", IGNORING, EMPTY, "Exiting boot services..."}},
    {"initrd_and_reservation_table_fail",
     [](StubMainSteps& t, fake_firmware& fw) {
       t.add_firmware_tree();
       fw.fail("Step.load_initrd_from_media_path", 1, EFI_DEVICE_ERROR);
       // Installed: 1 the processor state, 2 the reservation header.
       fw.fail("InstallConfigurationTable", 2, EFI_OUT_OF_RESOURCES);
     },
     {"Booting Kirvo Kernel...", FROM_TABLE, "ERROR: Failed to load initrd!",
      "ERROR: Failed to install memreserve config table!", "Exiting boot services..."}},
    {"processor_state_pool",
     [](StubMainSteps&, fake_firmware& fw) { fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES); },
     {"ERROR: allocate_pool() failed"}},
    {"processor_state_table",
     [](StubMainSteps&, fake_firmware& fw) {
       fw.fail("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
     },
     {"ERROR: install_configuration_table() failed"}},
    {"bad_firmware_tree",
     [](StubMainSteps& t, fake_firmware&) {
       t.firmware_tree[0] ^= 0xFF;
       t.add_firmware_tree();
     },
     {"Booting Kirvo Kernel...",
      "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...", EMPTY,
      "Exiting boot services..."}},
    {"bad_file_tree",
     [](StubMainSteps& t, fake_firmware&) {
       t.options(u"dtb=board.dtb");
       script.file_tree = marked_tree("file");
       script.file_tree[0] ^= 0xFF;
     },
     {"Booting Kirvo Kernel...", "Using DTB from command line", "Exiting boot services...",
      "ERROR: Device Tree header not valid!", "ERROR: Unable to construct new device tree.",
      "ERROR: Failed to update FDT and exit boot services"}},
    // LocateHandle: 1 the graphics probe, 2 the PCI probe.
    {"pci_probe",
     [](StubMainSteps& t, fake_firmware& fw) {
       t.options(u"efi=disable_early_pci_dma");
       fw.fail("LocateHandle", 2, EFI_DEVICE_ERROR);
     },
     {"Booting Kirvo Kernel...", EMPTY, "Exiting boot services...",
      "ERROR: Failed to locate PCI I/O handles'"}},
    {"processor_refused",
     [](StubMainSteps&, fake_firmware&) { fake_cpu::regs.id_mmfr0 = 0x10101104; },
     {"ERROR: This LPAE kernel is not supported by your CPU"}},
    {"loaded_image",
     [](StubMainSteps&, fake_firmware& fw) { fw.fail("HandleProtocol", 1, EFI_UNSUPPORTED); },
     {"ERROR: Failed to get loaded image protocol"}},
    // Pool: 1 the processor state, 2 the command line, 3 the option
    // parser's copy.
    {"command_line",
     [](StubMainSteps&, fake_firmware& fw) { fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES); },
     {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}},
    {"options",
     [](StubMainSteps&, fake_firmware& fw) { fw.fail("AllocatePool", 3, EFI_OUT_OF_RESOURCES); },
     {"ERROR: Failed to parse options"}},
    {"placement",
     [](StubMainSteps&, fake_firmware& fw) { fw.fail("AllocatePages", 1, EFI_NOT_FOUND); },
     {"Booting Kirvo Kernel...", "ERROR: Unable to allocate memory for uncompressed kernel.",
      "ERROR: Failed to relocate kernel"}},
    // The first region refuses the block; the next one starts past a 2 MiB
    // boundary's slack, so the kernel's base moves up.
    {"placement_moved_up",
     [](StubMainSteps&, fake_firmware& fw) {
       fw.add_memory(0x90004000, 0x2400);
       fw.fail("AllocatePages", 1, EFI_NOT_FOUND);
     },
     {"Booting Kirvo Kernel...",
      "Free memory starts at 0x90004000, setting kernel_base to 0x90200000", EMPTY,
      "Exiting boot services..."}},
    {"files",
     [](StubMainSteps&, fake_firmware& fw) {
       fw.fail("Step.load_files_from_option", 1, EFI_NOT_FOUND);
     },
     {"Booting Kirvo Kernel...", "ERROR: Failed to load device tree!"}},
    {"truncated_file_tree",
     [](StubMainSteps& t, fake_firmware&) {
       t.options(u"dtb=board.dtb");
       script.file_tree = marked_tree("file");
       script.file_tree_size_delta = 1;
     },
     {"Booting Kirvo Kernel...", "Using DTB from command line", "Exiting boot services...",
      "ERROR: Truncated device tree! foo!", "ERROR: Unable to construct new device tree.",
      "ERROR: Failed to update FDT and exit boot services"}},
    {"tree_pages",
     [](StubMainSteps& t, fake_firmware& fw) {
       t.add_firmware_tree();
       fw.fail("AllocatePages", 2, EFI_OUT_OF_RESOURCES);
     },
     {"Booting Kirvo Kernel...", FROM_TABLE, "Exiting boot services...",
      "ERROR: Unable to allocate memory for new device tree.",
      "ERROR: Failed to update FDT and exit boot services"}},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLevels,
    testing::Combine(testing::ValuesIn(LEVEL_CASES), testing::Values(7, 6, 4)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_at_" +
             std::to_string(std::get<1>(info.param));
    });

}  // namespace
