// The device tree the kernel receives: the firmware's own tree, and the
// kernel's tree built from a source tree and patched with the final memory
// map. The exit from boot services around it is boot_exit's.
#ifndef KIRVO_EFI_STUB_KERNEL_TREE_H
#define KIRVO_EFI_STUB_KERNEL_TREE_H

#include <cstdint>

#include "efi_stub/efi.h"
#include "efi_stub/memory.h"
#include "lib/byte_order.h"

// Pages allocated for the kernel's tree, and the room every tree operation
// may use; the tree is packed afterwards but the pages stay this long.
constexpr uint32_t NEW_TREE_SIZE = 0x200000;

// A tree header's big-endian totalsize, bytes 4 to 7: the one field read
// without libfdt.
inline uint32_t tree_total_size(const void* tree) {
  return read_be32(static_cast<const uint8_t*>(tree) + 4);
}

extern "C" {

// The firmware's own tree from its configuration table, with its header's
// total size stored through *size; null (and *size untouched) when there
// is none or its header is bad. The tree is only read.
void* tree_from_config_table(uint32_t* size);

// Fills the NEW_TREE_SIZE bytes at tree from old_tree (or a new empty tree
// when it is null): no memory reservations, the command line (may be null)
// and the initrd in /chosen, the system table, placeholders of their final
// lengths for the four map properties; then packs it. old_tree_size 0
// means unknown. False after the failure's own message, if it has one (the
// caller prints the common one).
bool build_kernel_tree(void* tree, uint64_t initrd_address,
                       uint64_t initrd_size, const char* command_line,
                       const void* old_tree, uint32_t old_tree_size);

// Overwrites the four map placeholders in place with the request's map
// address, size, descriptor size and version; the tree does not change
// size. Allocates nothing and calls no firmware service. EFI_LOAD_ERROR
// when /chosen or a placeholder cannot be written, the later ones then
// unwritten.
efi_status record_final_map(void* tree, const memory_map_request* request);
}

#endif
