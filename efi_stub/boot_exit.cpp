// Exit from boot services and the runtime virtual map.
#include "efi_stub/boot_exit.h"

#include "efi_stub/console.h"
#include "efi_stub/kernel_tree.h"
#include "efi_stub/pci.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/stub_globals.h"
#include "lib/byte_order.h"
#include "lib/string_routines.h"

namespace {

// After a failed SetVirtualAddressMap no runtime region has a virtual
// address: say so in the map the kernel reads.
void clear_runtime_virtual_starts(efi_memory_descriptor* map,
                                  uint32_t map_size, uint32_t desc_size) {
  for (map_walk w = walk_map(map, map_size, desc_size); w.left >= w.stride;
       next_descriptor(w)) {
    if (descriptor_attribute(w.at) & EFI_MEMORY_RUNTIME)
      set_descriptor_virtual_start(w.at, 0);
  }
}

}  // namespace

extern "C" void read_runtime_properties() {
  const void* properties = find_configuration_table(EFI_PROPERTIES_TABLE_GUID);
  flat_runtime_mapping =
      properties != nullptr &&
      (read_le32(static_cast<const uint8_t*>(properties) +
                 offsetof(efi_properties_table, MemoryProtectionAttribute)) &
       EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0;

  const void* rt_properties = find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID);
  uint32_t supported = EFI_RT_SUPPORTED_ALL;
  if (rt_properties != nullptr)
    supported = read_le32(static_cast<const uint8_t*>(rt_properties) +
                          offsetof(efi_rt_properties_table, RuntimeServicesSupported)) &
                EFI_RT_SUPPORTED_ALL;
  if ((supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP) == 0) opt_novamap = 1;

  if (opt_nokaslr == 0 && flat_runtime_mapping == 0) {
    uint8_t random[4];
    if (rng_fill(sizeof random, random) == EFI_SUCCESS)
      runtime_virtual_base = randomised_runtime_base(read_le32(random));
  }
}

extern "C" uint64_t randomised_runtime_base(uint32_t random) {
  return DEFAULT_RUNTIME_VIRTUAL_BASE +
         ((uint64_t(random) * RUNTIME_VIRTUAL_HEADROOM) >> 11);
}

extern "C" efi_status finish_tree_and_exit(efi_handle image_handle,
                                           uint32_t* new_tree,
                                           uint64_t initrd_address,
                                           uint64_t initrd_size,
                                           const char* command_line,
                                           const void* old_tree,
                                           uint32_t old_tree_size,
                                           bool* exit_called) {
  *exit_called = false;
  efi_boot_services* bs = efi_boot();
  efi_memory_descriptor* runtime_map = nullptr;
  efi_memory_descriptor* final_map = nullptr;
  efi_uintn map_size = 0;
  efi_uintn desc_size = 0;
  uint32_t desc_version = 0;
  efi_uintn map_key = 0;
  efi_uintn buffer_size = 0;
  memory_map_request request = {&runtime_map, &map_size,  &desc_size,
                                &desc_version, &map_key, &buffer_size};

  efi_status status = read_memory_map(&request);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
    return status;
  }
  // From here on the first map's buffer only holds the runtime map.
  stub_log(LOG_INFO "Exiting boot services...\n");
  request.map_slot = &final_map;
  const uint32_t runtime_capacity = buffer_size;

  if (allocate_pages_below(NEW_TREE_SIZE, new_tree, ADDRESS_SPACE_TOP) !=
      EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }
  void* tree = reinterpret_cast<void*>(uintptr_t(*new_tree));

  if (!build_kernel_tree(tree, initrd_address, initrd_size, command_line,
                         old_tree, old_tree_size)) {
    stub_log(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    free_pages_of_size(NEW_TREE_SIZE, *new_tree);
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }

  uint32_t runtime_count = 0;
  final_map_context context = {runtime_map, &runtime_count, tree,
                               runtime_capacity, 0};
  status = exit_boot_services_with_map(image_handle, &request, &context,
                                       final_map_callback);
  *exit_called = context.exit_attempts > 0;
  if (status != EFI_SUCCESS) {
    // The console is the system table's, not a boot service: the failure
    // is reported either way.
    stub_log(LOG_ERROR "ERROR: Exit boot services failed.\n");
    // Once ExitBootServices has been called the firmware may be partly
    // shut down: the tree's pages and both maps stay allocated.
    if (!*exit_called) {
      free_pages_of_size(NEW_TREE_SIZE, *new_tree);
      bs->FreePool(runtime_map);
    }
    return EFI_LOAD_ERROR;
  }

  // Boot services are gone: no output, only the runtime service below.
  if (opt_novamap) return EFI_SUCCESS;
  efi_runtime_services* rt = efi_firmware()->RuntimeServices;
  status = rt->SetVirtualAddressMap(runtime_count * desc_size, desc_size,
                                    desc_version, runtime_map);
  if (status != EFI_SUCCESS)
    clear_runtime_virtual_starts(final_map, map_size, desc_size);
  return EFI_SUCCESS;
}

extern "C" efi_status final_map_callback(const memory_map_request* request,
                                         void* context) {
  auto* c = static_cast<final_map_context*>(context);
  efi_status status =
      build_runtime_map(*request->map_slot, *request->map_size,
                        *request->desc_size, c->runtime_map,
                        c->runtime_capacity, c->runtime_count);
  if (status != EFI_SUCCESS) return status;
  status = record_final_map(c->tree, request);
  if (status != EFI_SUCCESS) return status;
  c->exit_attempts += 1;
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

extern "C" efi_status build_runtime_map(efi_memory_descriptor* map,
                                        uint32_t map_size, uint32_t desc_size,
                                        efi_memory_descriptor* runtime_map,
                                        uint32_t runtime_capacity,
                                        uint32_t* count) {
  // A smaller stride would read each record's fields from the next one.
  if (desc_size < sizeof(efi_memory_descriptor)) return EFI_INVALID_PARAMETER;
  uint64_t base = runtime_virtual_base;
  *count = 0;
  auto* out = reinterpret_cast<uint8_t*>(runtime_map);
  uint32_t used = 0;

  for (map_walk w = walk_map(map, map_size, desc_size); w.left >= w.stride;
       next_descriptor(w)) {
    uint8_t* d = w.at;
    if ((descriptor_attribute(d) & EFI_MEMORY_RUNTIME) == 0) continue;
    uint64_t physical = descriptor_physical_start(d);
    set_descriptor_virtual_start(d, physical);
    if (opt_novamap) continue;

    if (!flat_runtime_mapping) {
      uint64_t frame_offset = physical & (RUNTIME_REGION_ALIGN - 1);
      uint64_t span = (descriptor_pages(d) << EFI_PAGE_SHIFT) + frame_offset;
      bool large = (physical & (RUNTIME_LARGE_REGION_ALIGN - 1)) == 0 &&
                   span >= RUNTIME_LARGE_REGION_ALIGN;
      base = round_up(base, large ? RUNTIME_LARGE_REGION_ALIGN
                                  : RUNTIME_REGION_ALIGN);
      set_descriptor_virtual_start(d, base + frame_offset);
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
