// The main sequence against the fake firmware, from the firmware's call to
// the hand-over. The boot wrapper's entry is replaced by a definition that
// records its arguments and jumps back into the test.
#include "efi_stub/stub_main.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "efi_stub/handover.h"
#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_protocols.h"
#include "tests/fake_firmware/stub_test.h"
#include "tests/unit/efi_road/fake_cpu_registers.h"

namespace {

struct handover_call {
  bool made;
  uint32_t kernel;
  const void* tree;
  uint32_t size;
};
handover_call handover;
std::jmp_buf back_to_test;

}  // namespace

extern "C" [[noreturn]] void enter_boot_wrapper(uint32_t kernel, const void* tree,
                                                uint32_t size) {
  handover = {true, kernel, tree, size};
  std::longjmp(back_to_test, 1);
}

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
// held afterwards (the processor-state table stays installed).
struct failure_case {
  const char* what;
  const char* service;
  unsigned nth;
  const char* message;
  efi_status status;  // 0: the fault's own status comes back
};

constexpr efi_status FAULT = EFI_DEVICE_ERROR;

const failure_case FAILURES[] = {
    {"loaded image", "HandleProtocol", 1, "ERROR: Failed to get loaded image protocol", 0},
    // Pool: 1 processor state, 2 command line, 3 the option parser's copy.
    {"command line", "AllocatePool", 2, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL",
     EFI_OUT_OF_RESOURCES},
    {"options", "AllocatePool", 3, "ERROR: Failed to parse options", 0},
    {"kernel placement", "AllocatePages", 1, "ERROR: Failed to relocate kernel", EFI_NOT_FOUND},
    {"tree and exit", "ExitBootServices", 1,
     "ERROR: Failed to update FDT and exit boot services", EFI_LOAD_ERROR},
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
    // Nothing of the road's own is left: no pages at all, and in pool only
    // the processor-state table (and the tables installed before the exit).
    EXPECT_NE(m.cpu_table(), nullptr);
    EXPECT_TRUE(m.fw.misuse().empty());
    if (std::string(c.service) != "ExitBootServices") {
      EXPECT_TRUE(m.fw.page_blocks().empty());
      EXPECT_EQ(m.fw.pool_blocks().size(), 1u);
    } else {
      // The kernel region is given back by the road itself.
      for (const fake_page_block& b : m.fw.page_blocks()) EXPECT_NE(b.pages, 0x2000u);
    }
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

// ----- the fault sweep

// Fails every firmware call of a full boot in turn, each in a boot of its
// own, and checks the end: either the hand-over with what the kernel is
// to keep, or a failure status after the step's message with nothing of
// the road's left behind but the configuration tables installed so far.
TEST(StubMainFaultSweep, EveryCallFailedInTurn) {
  const std::u16string options = u"efi=disable_early_pci_dma console=ttyAMA0";
  std::map<std::string, unsigned> counts;
  {
    machine m(options);
    m.add_pci_devices();
    ASSERT_EQ(m.run(), EFI_SUCCESS);
    ASSERT_TRUE(handover.made);
    for (const std::string& name : m.fw.call_log()) counts[name]++;
  }

  unsigned sites = 0, leaks = 0, misuse = 0, handed_over = 0, returned = 0;
  unsigned after_failed_exit = 0;
  std::set<std::string> calls_after_failed_exit;
  // Every call fails once with a device error; the exit also with the
  // stale-map-key answer, which the road retries.
  struct plan {
    std::string service;
    unsigned nth;
    efi_status status;
  };
  std::vector<plan> plans;
  for (const auto& [service, count] : counts) {
    for (unsigned n = 1; n <= count; ++n) {
      plans.push_back({service, n, FAULT});
      if (service == "ExitBootServices") plans.push_back({service, n, EFI_INVALID_PARAMETER});
    }
  }
  for (const plan& p : plans) {
    const std::string& service = p.service;
    {
      SCOPED_TRACE(service + " #" + std::to_string(p.nth) + " fails with " + std::to_string(p.status & 0xFF));
      machine m(options);
      m.add_pci_devices();
      m.fw.fail(service, p.nth, p.status);
      efi_status status = m.run();
      ++sites;
      if (!m.fw.misuse().empty()) ++misuse;

      bool memreserve_block = m.fw.table(MEMRESERVE_TABLE_GUID) != nullptr ||
                              m.printed("Failed to install memreserve config table!");
      // The firmware's own failure to free leaves that block.
      size_t failed_pool_free = service == "FreePool";
      size_t failed_page_free = service == "FreePages";
      if (handover.made) {
        ++handed_over;
        expect_kernel_handed_over(m, !m.printed("memreserve"));
        size_t expected = 4 + memreserve_block + failed_pool_free;
        if (m.fw.pool_blocks().size() > expected ||
            m.fw.page_blocks().size() > 2 + failed_page_free) {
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
      // header, both installed for the kernel. After an ExitBootServices
      // call that failed, the firmware may be half shut down, and the tree
      // step leaves its tree and both maps rather than call it again.
      size_t pool_allowed = (m.cpu_table() != nullptr) + memreserve_block + failed_pool_free;
      size_t pages_allowed = failed_page_free;
      if (m.fw.calls("ExitBootServices") > 0) {
        ++after_failed_exit;
        // What the road still calls once the exit has failed: its message
        // and its own releases (the tree step calls nothing more).
        std::set<std::string> after(m.fw.calls_after_failed_exit().begin(),
                                    m.fw.calls_after_failed_exit().end());
        for (const std::string& call : after) calls_after_failed_exit.insert(call);
        pool_allowed += 2;
        pages_allowed += 1;
      }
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
              "(%u of them after a failed ExitBootServices)\n",
              sites, counts.size(), leaks, misuse, handed_over, returned, after_failed_exit);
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

}  // namespace
