// The whole exit from boot services: the runtime properties that shape it,
// the first map read, the PCI shutdown, the final map, ExitBootServices
// with one retry on a stale map key, the layout of the runtime regions'
// virtual addresses and SetVirtualAddressMap. The kernel's tree is built
// and patched by kernel_tree.
#ifndef KIRVO_EFI_STUB_BOOT_EXIT_H
#define KIRVO_EFI_STUB_BOOT_EXIT_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"
#include "efi_stub/memory.h"

// Runtime regions are placed on 64 KiB frames, keeping their offset in the
// frame; a 2 MiB-aligned region of at least 2 MiB starts on a 2 MiB
// boundary so that it can still be mapped with large pages.
constexpr uint64_t RUNTIME_REGION_ALIGN = 0x10000;
constexpr uint64_t RUNTIME_LARGE_REGION_ALIGN = 0x200000;
// The random runtime base spreads over this many 2 MiB units above the
// default base.
constexpr uint32_t RUNTIME_VIRTUAL_HEADROOM = 0x3F8;

// Called just before each ExitBootServices attempt with a fresh map in the
// request's locations; a successful return is followed by the attempt. It
// must allocate nothing, free nothing and call no boot service, or the
// map key it was handed goes stale.
using pre_exit_callback = efi_status (*)(const memory_map_request* request,
                                         void* context);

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

// Reads the firmware's properties tables before the exit: sets
// flat_runtime_mapping from the memory-protection attribute, opt_novamap
// when SetVirtualAddressMap is not supported, and, unless "nokaslr" or the
// flat mapping, a random runtime_virtual_base from the firmware's RNG.
void read_runtime_properties();

// The runtime virtual base drawn from 32 random bits: spread evenly over
// RUNTIME_VIRTUAL_HEADROOM x 2 MiB above the default base.
uint64_t randomised_runtime_base(uint32_t random);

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

// Shuts off PCI DMA when asked (opt_disable_pci_dma), reads the final map
// and leaves boot services, re-reading into the same buffer and retrying
// once when the firmware calls the key stale (EFI_INVALID_PARAMETER). All
// six locations of the request must be non-null. Only a failure of the
// first callback pass releases the map buffer; once ExitBootServices has
// been called the firmware may have shut part of itself down, and nothing
// but GetMemoryMap and ExitBootServices is called any more. Prints
// nothing: finish_tree_and_exit reports the failure.
efi_status exit_boot_services_with_map(efi_handle image_handle,
                                       const memory_map_request* request,
                                       void* context,
                                       pre_exit_callback callback);

// One pass over the map: sets VirtualStart of every runtime descriptor
// (laid out upward from runtime_virtual_base, or equal to PhysicalStart
// under flat_runtime_mapping or opt_novamap) and, unless opt_novamap,
// copies those descriptors into runtime_map and counts them in *count.
// runtime_capacity is runtime_map's size in bytes: a pass whose copies do
// not fit writes nothing past it and returns EFI_BUFFER_TOO_SMALL. A
// descriptor size below the standard record's size is EFI_INVALID_PARAMETER.
efi_status build_runtime_map(efi_memory_descriptor* map, uint32_t map_size,
                             uint32_t desc_size,
                             efi_memory_descriptor* runtime_map,
                             uint32_t runtime_capacity, uint32_t* count);
}

#endif
