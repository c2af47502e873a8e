// Processor check and processor-state table.
#include "efi_stub/cpu_check.h"

#include "efi_stub/console.h"
#include "efi_stub/stub_globals.h"
#include "kirvo/cp15.h"

namespace {

// The control register that applies in the mode of `cpsr`: HSCTLR in HYP
// mode, SCTLR in every other mode.
bool is_hyp(uint32_t cpsr) { return (cpsr & PSR_MODE_MASK) == PSR_MODE_HYP; }

uint32_t control_register_for(uint32_t cpsr) {
  return is_hyp(cpsr) ? read_hsctlr() : read_sctlr();
}

// The VMSA field reports the long-descriptor format from 5 on; 8 and above
// (bit 3 set) are not a VMSA the kernel knows.
bool has_long_descriptors(uint32_t id_mmfr0) {
  uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA;
  return (vmsa & 0x8) == 0 && vmsa > 4;
}

}  // namespace

extern "C" efi_status check_processor_support() {
  uint32_t cpsr = read_cpsr();
  uint32_t control = control_register_for(cpsr);
  stub_log(LOG_INFO "Entering in %s mode with MMU %sabled\n",
           is_hyp(cpsr) ? "HYP" : "SVC", (control & SCTLR_M) ? "en" : "dis");

  efi_boot_services* bs = efi_boot();
  void* block = nullptr;
  efi_status status = bs->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &block);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  entry_cpu_state = static_cast<cpu_state_record*>(block);
  entry_cpu_state->cpsr_before_exit = cpsr;
  entry_cpu_state->sctlr_before_exit = control;

  status = bs->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, entry_cpu_state);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: install_configuration_table() failed\n");
    bs->FreePool(entry_cpu_state);
    return status;
  }

  if (!has_long_descriptors(read_id_mmfr0())) {
    stub_log(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
    // A table the firmware would not remove still points at the record.
    if (bs->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, nullptr) == EFI_SUCCESS)
      bs->FreePool(entry_cpu_state);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

extern "C" void record_exit_cpu_state() {
  uint32_t cpsr = read_cpsr();
  entry_cpu_state->cpsr_after_exit = cpsr;
  entry_cpu_state->sctlr_after_exit = control_register_for(cpsr);
}
