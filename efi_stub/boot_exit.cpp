// Exit from boot services and the runtime virtual map.
#include "efi_stub/boot_exit.h"

#include "efi_stub/pci.h"
#include "efi_stub/stub_globals.h"
#include "lib/string_routines.h"

namespace {

constexpr size_t PHYSICAL_START = offsetof(efi_memory_descriptor, PhysicalStart);
constexpr size_t VIRTUAL_START = offsetof(efi_memory_descriptor, VirtualStart);
constexpr size_t NUMBER_OF_PAGES = offsetof(efi_memory_descriptor, NumberOfPages);
constexpr size_t ATTRIBUTE = offsetof(efi_memory_descriptor, Attribute);

// 0 stays 0 and an aligned value stays as it is.
uint64_t round_up(uint64_t value, uint64_t alignment) {
  return ((value - 1) | (alignment - 1)) + 1;
}

}  // namespace

extern "C" efi_status build_runtime_map(efi_memory_descriptor* map,
                                        uint32_t map_size, uint32_t desc_size,
                                        efi_memory_descriptor* runtime_map,
                                        uint32_t runtime_capacity,
                                        uint32_t* count) {
  // A smaller stride would read each record's fields from the next one.
  if (desc_size < sizeof(efi_memory_descriptor)) return EFI_INVALID_PARAMETER;
  uint64_t base = runtime_virtual_base;
  *count = 0;
  auto* in = reinterpret_cast<uint8_t*>(map);
  auto* out = reinterpret_cast<uint8_t*>(runtime_map);
  uint32_t used = 0;

  // Whole descriptors only: a ragged tail is no record.
  for (uint32_t offset = 0; desc_size <= map_size - offset;
       offset += desc_size) {
    uint8_t* d = in + offset;
    if ((descriptor_u64(d, ATTRIBUTE) & EFI_MEMORY_RUNTIME) == 0) continue;
    uint64_t physical = descriptor_u64(d, PHYSICAL_START);
    set_descriptor_u64(d, VIRTUAL_START, physical);
    if (opt_novamap) continue;

    if (!flat_runtime_mapping) {
      uint64_t frame_offset = physical & (RUNTIME_REGION_ALIGN - 1);
      uint64_t span = (descriptor_u64(d, NUMBER_OF_PAGES) << EFI_PAGE_SHIFT) +
                      frame_offset;
      bool large = (physical & (RUNTIME_LARGE_REGION_ALIGN - 1)) == 0 &&
                   span >= RUNTIME_LARGE_REGION_ALIGN;
      base = round_up(base, large ? RUNTIME_LARGE_REGION_ALIGN
                                  : RUNTIME_REGION_ALIGN);
      set_descriptor_u64(d, VIRTUAL_START, base + frame_offset);
      base += span;
    }

    // The final map may hold more runtime regions than the first read had
    // room for; a map that SetVirtualAddressMap would get only in part is
    // no use, so the pass fails instead.
    if (runtime_capacity - used < desc_size) return EFI_BUFFER_TOO_SMALL;
    LIB_NAME(memcpy)(out + used, d, desc_size);
    used += desc_size;
    *count += 1;
  }
  return EFI_SUCCESS;
}

extern "C" efi_status exit_boot_services_with_map(
    efi_handle image_handle, const memory_map_request* request, void* context,
    pre_exit_callback callback) {
  efi_boot_services* bs = efi_boot();
  if (opt_disable_pci_dma) disable_bridge_bus_mastering();

  efi_status status = read_memory_map(request);
  if (status != EFI_SUCCESS) return status;
  status = callback(request, context);
  if (status != EFI_SUCCESS) {
    bs->FreePool(*request->map_slot);
    return status;
  }
  status = bs->ExitBootServices(image_handle, *request->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The key went stale. The firmware may already have begun to shut down,
  // so only GetMemoryMap and ExitBootServices from here on: the same
  // buffer, offered whole, and no release on any failure.
  *request->map_size = *request->buffer_size;
  status = bs->GetMemoryMap(request->map_size, *request->map_slot,
                            request->map_key, request->desc_size,
                            request->desc_version);
  if (status != EFI_SUCCESS) return status;
  status = callback(request, context);
  if (status != EFI_SUCCESS) return status;
  return bs->ExitBootServices(image_handle, *request->map_key);
}
