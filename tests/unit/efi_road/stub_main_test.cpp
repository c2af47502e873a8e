// The main sequence against the fake firmware, from the firmware's call to
// the hand-over. The boot wrapper's entry is replaced by the hand-over
// recorder, which records its arguments and jumps back into the test.
#include "efi_stub/stub_main.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi_stub/boot_exit.h"
#include "efi_stub/graphics.h"
#include "efi_stub/handover.h"
#include "efi_stub/initrd.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/tpm_log.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_protocols.h"
#include "tests/fake_firmware/fake_tcg_log.h"
#include "tests/fake_firmware/stub_test.h"
#include "tests/unit/efi_road/fake_cpu_registers.h"
#include "tests/unit/efi_road/handover_recorder.h"

namespace {

constexpr uint32_t SVC = 0x600001D3;
constexpr uint32_t HYP = 0x000001DA;
constexpr uint32_t LPAE = 0x10201105;
constexpr uint64_t RAM = 0x80000000;
constexpr uint64_t RAM_PAGES = 0x4000;  // 64 MiB

// A machine: 64 MiB of RAM, load options, a device tree in the
// configuration tables, an SVC-mode processor with the long-descriptor
// format.
struct machine {
  fake_firmware fw;
  std::vector<uint8_t> firmware_tree;
  std::vector<std::unique_ptr<fake_pci_device>> pci;
  std::unique_ptr<fake_graphics_output> gop;
  std::unique_ptr<fake_rng> rng;
  std::unique_ptr<fake_tcg2> tcg2;
  fake_tcg_log tpm_log;
  fake_final_events final_events{1};

  explicit machine(const std::u16string& options = u"console=ttyAMA0",
                   bool with_tree = true) {
    restore_stub_globals();
    fake_cpu::patch_translation_unit(
        "cpu_check.cpp", {"check_processor_support", "record_exit_cpu_state"});
    fake_cpu::regs = {SVC, 0x00C5187D, 0, LPAE};
    fw.add_memory(RAM, RAM_PAGES);
    fw.set_load_options(options);
    if (with_tree) {
      firmware_tree.resize(0x1000);
      EXPECT_EQ(fdt_create_empty_tree(firmware_tree.data(), 0x1000), 0);
      fw.add_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    }
  }
  ~machine() {
    EXPECT_TRUE(fw.unfired_plans().empty());
    restore_stub_globals();
  }

  void add_pci_devices() {
    pci.push_back(std::make_unique<fake_pci_device>(fw, 1, 0x0200, 0x0007));
    pci.push_back(std::make_unique<fake_pci_device>(fw, 0, 0x0604, 0x0007));
  }

  // A console frame buffer with three modes, a random source (refusing
  // the raw algorithm unless raw_rng) and a TPM with a two-bank log and
  // one final event; a key already waiting.
  void add_devices(bool raw_rng = true) {
    gop = std::make_unique<fake_graphics_output>(
        fw,
        std::vector<fake_graphics_mode>{{1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 0},
                                        {800, 600, PixelRedGreenBlueReserved8BitPerColor, {}, 0},
                                        {1280, 800, PixelBlueGreenRedReserved8BitPerColor, {}, 0}},
        0, 0x10000000, /*console_out=*/true);
    rng = std::make_unique<fake_rng>(fw);
    rng->raw_supported = raw_rng;
    tcg2 = std::make_unique<fake_tcg2>(fw);
    tpm_log = fake_tcg_log::tcg2({{TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}});
    tpm_log.add_event2(0, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 16);
    tpm_log.add_event2(7, EV_SEPARATOR, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 4);
    tcg2->logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_2] = {tpm_log.address(), tpm_log.last_address()};
    fake_tcg_log later = fake_tcg_log::tcg2(tpm_log.algorithms);
    later.add_event2(9, EV_POST_CODE, {TPM_ALG_SHA1, TPM_ALG_SHA256}, 8);
    final_events.append_events_of(later);
    fw.add_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, final_events.table());
    fw.queue_key({0, u' '});
  }

  // Tables the devices leave for the kernel.
  const screen_info_record* screen_info() const {
    return static_cast<const screen_info_record*>(fw.table(SCREEN_INFO_TABLE_GUID));
  }
  const random_seed_record* seed() const {
    return static_cast<const random_seed_record*>(fw.table(RANDOM_SEED_TABLE_GUID));
  }
  const tpm_event_log_record* tpm_table() const {
    return static_cast<const tpm_event_log_record*>(fw.table(TPM_EVENT_LOG_TABLE_GUID));
  }
  size_t device_tables() const {
    return (screen_info() != nullptr) + (seed() != nullptr) + (tpm_table() != nullptr);
  }

  // Runs the road: handover.made tells whether it reached the hand-over.
  efi_status run() {
    handover = {};
    if (setjmp(back_to_test) != 0) return EFI_SUCCESS;
    return stub_main(fw.image_handle(), fw.system_table());
  }

  std::string output() const { return fw.output_ascii(); }
  bool printed(const std::string& text) const {
    return output().find(text) != std::string::npos;
  }
  const cpu_state_record* cpu_table() const {
    return static_cast<const cpu_state_record*>(fw.table(CPU_STATE_TABLE_GUID));
  }
};

std::string line(const char* text) { return std::string("EFI stub: ") + text + "\r\n"; }

// What a machine's boot volume offers: a device tree of ours on the image's
// file system (with a marker property) and a second file after it, so that
// the block grows; an initrd served through Load File 2; Secure Boot
// variables that leave it off unless a test says otherwise.
std::vector<uint8_t> marked_tree(size_t size) {
  std::vector<uint8_t> tree(size);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), int(size)), 0);
  EXPECT_EQ(fdt_setprop_string(tree.data(), 0, "kirvo,marker", "boot volume"), 0);
  return tree;
}

std::vector<uint8_t> initrd_bytes() {
  std::vector<uint8_t> b(0x3000 + 123);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 31 + 7);
  return b;
}

struct boot_volume {
  fake_file_system fs;
  fake_load_file2 initrd;
  explicit boot_volume(machine& m) : fs(m.fw), initrd(m.fw, initrd_bytes()) {
    fs.files[u"boot\\board.dtb"] = marked_tree(5000);
    fs.files[u"extra.bin"] = std::vector<uint8_t>(4000, 0x5A);
    set_secure_boot(m, 0);
  }
  static void set_secure_boot(machine& m, uint8_t on) {
    m.fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {on});
    m.fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
  }
};

const std::u16string VOLUME_OPTIONS = u"console=ttyAMA0 dtb=/boot/board.dtb dtb=extra.bin";

bool has_marker(const void* tree) {
  return fdt_getprop(tree, 0, "kirvo,marker", nullptr) != nullptr;
}

// The initrd's bounds as /chosen records them, or 0 and 0.
std::pair<uint64_t, uint64_t> initrd_bounds(const void* tree) {
  int chosen = fdt_path_offset(tree, "/chosen");
  int length = 0;
  const void* start = fdt_getprop(tree, chosen, "kirvo,initrd-start", &length);
  const void* end = fdt_getprop(tree, chosen, "kirvo,initrd-end", nullptr);
  if (start == nullptr || end == nullptr || length != 8) return {0, 0};
  return {fdt64_ld(static_cast<const fdt64_t*>(start)), fdt64_ld(static_cast<const fdt64_t*>(end))};
}

// What a successful road leaves for the kernel.
void expect_kernel_handed_over(machine& m, bool with_reserve_table = true) {
  ASSERT_TRUE(handover.made);
  EXPECT_TRUE(m.fw.boot_services_exited());
  EXPECT_TRUE(m.fw.misuse().empty());
  EXPECT_EQ(handover.kernel, RAM + 0x8000);
  ASSERT_EQ(fdt_check_header(handover.tree), 0);
  EXPECT_EQ(handover.size, fdt_totalsize(handover.tree));
  EXPECT_LT(handover.size, 0x200000u);

  // Pages: the kept kernel region and the new tree's 2 MiB.
  auto pages = m.fw.page_blocks();
  bool reserve = false, tree = false;
  for (const fake_page_block& b : pages) {
    // Exactly the kept region, or more of it where the firmware failed to
    // take the rest back.
    reserve |= b.address <= RAM + 0x3000 && b.address + b.pages * 0x1000 >= RAM + 0x2003000;
    tree |= b.address == uintptr_t(handover.tree) && b.pages == 0x200;
  }
  EXPECT_TRUE(reserve);
  EXPECT_TRUE(tree);

  // The processor-state table, both pairs filled in.
  const cpu_state_record* cpu = m.cpu_table();
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->cpsr_before_exit, SVC);
  EXPECT_EQ(cpu->cpsr_after_exit, fake_cpu::regs.cpsr);

  // The empty memory-reservation header.
  if (!with_reserve_table) return;
  const auto* reserve_table = static_cast<const uint8_t*>(m.fw.table(MEMRESERVE_TABLE_GUID));
  ASSERT_NE(reserve_table, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(reserve_table, reserve_table + 16), std::vector<uint8_t>(16, 0));
  for (const fake_pool_block& b : m.fw.pool_blocks())
    if (b.address == reserve_table) {
      EXPECT_EQ(b.type, EfiLoaderData);
    }
}

// What a road that returned leaves of the firmware's own state: the TPL
// as found, no event open and no timer armed, the console's mode,
// attribute and cursor untouched (no call that changes them; the stub
// only prints). The graphics mode is not in it: a mode set on the road
// stays set, as nothing on a failure path sets it back. Open files the
// fake file system counts itself.
void expect_firmware_as_found(const machine& m) {
  EXPECT_EQ(m.fw.tpl(), TPL_APPLICATION);
  EXPECT_EQ(m.fw.open_events(), 0u);
  EXPECT_EQ(m.fw.armed_timers(), 0u);
  for (const std::string& call : m.fw.call_log())
    if (call.rfind("ConOut.", 0) == 0) {
      EXPECT_EQ(call, "ConOut.OutputString");
    }
}

TEST(StubMain, BootsToTheHandOver) {
  machine m;
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  EXPECT_EQ(m.fw.page_blocks().size(), 2u);
  // Command line, processor state, reservation header, and the two maps
  // (runtime and final).
  EXPECT_EQ(m.fw.pool_blocks().size(), 5u);
  EXPECT_EQ(m.output(), line("Entering in SVC mode with MMU enabled") +
                            line("Booting Kirvo Kernel...") +
                            line("Using DTB from configuration table") +
                            line("Exiting boot services..."));
  EXPECT_EQ(runtime_virtual_base, 0x20000000u);
  EXPECT_EQ(m.fw.virtual_map_calls().size(), 1u);
  // The command line reached the tree.
  int chosen = fdt_path_offset(handover.tree, "/chosen");
  ASSERT_GE(chosen, 0);
  const char* bootargs = static_cast<const char*>(fdt_getprop(handover.tree, chosen, "bootargs", nullptr));
  ASSERT_NE(bootargs, nullptr);
  EXPECT_STREQ(bootargs, "console=ttyAMA0");
}

TEST(StubMain, HypModeTableHoldsHypControlWordsBothTimes) {
  machine m;
  fake_cpu::regs = {HYP, 0x00C5187D, 0x30C50838, LPAE};
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);
  const cpu_state_record* cpu = m.cpu_table();
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->sctlr_before_exit, 0x30C50838u);
  EXPECT_EQ(cpu->sctlr_after_exit, 0x30C50838u);
  EXPECT_TRUE(m.printed(line("Entering in HYP mode with MMU disabled")));
}

TEST(StubMain, WithoutAFirmwareTreeAnEmptyOneIsGenerated) {
  machine m(u"quiet", /*with_tree=*/false);
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  // "quiet" comes after the mode line, which the default level shows.
  EXPECT_EQ(m.output(), line("Entering in SVC mode with MMU enabled"));
}

TEST(StubMain, BadSignatureReturnsBeforeAnything) {
  machine m;
  m.fw.system_table()->Hdr.Signature ^= 1;
  EXPECT_EQ(m.run(), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(handover.made);
  EXPECT_EQ(firmware_system_table, m.fw.system_table());
  EXPECT_TRUE(m.fw.call_log().empty());
  EXPECT_EQ(m.output(), "");
}

TEST(StubMain, RefusedProcessorStopsBeforeTheLoadedImage) {
  machine m;
  fake_cpu::regs.id_mmfr0 = 0x10101104;
  EXPECT_EQ(m.run(), EFI_UNSUPPORTED);
  EXPECT_EQ(m.fw.calls("HandleProtocol"), 0u);
  EXPECT_FALSE(m.printed("Booting"));
  EXPECT_EQ(m.fw.table(CPU_STATE_TABLE_GUID), nullptr);
  EXPECT_TRUE(m.fw.pool_blocks().empty());
}

// The failure table: the step's message, the status, and what is still
// held afterwards (the processor-state table stays installed, and from the
// tree step on the reservation header too).
struct failure_case {
  const char* what;
  const char* service;
  unsigned nth;
  const char* message;
  efi_status status;  // 0: the fault's own status comes back
  size_t pool_left, pages_left;
};

constexpr efi_status FAULT = EFI_DEVICE_ERROR;

const failure_case FAILURES[] = {
    {"loaded image", "HandleProtocol", 1, "ERROR: Failed to get loaded image protocol", 0, 1, 0},
    // Pool: 1 processor state, 2 command line, 3 the option parser's copy.
    {"command line", "AllocatePool", 2, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL",
     EFI_OUT_OF_RESOURCES, 1, 0},
    {"options", "AllocatePool", 3, "ERROR: Failed to parse options", 0, 1, 0},
    {"kernel placement", "AllocatePages", 1, "ERROR: Failed to relocate kernel", EFI_NOT_FOUND, 1, 0},
    // Pages: 1 kernel region, 2 the new tree; before any exit attempt the
    // road gives everything of its own back.
    {"tree pages", "AllocatePages", 2, "ERROR: Failed to update FDT and exit boot services",
     EFI_LOAD_ERROR, 2, 0},
};

TEST(StubMain, FailureTable) {
  for (const failure_case& c : FAILURES) {
    SCOPED_TRACE(c.what);
    machine m;
    m.fw.fail(c.service, c.nth, FAULT);
    efi_status status = m.run();
    EXPECT_FALSE(handover.made);
    EXPECT_EQ(status, c.status ? c.status : FAULT);
    EXPECT_TRUE(m.printed(line(c.message)));
    EXPECT_NE(m.cpu_table(), nullptr);
    EXPECT_TRUE(m.fw.misuse().empty());
    EXPECT_EQ(m.fw.pool_blocks().size(), c.pool_left);
    EXPECT_EQ(m.fw.page_blocks().size(), c.pages_left);
  }
}

// Once ExitBootServices has been called the firmware may be partly shut
// down: both messages are printed and no boot service is called, so what
// the road holds stays allocated. Refused outright, or stale twice.
TEST(StubMain, AFailedExitIsReportedAndKeepsWhatTheRoadHolds) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale twice" : "refused");
    machine m;
    if (stale)
      m.fw.fail_from("ExitBootServices", 1, EFI_INVALID_PARAMETER);
    else
      m.fw.fail("ExitBootServices", 1, FAULT);
    EXPECT_EQ(m.run(), EFI_LOAD_ERROR);
    EXPECT_FALSE(handover.made);
    const std::string tail = line("ERROR: Exit boot services failed.") +
                             line("ERROR: Failed to update FDT and exit boot services");
    ASSERT_GE(m.output().size(), tail.size());
    EXPECT_EQ(m.output().substr(m.output().size() - tail.size()), tail);
    for (const std::string& call : m.fw.calls_after_failed_exit())
      EXPECT_TRUE(call == "GetMemoryMap" || call == "ExitBootServices" ||
                  call == "ConOut.OutputString")
          << call;
    EXPECT_TRUE(m.fw.misuse().empty());
    // Kept: the kernel region and the new tree; in pool the command line
    // and both maps beside the processor state and the reservation header.
    EXPECT_EQ(m.fw.page_blocks().size(), 2u);
    EXPECT_EQ(m.fw.pool_blocks().size(), 5u);
  }
}

// Which call of `service` allocates or installs the reservation header in
// a boot: the second table installed (after the processor state), and the
// pool allocation just before it.
unsigned reserve_call(const std::string& service) {
  machine m;
  EXPECT_EQ(m.run(), EFI_SUCCESS);
  unsigned pools = 0, installs = 0, last_pool = 0;
  for (const std::string& call : m.fw.call_log()) {
    if (call == "AllocatePool") last_pool = ++pools;
    if (call == "InstallConfigurationTable" && ++installs == 2)
      return service == "AllocatePool" ? last_pool : installs;
  }
  ADD_FAILURE() << "no second table installed";
  return 0;
}

TEST(StubMain, MemoryReservationFailuresLetTheRoadGoOn) {
  struct reserve_case {
    const char* service;
    const char* message;
    size_t pool_blocks;  // left for the kernel
  };
  for (const reserve_case& c :
       {reserve_case{"AllocatePool", "ERROR: Failed to allocate memreserve entry!", 4},
        reserve_case{"InstallConfigurationTable", "ERROR: Failed to install memreserve config table!", 5}}) {
    SCOPED_TRACE(c.service);
    unsigned nth = reserve_call(c.service);
    machine m;
    m.fw.fail(c.service, nth, FAULT);
    ASSERT_EQ(m.run(), EFI_SUCCESS);
    expect_kernel_handed_over(m, false);
    EXPECT_TRUE(m.printed(line(c.message)));
    EXPECT_EQ(m.fw.table(MEMRESERVE_TABLE_GUID), nullptr);
    EXPECT_EQ(m.fw.pool_blocks().size(), c.pool_blocks);
  }
}

TEST(StubMain, InitrdCeilings) {
  struct ceiling_case {
    uint32_t image_addr, ceiling;
  };
  for (const ceiling_case& c : {ceiling_case{0x80008000, 0xA0000000},
                                {0x80208000, 0xA0000000},
                                {0x80608000, 0xA0400000},
                                {0x40008000, 0x60000000},
                                {0xDFC08000, 0xFFC00000},
                                // The sum would wrap round below the kernel.
                                {0xE0008000, 0xFFFFFFFF},
                                {0xFFE08000, 0xFFFFFFFF}}) {
    EXPECT_EQ(initrd_ceiling(c.image_addr), c.ceiling) << std::hex << c.image_addr;
  }
}

TEST(StubMain, RandomisedRuntimeBase) {
  struct base_case {
    uint32_t random;
    uint64_t base;
  };
  for (const base_case& c : {base_case{0, 0x20000000}, {0x80000000, 0x5F800000},
                             {0x12345678, 0x2907F6E5}, {0xFFFFFFFF, 0x9EFFFFFF}}) {
    EXPECT_EQ(randomised_runtime_base(c.random), c.base) << std::hex << c.random;
  }
}

TEST(StubMain, RandomisationWithoutARandomSourceKeepsTheBase) {
  machine m;
  opt_nokaslr = 0;  // a build whose default is 0
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  ASSERT_TRUE(handover.made);
  EXPECT_EQ(runtime_virtual_base, 0x20000000u);
}

struct properties_case {
  const char* what;
  bool properties;
  uint32_t memory_protection;
  bool rt_properties;
  uint32_t rt_supported;
  uint8_t flat, novamap;
  size_t virtual_map_calls;
};

const properties_case PROPERTIES[] = {
    {"no tables", false, 0, false, 0, 0, 0, 1},
    {"protection bit 0 set", true, 1, false, 0, 1, 0, 1},
    {"protection without bit 0", true, 0xFFFFFFFE, false, 0, 0, 0, 1},
    {"runtime services lack SetVirtualAddressMap", false, 0, true, 0x3F7F, 0, 1, 0},
    {"SetVirtualAddressMap only above the mask", false, 0, true, 0xFFFFC07F, 0, 1, 0},
    {"SetVirtualAddressMap supported", false, 0, true, 0x80, 0, 0, 1},
};

TEST(StubMain, PropertiesTables) {
  for (const properties_case& c : PROPERTIES) {
    SCOPED_TRACE(c.what);
    machine m;
    opt_nokaslr = 0;
    alignas(8) uint8_t properties[16] = {};
    alignas(8) uint8_t rt_properties[8] = {};
    std::memcpy(properties + 8, &c.memory_protection, 4);
    std::memcpy(rt_properties + 4, &c.rt_supported, 4);
    if (c.properties) m.fw.add_table(EFI_PROPERTIES_TABLE_GUID, properties);
    if (c.rt_properties) m.fw.add_table(EFI_RT_PROPERTIES_TABLE_GUID, rt_properties);
    ASSERT_EQ(m.run(), EFI_SUCCESS);
    ASSERT_TRUE(handover.made);
    EXPECT_EQ(flat_runtime_mapping, c.flat);
    EXPECT_EQ(opt_novamap, c.novamap);
    EXPECT_EQ(m.fw.virtual_map_calls().size(), c.virtual_map_calls);
  }
}

TEST(StubMain, PciShutdownWhenAsked) {
  machine m(u"efi=disable_early_pci_dma");
  m.add_pci_devices();
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  EXPECT_EQ(m.fw.disconnected().size(), 1u);
  EXPECT_EQ(m.pci[1]->command(), 0x0003);
}

// ----- what the kernel gets from the boot volume

TEST(StubMainVolume, FileTreeAndInitrd) {
  machine m(VOLUME_OPTIONS);
  boot_volume v(m);
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  EXPECT_EQ(m.output(), line("Entering in SVC mode with MMU enabled") +
                            line("Booting Kirvo Kernel...") +
                            line("Using DTB from command line") +
                            line("Loaded initrd from KIRVO_EFI_INITRD_MEDIA_GUID device path") +
                            line("Exiting boot services..."));
  EXPECT_TRUE(has_marker(handover.tree));
  EXPECT_EQ(v.fs.opened, (std::vector<std::u16string>{u"boot\\board.dtb", u"extra.bin"}));
  // The initrd's copy, below the ceiling of a kernel in the first 4 MiB.
  auto [start, end] = initrd_bounds(handover.tree);
  const std::vector<uint8_t> disk = initrd_bytes();
  ASSERT_EQ(end - start, disk.size());
  EXPECT_LE(end, RAM + 0x20000000);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(uintptr_t(start)), disk.data(), disk.size()), 0);
  // Reserve, new tree, file tree and initrd stay for the kernel.
  EXPECT_EQ(m.fw.page_blocks().size(), 4u);
}

TEST(StubMainVolume, NoInitrdAsksNoProvider) {
  machine m(u"noinitrd " + VOLUME_OPTIONS);
  boot_volume v(m);
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  EXPECT_TRUE(v.initrd.calls.empty());
  EXPECT_EQ(m.fw.calls("LocateDevicePath"), 0u);
  EXPECT_EQ(initrd_bounds(handover.tree), std::make_pair(uint64_t(0), uint64_t(0)));
}

// Secure Boot in force or unknown: "dtb=" is refused, no file is opened
// and the firmware's tree is used. Without "dtb=" nothing is said.
TEST(StubMainVolume, SecureBootRefusesFiles) {
  struct refusal_case {
    std::vector<uint8_t> secure_boot;
    std::u16string options;
    std::string lines;
  };
  const std::string refused = line("ERROR: Ignoring DTB from command line.");
  for (const refusal_case& c :
       {refusal_case{{1}, VOLUME_OPTIONS, line("UEFI Secure Boot is enabled.") + refused},
        refusal_case{{1, 0}, VOLUME_OPTIONS,
                     line("ERROR: Could not determine UEFI Secure Boot status.") + refused},
        refusal_case{{1}, u"console=ttyAMA0", line("UEFI Secure Boot is enabled.")}}) {
    SCOPED_TRACE(c.secure_boot.size());
    machine m(c.options);
    boot_volume v(m);
    m.fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, c.secure_boot);
    ASSERT_EQ(m.run(), EFI_SUCCESS);
    expect_kernel_handed_over(m);
    EXPECT_TRUE(m.printed(line("Booting Kirvo Kernel...") + c.lines +
                          line("Using DTB from configuration table")));
    EXPECT_EQ(m.fw.calls("Fs.OpenVolume"), 0u);
    EXPECT_FALSE(has_marker(handover.tree));
  }
}

// A "dtb=" file that cannot be read stops the road: the firmware gets the
// loader's status back, and nothing of the road's is left.
TEST(StubMainVolume, MissingFileStopsTheRoad) {
  machine m(u"dtb=\\boot\\missing.dtb");
  boot_volume v(m);
  EXPECT_EQ(m.run(), EFI_NOT_FOUND);
  EXPECT_FALSE(handover.made);
  EXPECT_TRUE(m.printed(line("ERROR: Failed to open file: boot\\missing.dtb") +
                        line("ERROR: Failed to load device tree!")));
  EXPECT_FALSE(m.printed("initrd"));
  EXPECT_TRUE(m.fw.page_blocks().empty());
  EXPECT_EQ(m.fw.pool_blocks().size(), 1u);  // the processor-state table
}

// The tree step failing before any ExitBootServices call (its pages, the
// last AllocatePages of a boot, refused) gives back the file tree and the
// initrd, once each; a refused exit keeps them, since the firmware may be
// partly shut down.
TEST(StubMainVolume, TreeStepFailureFreesFileTreeAndInitrdOnlyBeforeTheExit) {
  unsigned tree_pages_call = 0;
  {
    machine m(VOLUME_OPTIONS);
    boot_volume v(m);
    ASSERT_EQ(m.run(), EFI_SUCCESS);
    tree_pages_call = m.fw.calls("AllocatePages");
  }
  for (const char* service : {"AllocatePages", "ExitBootServices"}) {
    SCOPED_TRACE(service);
    const bool exit_called = std::string(service) == "ExitBootServices";
    machine m(VOLUME_OPTIONS);
    boot_volume v(m);
    m.fw.fail(service, exit_called ? 1 : tree_pages_call, FAULT);
    EXPECT_EQ(m.run(), EFI_LOAD_ERROR);
    EXPECT_TRUE(m.printed(line("ERROR: Failed to update FDT and exit boot services")));
    // The file tree's block (3 pages, after its first block of 2 was
    // outgrown) and the initrd's 4 pages, by their addresses.
    for (uint64_t pages : {3u, 4u}) {
      SCOPED_TRACE(pages);
      std::vector<uint64_t> taken;
      for (const fake_page_call& c : m.fw.page_calls())
        if (c.service == "AllocatePages" && c.pages == pages) taken.push_back(c.address_out);
      ASSERT_EQ(taken.size(), 1u);
      unsigned freed = 0;
      for (const fake_page_call& c : m.fw.page_calls())
        freed += c.service == "FreePages" && c.address_in == taken[0] && c.pages == pages;
      EXPECT_EQ(freed, exit_called ? 0u : 1u);
      const auto blocks = m.fw.page_blocks();
      EXPECT_EQ(std::count_if(blocks.begin(), blocks.end(),
                              [&](const fake_page_block& b) { return b.address == taken[0]; }),
                exit_called ? 1 : 0);
    }
    EXPECT_TRUE(m.fw.misuse().empty());
  }
}

// ----- the machine's devices

TEST(StubMain, DevicesReachTheKernel) {
  machine m(u"video=efifb:mode=2 console=ttyAMA0");
  m.add_devices();
  opt_nokaslr = 0;  // a build whose default is 0
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);

  // The frame buffer in the mode asked for, described in runtime data.
  EXPECT_EQ(m.gop->set_mode_calls, std::vector<uint32_t>{2});
  const screen_info_record* screen = m.screen_info();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->display_kind, DISPLAY_KIND_FIRMWARE_FB);
  EXPECT_EQ(screen->fb_width, 1280);
  EXPECT_EQ(screen->fb_height, 800);
  EXPECT_EQ(screen->fb_base_low, 0x10000000u);
  EXPECT_EQ(screen->fb_stride, 1280 * 4);

  // The seed: the first 32 bytes of the source; the runtime base from the
  // next four.
  const random_seed_record* seed = m.seed();
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->size, RANDOM_SEED_SIZE);
  EXPECT_EQ(seed->bytes[0], 1);
  EXPECT_EQ(seed->bytes[31], 32);
  EXPECT_EQ(runtime_virtual_base, randomised_runtime_base(0x24232221));

  // The TPM log whole, and the one final event's bytes.
  const tpm_event_log_record* tpm = m.tpm_table();
  ASSERT_NE(tpm, nullptr);
  EXPECT_EQ(tpm->version, 2);
  EXPECT_EQ(tpm->size, m.tpm_log.size());
  EXPECT_EQ(std::memcmp(tpm->log, m.tpm_log.bytes.data(), m.tpm_log.size()), 0);
  EXPECT_EQ(tpm->final_events_preboot_size, 12u + 22 + 34 + 4 + 8);

  size_t seed_and_screen = 0;
  for (const fake_pool_block& b : m.fw.pool_blocks()) {
    if (b.address == screen) seed_and_screen += b.type == EfiRuntimeServicesData;
    if (b.address == seed) seed_and_screen += b.type == EfiACPIReclaimMemory;
  }
  EXPECT_EQ(seed_and_screen, 2u);
  EXPECT_EQ(m.fw.pool_blocks().size(), 5u + 3);
  EXPECT_EQ(m.output(), line("Entering in SVC mode with MMU enabled") +
                            line("Booting Kirvo Kernel...") +
                            line("Using DTB from configuration table") +
                            line("Exiting boot services..."));
}

TEST(StubMain, ModeListWaitsForTheKeyAndGoesOn) {
  machine m(u"video=efifb:list");
  m.add_devices();
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  EXPECT_TRUE(m.printed("Available graphics modes are 0-2\r\n"));
  EXPECT_LT(m.output().find("Booting Kirvo Kernel..."), m.output().find("Available graphics"));
  EXPECT_TRUE(m.printed("Mode   0 * : Resolution 1024x768-bgr\r\n"));
  EXPECT_TRUE(m.printed("Press any key to continue (or wait 10 seconds)\r\n"));
  EXPECT_EQ(m.fw.now_us(), 0u);  // the waiting key ended it at once
  EXPECT_EQ(m.fw.calls("ConIn.ReadKeyStroke"), 1u);
  EXPECT_NE(m.screen_info(), nullptr);
}

// A failure after the devices' step: the screen information is removed
// and freed, the seed and TPM tables stay installed. After a failed
// ExitBootServices call the screen information stays too: removing it
// would take boot services.
TEST(StubMain, FailuresAfterTheDevices) {
  struct after_case {
    const char* service;
    bool seed_and_tpm;  // reached before the failure
    bool exit_called;
  };
  for (const after_case& c :
       {after_case{"AllocatePages", false, false}, {"ExitBootServices", true, true}}) {
    SCOPED_TRACE(c.service);
    machine m;
    m.add_devices();
    m.fw.fail(c.service, 1, FAULT);
    EXPECT_NE(m.run(), EFI_SUCCESS);
    EXPECT_FALSE(handover.made);
    EXPECT_EQ(m.screen_info() != nullptr, c.exit_called);
    EXPECT_EQ(m.seed() != nullptr, c.seed_and_tpm);
    EXPECT_EQ(m.tpm_table() != nullptr, c.seed_and_tpm);
    size_t runtime_blocks = 0;
    for (const fake_pool_block& b : m.fw.pool_blocks())
      runtime_blocks += b.type == EfiRuntimeServicesData;
    EXPECT_EQ(runtime_blocks, c.exit_called ? 1u : 0u);
  }
}

// A Blt-only display gives no table, and the road goes on.
TEST(StubMain, BltOnlyDisplayGivesNoTable) {
  machine m;
  fake_graphics_output gop(m.fw, {{1024, 768, PixelBltOnly, {}, 0}}, 0, 0);
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  EXPECT_EQ(m.fw.table(SCREEN_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(m.fw.calls("InstallConfigurationTable"), 4u);  // installed, then removed
  for (const fake_pool_block& b : m.fw.pool_blocks()) EXPECT_NE(b.type, EfiRuntimeServicesData);
}

// The set-up fails (a Blt-only display) and the firmware will not remove
// the table: the kernel finds it with its record still allocated, all
// zero, and no table points into freed pool.
TEST(StubMain, ScreenTableNotRemovedKeepsItsRecord) {
  machine m;
  fake_graphics_output gop(m.fw, {{1024, 768, PixelBltOnly, {}, 0}}, 0, 0);
  // Processor state, screen information, then its removal.
  m.fw.fail("InstallConfigurationTable", 3, FAULT);
  ASSERT_EQ(m.run(), EFI_SUCCESS);
  expect_kernel_handed_over(m);
  const screen_info_record* screen = m.screen_info();
  ASSERT_NE(screen, nullptr);
  ASSERT_TRUE(m.fw.is_pool_block(screen));
  const auto* bytes = reinterpret_cast<const uint8_t*>(screen);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof *screen),
            std::vector<uint8_t>(sizeof *screen, 0));
  EXPECT_TRUE(m.fw.dangling_tables().empty());
}

// Roads that fail and return to the firmware, as the missing "dtb=" file
// under edk2 does, with the devices and a mode switch: the firmware's
// state as found (TPL, events, timers, console), the tables the road keeps
// installed for the kernel, and the graphics output left in the mode the
// road set, since no failure path sets it back.
TEST(StubMain, FailedRoadsLeaveTheFirmwareAsFound) {
  struct road {
    const char* what;
    const char* options;
    const char* service;
    unsigned nth;
    bool mode_set;
  };
  const road ROADS[] = {
      {"missing dtb= file", "video=efifb:auto dtb=\\boot\\missing.dtb", nullptr, 0, true},
      {"mode list, then a missing file", "video=efifb:list dtb=missing.dtb", nullptr, 0, false},
      {"options", "video=efifb:auto", "AllocatePool", 3, false},
      {"kernel placement", "video=efifb:auto", "AllocatePages", 1, true},
      {"tree pages", "video=efifb:auto", "AllocatePages", 2, true},
  };
  for (const road& r : ROADS) {
    SCOPED_TRACE(r.what);
    std::u16string options(r.options, r.options + std::strlen(r.options));
    machine m(options);
    // The files' rows on a boot volume; the others, as in the failure
    // table, without one.
    std::optional<boot_volume> v;
    if (r.service == nullptr) v.emplace(m);
    m.add_devices();
    if (r.service != nullptr) m.fw.fail(r.service, r.nth, FAULT);
    EXPECT_NE(m.run(), EFI_SUCCESS);
    EXPECT_FALSE(handover.made);
    m.fw.check_end_state();
    EXPECT_TRUE(m.fw.misuse().empty());
    expect_firmware_as_found(m);
    EXPECT_EQ(m.fw.calls("RaiseTPL"), 0u);
    EXPECT_EQ(m.fw.calls("CreateEvent"), m.fw.calls("CloseEvent"));
    if (v) {
      EXPECT_EQ(v->fs.open_handles, 0);
    }
    EXPECT_EQ(m.screen_info(), nullptr);
    EXPECT_NE(m.cpu_table(), nullptr);
    EXPECT_EQ(m.gop->mode.Mode, r.mode_set ? 2u : 0u);
  }
}

// ----- the fault sweep

// Where a call of one boot belongs on the boot volume's steps: the Secure
// Boot query, the "dtb=" files, the initrd, or elsewhere.
enum volume_step { ELSEWHERE, SECURE_BOOT_QUERY, TREE_FILES, INITRD };

// Fails every firmware call of a full boot in turn, each in a boot of its
// own, and checks the end: either the hand-over with what the kernel is
// to keep, or a failure status after the step's message with nothing of
// the road's left behind but the configuration tables installed so far.
// The boot reads two "dtb=" files and an initrd, and a failure there ends
// where those steps say: the files stop the road, the initrd and the
// Secure Boot query let it go on.
// With the machine's devices (and the runtime base drawn from the random
// source), the tables they install for the kernel may stay too, but never
// the screen information after a failure.
void fault_sweep(const std::u16string& video, bool devices, bool raw_rng = true) {
  const std::u16string options = u"efi=disable_early_pci_dma " + video + VOLUME_OPTIONS;
  std::map<std::string, unsigned> counts;
  std::map<std::pair<std::string, unsigned>, volume_step> steps;
  {
    machine m(options);
    m.add_pci_devices();
    boot_volume v(m);
    if (devices) m.add_devices(raw_rng), opt_nokaslr = 0;
    ASSERT_EQ(m.run(), EFI_SUCCESS);
    ASSERT_TRUE(handover.made);
    ASSERT_TRUE(has_marker(handover.tree));
    ASSERT_NE(initrd_bounds(handover.tree).first, 0u);
    const std::vector<std::string>& log = m.fw.call_log();
    auto first = [&](const std::string& name) {
      return size_t(std::find(log.begin(), log.end(), name) - log.begin());
    };
    auto last = [&](const std::string& name) {
      return size_t(log.rend() - std::find(log.rbegin(), log.rend(), name)) - 1;
    };
    const size_t files_from = last("GetVariable") + 1, initrd_from = first("LocateDevicePath");
    const size_t initrd_to = last("LoadFile2.LoadFile");
    for (size_t i = 0; i < log.size(); ++i) {
      unsigned nth = ++counts[log[i]];
      volume_step step = ELSEWHERE;
      if (i >= first("GetVariable") && i < files_from) step = SECURE_BOOT_QUERY;
      if (i >= files_from && i < initrd_from && i <= last("File.Close")) step = TREE_FILES;
      if (i >= initrd_from && i <= initrd_to) step = INITRD;
      steps[{log[i], nth}] = step;
    }
  }

  unsigned sites = 0, leaks = 0, misuse = 0, handed_over = 0, returned = 0, volume_sites = 0;
  unsigned after_failed_exit = 0, kept_after_failed_exit = 0;
  std::set<std::string> calls_after_failed_exit;
  // Every call fails once with a device error; the exit also with the
  // stale-map-key answer, which the road retries, and with that answer to
  // the retry too.
  struct plan {
    std::string service;
    unsigned nth;
    efi_status status;
    bool from = false;
  };
  std::vector<plan> plans;
  for (const auto& [service, count] : counts) {
    for (unsigned n = 1; n <= count; ++n) {
      plans.push_back({service, n, FAULT});
      if (service == "ExitBootServices") {
        plans.push_back({service, n, EFI_INVALID_PARAMETER});
        plans.push_back({service, n, EFI_INVALID_PARAMETER, true});
      }
    }
  }
  for (const plan& p : plans) {
    const std::string& service = p.service;
    {
      SCOPED_TRACE(service + " #" + std::to_string(p.nth) + (p.from ? " on" : "") +
                   " fails with " + std::to_string(p.status & 0xFF));
      machine m(options);
      m.add_pci_devices();
      boot_volume v(m);
      if (devices) m.add_devices(raw_rng), opt_nokaslr = 0;
      if (p.from)
        m.fw.fail_from(service, p.nth, p.status);
      else
        m.fw.fail(service, p.nth, p.status);
      efi_status status = m.run();
      ++sites;
      m.fw.check_end_state();
      if (!m.fw.misuse().empty()) ++misuse;

      // Closing a file or freeing an outgrown block cannot fail the files.
      const volume_step step = steps[{service, p.nth}];
      const bool loads_files = step == TREE_FILES && service != "File.Close" && service != "FreePages";
      if (step != ELSEWHERE) ++volume_sites;
      if (loads_files) {
        EXPECT_FALSE(handover.made);
        EXPECT_EQ(status, p.status);
        EXPECT_TRUE(m.printed(line("ERROR: Failed to load device tree!"))) << m.output();
      } else if (step != ELSEWHERE) {
        ASSERT_TRUE(handover.made) << m.output();
        // An unreadable "SecureBoot" refuses the files; an unreadable
        // "SetupMode" counts as not in setup mode.
        bool refused = step == SECURE_BOOT_QUERY && p.nth == 1;
        EXPECT_EQ(m.printed(line("ERROR: Ignoring DTB from command line.")), refused);
        EXPECT_EQ(has_marker(handover.tree), !refused);
        EXPECT_EQ(m.printed(line("ERROR: Failed to load initrd!")), step == INITRD);
        EXPECT_EQ(initrd_bounds(handover.tree).first == 0, step == INITRD);
      }

      bool memreserve_block = m.fw.table(MEMRESERVE_TABLE_GUID) != nullptr ||
                              m.printed("Failed to install memreserve config table!");
      // The firmware's own failure to free leaves that block.
      size_t failed_pool_free = service == "FreePool";
      size_t failed_page_free = service == "FreePages";
      if (handover.made) {
        ++handed_over;
        expect_kernel_handed_over(m, !m.printed("memreserve"));
        size_t expected = 4 + memreserve_block + failed_pool_free + m.device_tables();
        // Reserve and new tree; the file tree and the initrd when loaded.
        size_t pages_expected = 2 + has_marker(handover.tree) +
                                (initrd_bounds(handover.tree).first != 0) + failed_page_free;
        if (m.fw.pool_blocks().size() > expected ||
            m.fw.page_blocks().size() > pages_expected) {
          ++leaks;
          ADD_FAILURE() << "left " << m.fw.pool_blocks().size() << " pool blocks, "
                        << m.fw.page_blocks().size() << " page blocks";
        }
        continue;
      }
      ++returned;
      EXPECT_NE(status, EFI_SUCCESS);
      if (service.rfind("ConOut.", 0) != 0) {
        EXPECT_TRUE(m.printed("ERROR: ")) << m.output();
      }
      EXPECT_FALSE(m.fw.boot_services_exited());
      // Allowed to stay: the processor-state table and the reservation
      // header, both installed for the kernel, and the devices' tables.
      size_t pool_allowed = (m.cpu_table() != nullptr) + memreserve_block + failed_pool_free +
                            m.device_tables();
      size_t pages_allowed = failed_page_free;
      if (m.fw.calls("ExitBootServices") > 0) {
        ++after_failed_exit;
        // The firmware may be half shut down: both messages, then no boot
        // service, so the command line, both maps, the kernel region, the
        // file tree, the initrd and the new tree are kept, not leaked.
        const std::string tail = line("ERROR: Exit boot services failed.") +
                                 line("ERROR: Failed to update FDT and exit boot services");
        EXPECT_TRUE(m.output().size() >= tail.size() &&
                    m.output().substr(m.output().size() - tail.size()) == tail)
            << m.output();
        for (const std::string& call : m.fw.calls_after_failed_exit()) {
          calls_after_failed_exit.insert(call);
          EXPECT_TRUE(call == "GetMemoryMap" || call == "ExitBootServices" ||
                      call.rfind("ConOut.", 0) == 0)
              << call << " after a failed ExitBootServices";
        }
        EXPECT_EQ(m.fw.pool_blocks().size(), pool_allowed + 3);
        EXPECT_EQ(m.fw.page_blocks().size(), pages_allowed + 4);
        kept_after_failed_exit += m.fw.pool_blocks().size() + m.fw.page_blocks().size() -
                                  pool_allowed - pages_allowed;
        continue;
      }
      EXPECT_EQ(m.screen_info(), nullptr);
      expect_firmware_as_found(m);
      if (m.fw.pool_blocks().size() > pool_allowed || m.fw.page_blocks().size() > pages_allowed) {
        ++leaks;
        ADD_FAILURE() << "left " << m.fw.pool_blocks().size() << " pool blocks (allowed "
                      << pool_allowed << "), " << m.fw.page_blocks().size()
                      << " page blocks (allowed " << pages_allowed << ")\n"
                      << m.output();
      }
    }
  }
  std::printf("fault sweep: %u sites failed (%zu services), %u leaks found, %u misuses; "
              "%u boots went on to the hand-over, %u returned a failure "
              "(%u of them after a failed ExitBootServices, keeping %u blocks); "
              "%u sites on the boot volume's steps\n",
              sites, counts.size(), leaks, misuse, handed_over, returned, after_failed_exit,
              kept_after_failed_exit, volume_sites);
  std::string names;
  for (const auto& [service, count] : counts) names += " " + service + " x" + std::to_string(count);
  std::printf("fault sweep: calls of one boot:%s\n", names.c_str());
  std::string after;
  for (const std::string& call : calls_after_failed_exit) after += " " + call;
  std::printf("fault sweep: called after a failed ExitBootServices:%s\n",
              after.empty() ? " nothing" : after.c_str());
  EXPECT_EQ(leaks, 0u);
  EXPECT_EQ(misuse, 0u);
}

TEST(StubMainFaultSweep, EveryCallFailedInTurn) { fault_sweep(u"", false); }

// Every call site of the graphics (a mode switch, then the mode list with
// its key wait), the seed (its raw request, then the default one after a
// refusal), rng_fill and the TPM log.
TEST(StubMainFaultSweep, WithDevicesAndAModeSwitch) { fault_sweep(u"video=efifb:auto ", true); }

TEST(StubMainFaultSweep, WithDevicesAndTheModeList) { fault_sweep(u"video=efifb:list ", true, false); }

// Cleanup that fails after something else failed: a first fault at every
// call of a boot, then a second on each later table removal or free of
// that boot (InstallConfigurationTable with a null table, FreePool,
// FreePages). A refused free leaves its block, a refused removal its table
// and the block it points at; nothing else stays, no table points into
// freed memory, and a road that returns leaves the firmware as it found it.
void pair_sweep(const std::u16string& video, bool devices) {
  const std::u16string options = u"efi=disable_early_pci_dma " + video + VOLUME_OPTIONS;
  struct fault_at {
    std::string service;
    unsigned nth;
  };
  // Runs a boot with the faults; returns its status.
  auto boot = [&](const std::vector<fault_at>& faults, auto&& check) {
    machine m(options);
    m.add_pci_devices();
    boot_volume v(m);
    if (devices) m.add_devices(), opt_nokaslr = 0;
    for (const fault_at& f : faults) m.fw.fail(f.service, f.nth, FAULT);
    efi_status status = m.run();
    m.fw.check_end_state();
    check(m, status);
  };

  std::vector<fault_at> firsts;
  boot({}, [&](machine& m, efi_status) {
    std::map<std::string, unsigned> seen;
    for (const std::string& call : m.fw.call_log()) firsts.push_back({call, ++seen[call]});
  });

  unsigned pairs = 0, misuse = 0, leaks = 0, handed_over = 0, returned = 0;
  unsigned kept_tables = 0, refused_removals = 0, refused_frees = 0;
  for (const fault_at& first : firsts) {
    // The removals and frees that come after the first fault in its boot.
    std::vector<fault_at> seconds;
    boot({first}, [&](machine& m, efi_status) {
      std::map<std::string, unsigned> seen;
      unsigned tables = 0;
      bool after = false;
      for (const std::string& call : m.fw.call_log()) {
        unsigned nth = ++seen[call];
        bool removal = call == "InstallConfigurationTable" &&
                       m.fw.table_calls()[tables++].VendorTable == nullptr;
        if (after && (removal || call == "FreePool" || call == "FreePages"))
          seconds.push_back({call, nth});
        after |= call == first.service && nth == first.nth;
      }
    });
    for (const fault_at& second : seconds) {
      SCOPED_TRACE(first.service + " #" + std::to_string(first.nth) + ", then " +
                   second.service + " #" + std::to_string(second.nth));
      ++pairs;
      boot({first, second}, [&](machine& m, efi_status status) {
        if (!m.fw.misuse().empty()) ++misuse;
        EXPECT_FALSE(m.fw.hung());
        size_t pool_refused = (first.service == "FreePool") + (second.service == "FreePool");
        size_t pages_refused = (first.service == "FreePages") + (second.service == "FreePages");
        bool removal_refused = second.service == "InstallConfigurationTable";
        refused_frees += pool_refused + pages_refused;
        refused_removals += removal_refused;
        bool memreserve_block = m.fw.table(MEMRESERVE_TABLE_GUID) != nullptr ||
                                m.printed("Failed to install memreserve config table!");
        if (handover.made) {
          ++handed_over;
          expect_kernel_handed_over(m, !m.printed("memreserve"));
          size_t pool_expected = 4 + memreserve_block + pool_refused + m.device_tables();
          size_t pages_expected = 2 + has_marker(handover.tree) +
                                  (initrd_bounds(handover.tree).first != 0) + pages_refused;
          if (m.fw.pool_blocks().size() > pool_expected ||
              m.fw.page_blocks().size() > pages_expected) {
            ++leaks;
            ADD_FAILURE() << "left " << m.fw.pool_blocks().size() << " pool blocks, "
                          << m.fw.page_blocks().size() << " page blocks";
          }
          return;
        }
        ++returned;
        EXPECT_NE(status, EFI_SUCCESS);
        // After an ExitBootServices call nothing is freed: no second fault
        // is reached there.
        EXPECT_EQ(m.fw.calls("ExitBootServices"), 0u);
        // The screen information stays only when its removal was refused.
        if (m.screen_info() != nullptr) {
          ++kept_tables;
          EXPECT_TRUE(removal_refused);
        }
        expect_firmware_as_found(m);
        size_t pool_allowed = (m.cpu_table() != nullptr) + memreserve_block + pool_refused +
                              m.device_tables();
        if (m.fw.pool_blocks().size() > pool_allowed ||
            m.fw.page_blocks().size() > pages_refused) {
          ++leaks;
          ADD_FAILURE() << "left " << m.fw.pool_blocks().size() << " pool blocks (allowed "
                        << pool_allowed << "), " << m.fw.page_blocks().size()
                        << " page blocks (allowed " << pages_refused << ")\n"
                        << m.output();
        }
      });
    }
  }
  std::printf("pair sweep: %zu first faults, %u pairs with a removal or free failed after "
              "them, %u leaks found, %u misuses; %u boots went on to the hand-over, "
              "%u returned a failure (%u keeping the screen information, its removal "
              "refused); %u refused frees, %u refused removals\n",
              firsts.size(), pairs, leaks, misuse, handed_over, returned, kept_tables,
              refused_frees, refused_removals);
  // Only the screen information is ever removed on a failure path.
  EXPECT_EQ(refused_removals > 0, devices);
  EXPECT_EQ(leaks, 0u);
  EXPECT_EQ(misuse, 0u);
}

TEST(StubMainFaultSweep, PairsOnTheFailurePaths) { pair_sweep(u"", false); }

TEST(StubMainFaultSweep, PairsOnTheFailurePathsWithDevices) {
  pair_sweep(u"video=efifb:auto ", true);
}

}  // namespace
