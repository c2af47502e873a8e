// The device tree the kernel receives, and the exit from boot services
// that records the final memory map in it.
#ifndef KIRVO_EFI_STUB_KERNEL_TREE_H
#define KIRVO_EFI_STUB_KERNEL_TREE_H

#include <cstdint>

#include "efi_stub/efi.h"
#include "efi_stub/memory.h"

// Pages allocated for the kernel's tree, and the room every tree operation
// may use; the tree is packed afterwards but the pages stay this long.
constexpr uint32_t NEW_TREE_SIZE = 0x200000;

// What final_map_callback works on; lives in finish_tree_and_exit's frame.
struct final_map_context {
  efi_memory_descriptor* runtime_map;  // the first map read's buffer
  uint32_t* runtime_count;             // copies in runtime_map
  void* tree;                          // the kernel's tree
  uint32_t runtime_capacity;           // bytes of runtime_map
  // Passes that succeeded; ExitBootServices follows each one, so nonzero
  // means the firmware may have begun to shut down.
  uint32_t exit_attempts;
};

extern "C" {

// The firmware's own tree from its configuration table, with its header's
// total size stored through *size; null (and *size untouched) when there
// is none or its header is bad. The tree is only read.
void* tree_from_config_table(uint32_t* size);

// Builds the kernel's tree in NEW_TREE_SIZE fresh pages from old_tree (or
// a new empty tree when it is null), records the command line (may be
// null), the initrd and the system table in /chosen, leaves boot services
// and sets the runtime virtual map unless opt_novamap. old_tree_size 0
// means unknown. *new_tree gets the pages' address as soon as they exist;
// on failure they are released again, except once ExitBootServices has
// been called: the firmware may then have shut part of itself down, so the
// failure is only reported, the pages and maps stay allocated, and
// *exit_called (set on every return) tells the caller to call no boot
// service either. On success boot services are gone.
efi_status finish_tree_and_exit(efi_handle image_handle, uint32_t* new_tree,
                                uint64_t initrd_address, uint64_t initrd_size,
                                const char* command_line, const void* old_tree,
                                uint32_t old_tree_size, bool* exit_called);

// The pre-exit callback: lays out the runtime map over the fresh final
// map and writes the map's address, size, descriptor size and version into
// the tree's placeholders. context is a final_map_context.
efi_status final_map_callback(const memory_map_request* request,
                              void* context);
}

#endif
