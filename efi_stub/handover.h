// The boot wrapper's entry for the EFI stub: after the exit from boot
// services it unpacks the kernel at kernel_addr and enters it with the
// tree. It never returns. The unit tests give their own definition.
#ifndef KIRVO_EFI_STUB_HANDOVER_H
#define KIRVO_EFI_STUB_HANDOVER_H

#include <cstdint>

extern "C" [[noreturn]] void enter_boot_wrapper(uint32_t kernel_addr,
                                                const void* tree,
                                                uint32_t tree_size);

#endif
