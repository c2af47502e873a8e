// Processor check and processor-state table, with the processor's
// registers served by the fake register file.
#include "efi_stub/cpu_check.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/stub_globals.h"
#include "kirvo/cp15.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/unit/efi_road/fake_cpu_registers.h"

namespace {

constexpr uint32_t SVC = 0x600001D3;  // flags, A, I, F masked, SVC
constexpr uint32_t HYP = 0x000001DA;
constexpr uint32_t SYS = 0x000001DF;
constexpr uint32_t SCTLR_ON = 0x00C5187D;
constexpr uint32_t SCTLR_OFF = 0x00C50878;
constexpr uint32_t HSCTLR_ON = 0x30C5187D;
constexpr uint32_t HSCTLR_OFF = 0x30C50838;
// The MMU bit (M, bit 0) and the data cache bit (C, bit 2) apart: the
// line reports M alone.
constexpr uint32_t SCTLR_M_ONLY = 0x00C51879;
constexpr uint32_t SCTLR_C_ONLY = 0x00C5087C;
constexpr uint32_t HSCTLR_M_ONLY = 0x30C51879;
constexpr uint32_t HSCTLR_C_ONLY = 0x30C5083C;
constexpr uint32_t LPAE = 0x10201105;  // VMSA field 5

const char REFUSED[] = "EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";

// Each case makes its own firmware: one instance may live at a time.
struct CpuCheck : testing::Test {
  // gtest builds the fixture once per test, so the patching is asked for each time but done only
  // for the first. The record pointer is reset because the firmware instance of an earlier test is
  // gone by now.
  CpuCheck() {
    fake_cpu::patch_translation_unit(
        "cpu_check.cpp", {"check_processor_support", "record_exit_cpu_state"});
    fake_cpu::reads.clear();
    entry_cpu_state = nullptr;
  }
  void set(uint32_t cpsr, uint32_t sctlr, uint32_t hsctlr, uint32_t mmfr0) {
    // The order must match the members of fake_cpu::registers, as all four are plain uint32_t and
    // a swap would still compile.
    fake_cpu::regs = {cpsr, sctlr, hsctlr, mmfr0};
  }
};

struct mode_case {
  const char* what;
  uint32_t cpsr, sctlr, hsctlr;
  const char* line;
  // Value expected in sctlr_before_exit. In HYP mode that word holds HSCTLR, in spite of the
  // field's name.
  uint32_t control;
  const char* control_name;
};

const mode_case MODES[] = {
    {"HYP, HYP MMU off, PL1 MMU on", HYP, SCTLR_ON, HSCTLR_OFF,
     "EFI stub: Entering in HYP mode with MMU disabled\r\n", HSCTLR_OFF, "HSCTLR"},
    {"HYP, HYP MMU on", HYP, SCTLR_OFF, HSCTLR_ON,
     "EFI stub: Entering in HYP mode with MMU enabled\r\n", HSCTLR_ON, "HSCTLR"},
    {"SVC, MMU on, HYP MMU off", SVC, SCTLR_ON, HSCTLR_OFF,
     "EFI stub: Entering in SVC mode with MMU enabled\r\n", SCTLR_ON, "SCTLR"},
    {"SVC, MMU off", SVC, SCTLR_OFF, HSCTLR_ON,
     "EFI stub: Entering in SVC mode with MMU disabled\r\n", SCTLR_OFF, "SCTLR"},
    {"System mode counts as SVC", SYS, SCTLR_ON, HSCTLR_OFF,
     "EFI stub: Entering in SVC mode with MMU enabled\r\n", SCTLR_ON, "SCTLR"},
    {"SVC, MMU on, data cache off", SVC, SCTLR_M_ONLY, HSCTLR_C_ONLY,
     "EFI stub: Entering in SVC mode with MMU enabled\r\n", SCTLR_M_ONLY, "SCTLR"},
    {"SVC, MMU off, data cache on", SVC, SCTLR_C_ONLY, HSCTLR_M_ONLY,
     "EFI stub: Entering in SVC mode with MMU disabled\r\n", SCTLR_C_ONLY, "SCTLR"},
    {"HYP, HYP MMU on, data cache off", HYP, SCTLR_C_ONLY, HSCTLR_M_ONLY,
     "EFI stub: Entering in HYP mode with MMU enabled\r\n", HSCTLR_M_ONLY, "HSCTLR"},
    {"HYP, HYP MMU off, data cache on", HYP, SCTLR_M_ONLY, HSCTLR_C_ONLY,
     "EFI stub: Entering in HYP mode with MMU disabled\r\n", HSCTLR_C_ONLY, "HSCTLR"},
};

TEST_F(CpuCheck, ModeLineAndEntryPairByMode) {
  for (const mode_case& c : MODES) {
    SCOPED_TRACE(c.what);
    fake_firmware fw;
    // The fixture cleared the log only once for the whole test, so each row has to start with an
    // empty one.
    fake_cpu::reads.clear();
    set(c.cpsr, c.sctlr, c.hsctlr, LPAE);
    ASSERT_EQ(check_processor_support(), EFI_SUCCESS);
    EXPECT_EQ(fw.output_ascii(), c.line);
    const auto* t = static_cast<const cpu_state_record*>(fw.table(CPU_STATE_TABLE_GUID));
    ASSERT_NE(t, nullptr);
    // The installed table and the global are one block, which is what lets record_exit_cpu_state
    // complete the table later through memory alone.
    EXPECT_EQ(t, entry_cpu_state);
    EXPECT_EQ(t->cpsr_before_exit, c.cpsr);
    EXPECT_EQ(t->sctlr_before_exit, c.control);
    // Each register read once; the other mode's control register never.
    EXPECT_EQ(fake_cpu::reads,
              (std::vector<std::string>{"CPSR", c.control_name, "ID_MMFR0"}));
    ASSERT_EQ(fw.pool_blocks().size(), 1u);
    // Sixteen bytes hold four 32-bit words: the CPSR and control register pair before the exit,
    // and the same pair after it.
    EXPECT_EQ(fw.pool_blocks()[0].size, 16u);
    EXPECT_EQ(fw.pool_blocks()[0].type, EfiLoaderData);
  }
}

struct vmsa_case {
  uint32_t id_mmfr0;
  bool accepted;
};

// Only the lowest four bits count. Fields 5, 6 and 7 pass, while 8, C and F are refused, as a
// signed four-bit field would be: F is -1, below 5. 0x10101104 is refused and 0xFFFFFFF5 accepted,
// so the upper bits have no say.
const vmsa_case VMSA[] = {
    {0x00000000, false}, {0x00000003, false}, {0x10101104, false},
    {0x10101105, true},  {0x00000006, true},  {0x10201107, true},
    {0x00000008, false}, {0x0000000C, false}, {0x1010110F, false},
    {0xFFFFFFF5, true},
};

TEST_F(CpuCheck, LongDescriptorFormatRequired) {
  for (const vmsa_case& c : VMSA) {
    SCOPED_TRACE(testing::Message() << "ID_MMFR0 " << std::hex << c.id_mmfr0);
    fake_firmware fw;
    set(SVC, SCTLR_ON, 0, c.id_mmfr0);
    efi_status status = check_processor_support();
    std::string line = "EFI stub: Entering in SVC mode with MMU enabled\r\n";
    if (c.accepted) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_NE(fw.table(CPU_STATE_TABLE_GUID), nullptr);
      EXPECT_EQ(fw.output_ascii(), line);
    } else {
      EXPECT_EQ(status, EFI_UNSUPPORTED);
      // Removed, then freed: nothing of the check is left.
      EXPECT_EQ(fw.table(CPU_STATE_TABLE_GUID), nullptr);
      EXPECT_TRUE(fw.pool_blocks().empty());
      // The mode line still comes first, so the processor's state is reported even when the kernel
      // is then refused.
      EXPECT_EQ(fw.output_ascii(), line + REFUSED);
      const auto& log = fw.call_log();
      // Stops the test here on a short log, since size() - 2 would wrap round below.
      ASSERT_GE(log.size(), 2u);
      // The removal goes through the same service as the installation. It has to come before
      // FreePool, or the firmware would for a while list a table in freed memory.
      EXPECT_EQ(log[log.size() - 2], "InstallConfigurationTable");
      EXPECT_EQ(log.back(), "FreePool");
    }
  }
}

// The first call of the service returns the status, which the check must pass on unchanged, with
// its message after the mode line.
struct failure_case {
  const char* service;
  efi_status status;
  const char* message;
};

const failure_case FAILURES[] = {
    {"AllocatePool", EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: allocate_pool() failed\r\n"},
    {"InstallConfigurationTable", EFI_OUT_OF_RESOURCES,
     "EFI stub: ERROR: install_configuration_table() failed\r\n"},
};

TEST_F(CpuCheck, FailureTable) {
  for (const failure_case& c : FAILURES) {
    SCOPED_TRACE(c.service);
    fake_firmware fw;
    set(HYP, 0, HSCTLR_OFF, LPAE);
    fw.fail(c.service, 1, c.status);
    EXPECT_EQ(check_processor_support(), c.status);
    EXPECT_EQ(fw.output_ascii(),
              std::string("EFI stub: Entering in HYP mode with MMU disabled\r\n") + c.message);
    EXPECT_EQ(fw.table(CPU_STATE_TABLE_GUID), nullptr);
    // When the installation fails, the record has already been allocated, so the check must free
    // it before it returns.
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_TRUE(fw.misuse().empty());
    // An empty list shows that the planned failure was really met; otherwise a row could pass
    // without testing its error path.
    EXPECT_TRUE(fw.unfired_plans().empty());
  }
}

// A refusal whose table the firmware will not remove keeps the record the
// table points at.
TEST_F(CpuCheck, RefusalKeepsTheRecordOfATableNotRemoved) {
  fake_firmware fw;
  set(SVC, SCTLR_ON, 0, 0x10101104);
  fw.fail("InstallConfigurationTable", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(check_processor_support(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.table(CPU_STATE_TABLE_GUID), entry_cpu_state);
  EXPECT_EQ(fw.calls("FreePool"), 0u);
  EXPECT_TRUE(fw.is_pool_block(entry_cpu_state));
  EXPECT_TRUE(fw.dangling_tables().empty());
  EXPECT_TRUE(fw.misuse().empty());
}

// The mode line is level 6: hidden once log_level is 6 or less. (On the
// road it always shows, as the options are parsed only after it.)
TEST_F(CpuCheck, ModeLineIsLevelSix) {
  fake_firmware fw;
  int32_t saved = log_level;
  log_level = 6;
  set(SVC, SCTLR_ON, 0, LPAE);
  // EXPECT and not ASSERT: a fatal failure would leave the function before log_level is restored,
  // and later tests would run with the wrong level.
  EXPECT_EQ(check_processor_support(), EFI_SUCCESS);
  log_level = saved;
  EXPECT_EQ(fw.output_ascii(), "");
}

struct exit_case {
  const char* what;
  uint32_t entry_cpsr, exit_cpsr;
  uint32_t exit_control;  // what the after-exit word must hold
};

// Entry and exit values differ in the control register, and for SVC also in the CPSR: 0x600001D3
// becomes 0xE00001D3. A copy of the entry pair in the exit words would therefore be noticed.
const exit_case EXITS[] = {
    {"HYP stays HYP", HYP, HYP, HSCTLR_ON},
    {"SVC stays SVC", SVC, SVC | 0x80000000u, SCTLR_OFF},
};

TEST_F(CpuCheck, ExitPairCompletesTheTableWithoutFirmwareCalls) {
  for (const exit_case& c : EXITS) {
    SCOPED_TRACE(c.what);
    fake_firmware fw;
    set(c.entry_cpsr, SCTLR_ON, HSCTLR_OFF, LPAE);
    ASSERT_EQ(check_processor_support(), EFI_SUCCESS);
    // The same choice by mode as the check makes: HYP entry expects HSCTLR_OFF, SVC entry
    // SCTLR_ON.
    uint32_t entry_control = (c.entry_cpsr & PSR_MODE_MASK) == PSR_MODE_HYP ? HSCTLR_OFF : SCTLR_ON;
    // The firmware turned its translation off on the way out.
    set(c.exit_cpsr, SCTLR_OFF, HSCTLR_ON, 0);
    // Counted just before the call, as the exit record is written when boot services can no longer
    // be used, so the log must not grow.
    size_t calls = fw.call_log().size();
    fake_cpu::reads.clear();
    record_exit_cpu_state();
    EXPECT_EQ(fw.call_log().size(), calls);
    // One CPSR read and one control register read; ID_MMFR0 is not consulted again.
    EXPECT_EQ(fake_cpu::reads.size(), 2u);
    const auto* t = static_cast<const cpu_state_record*>(fw.table(CPU_STATE_TABLE_GUID));
    ASSERT_NE(t, nullptr);
    // The entry words must survive the second recording, which fills only the after-exit half of
    // the same record.
    EXPECT_EQ(t->cpsr_before_exit, c.entry_cpsr);
    EXPECT_EQ(t->sctlr_before_exit, entry_control);
    EXPECT_EQ(t->cpsr_after_exit, c.exit_cpsr);
    EXPECT_EQ(t->sctlr_after_exit, c.exit_control);
  }
}

}  // namespace
