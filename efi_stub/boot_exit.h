// The exit from boot services with one retry on a stale map key, and the
// layout of the runtime regions' virtual addresses that goes with it.
// Nothing here prints: the caller reports failures.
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

// Called just before each ExitBootServices attempt with a fresh map in the
// request's locations; a successful return is followed by the attempt. It
// must allocate nothing, free nothing and call no boot service, or the
// map key it was handed goes stale.
using pre_exit_callback = efi_status (*)(const memory_map_request* request,
                                         void* context);

extern "C" {

// Shuts off PCI DMA when asked (opt_disable_pci_dma), reads the final map
// and leaves boot services, re-reading into the same buffer and retrying
// once when the firmware calls the key stale (EFI_INVALID_PARAMETER). All
// six locations of the request must be non-null. Only a failure of the
// first callback pass releases the map buffer; once ExitBootServices has
// been called the firmware may have shut part of itself down, and nothing
// but GetMemoryMap and ExitBootServices is called any more.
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

// Descriptor fields, read and written a byte at a time: a firmware stride
// that is not a multiple of 8 leaves the 64-bit fields unaligned, and the
// stub may run with alignment checking on.
inline uint64_t descriptor_u64(const void* descriptor, size_t offset) {
  const auto* p = static_cast<const uint8_t*>(descriptor) + offset;
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

inline void set_descriptor_u64(void* descriptor, size_t offset,
                               uint64_t value) {
  auto* p = static_cast<uint8_t*>(descriptor) + offset;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

#endif
