// The processor check at the start of the UEFI road and the
// processor-state table it leaves for the kernel.
#ifndef KIRVO_EFI_STUB_CPU_CHECK_H
#define KIRVO_EFI_STUB_CPU_CHECK_H

#include "efi_stub/efi.h"

extern "C" {
// Prints the mode and MMU state the firmware started the image in,
// installs the processor-state table with the entry pair filled in, and
// refuses a processor without the long-descriptor translation format
// (EFI_UNSUPPORTED). On any failure the table is gone again (unless the
// firmware will not remove it: then the record stays allocated) and the
// status is returned after the step's message.
efi_status check_processor_support();

// Fills in the after-exit pair of the table. Only after a successful
// check_processor_support; calls no firmware service and prints nothing.
void record_exit_cpu_state();
}

#endif
