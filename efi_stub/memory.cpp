// Memory map, page and configuration-table services of the EFI stub.
//
// Sizes are u32 like the platform's UINTN, but page counts and address
// bounds are worked out in 64 bits: a size near 4 GiB must ask for more
// pages than fit, not wrap round to a few, and a ceiling below the first
// page must not wrap round to "anywhere". Descriptors are read byte-wise
// because a firmware's descriptor size need not keep their 64-bit fields
// aligned.
#include "efi_stub/memory.h"

#include "efi_stub/stub_globals.h"

namespace {

// The next buffer: `used` bytes and the spare descriptor slots, or false
// when that takes more than a 32-bit size (a firmware's descriptor size
// can be anything, and wrapped growth would shrink the buffer).
bool grown_map_size(efi_uintn used, efi_uintn desc_size, efi_uintn* size) {
  uint64_t grown = uint64_t(used) + uint64_t(MAP_SLACK_DESCRIPTORS) * desc_size;
  if (grown >= FOUR_GIB) return false;
  *size = static_cast<efi_uintn>(grown);
  return true;
}

}  // namespace

extern "C" efi_status read_memory_map(const memory_map_request* request) {
  efi_boot_services* bs = efi_boot();
  efi_uintn* map_size = request->map_size;
  efi_uintn* desc_size = request->desc_size;
  efi_uintn* buffer_size = request->buffer_size;

  *desc_size = DEFAULT_DESCRIPTOR_SIZE;
  *map_size = INITIAL_MAP_DESCRIPTORS * *desc_size;
  *buffer_size = *map_size;
  for (uint32_t pass = 0; pass < MAP_READ_PASSES; ++pass) {
    void* buffer = nullptr;
    efi_status status = bs->AllocatePool(EfiLoaderData, *map_size, &buffer);
    if (status != EFI_SUCCESS) return status;

    *desc_size = 0;
    efi_uintn key = 0;
    uint32_t version = 0;
    status = bs->GetMemoryMap(map_size,
                              static_cast<efi_memory_descriptor*>(buffer),
                              &key, desc_size, &version);
    if (status == EFI_BUFFER_TOO_SMALL) {
      bs->FreePool(buffer);
      // Sized from the firmware's answer, which may have grown meanwhile.
      if (!grown_map_size(*map_size, *desc_size, map_size)) return EFI_BUFFER_TOO_SMALL;
      *buffer_size = *map_size;
      continue;
    }
    if (status != EFI_SUCCESS) {
      bs->FreePool(buffer);
      return status;
    }
    // A map claimed larger than its buffer, or without a descriptor size,
    // cannot be walked: every reader steps by that size.
    if (*desc_size == 0 || *map_size > *buffer_size) {
      bs->FreePool(buffer);
      return EFI_LOAD_ERROR;
    }
    // (buffer - map) / desc_size >= 8, without the division.
    uint64_t spare = *buffer_size - *map_size;
    if (spare < uint64_t(MAP_SLACK_DESCRIPTORS) * *desc_size) {
      bs->FreePool(buffer);
      if (!grown_map_size(*map_size, *desc_size, map_size)) return EFI_BUFFER_TOO_SMALL;
      *buffer_size = *map_size;
      continue;
    }
    if (request->map_key != nullptr) *request->map_key = key;
    if (request->desc_version != nullptr) *request->desc_version = version;
    *request->map_slot = static_cast<efi_memory_descriptor*>(buffer);
    return EFI_SUCCESS;
  }
  // A firmware whose map outgrows every buffer would keep the boot here.
  return EFI_BUFFER_TOO_SMALL;
}

extern "C" efi_status allocate_pages_below(uint32_t size, uint32_t* address,
                                           uint32_t ceiling) {
  // The highest k x 4096 - 1 not above the ceiling; none below one page.
  uint64_t top = (uint64_t(ceiling) + 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
  if (top == 0) return EFI_NOT_FOUND;
  efi_physical_address max_address = top - 1;
  efi_status status = efi_boot()->AllocatePages(
      AllocateMaxAddress, EfiLoaderData, pages_for(size), &max_address);
  if (status == EFI_SUCCESS) *address = static_cast<uint32_t>(max_address);
  return status;
}

extern "C" efi_status allocate_pages_above(uint32_t size, uint32_t alignment,
                                           uint32_t* address,
                                           uint32_t minimum) {
  efi_memory_descriptor* map = nullptr;
  efi_uintn map_size = 0;
  efi_uintn desc_size = 0;
  efi_uintn buffer_size = 0;
  const memory_map_request request = {&map,    &map_size, &desc_size,
                                      nullptr, nullptr,   &buffer_size};
  efi_status status = read_memory_map(&request);
  if (status != EFI_SUCCESS) return status;

  efi_boot_services* bs = efi_boot();
  uint32_t pages = pages_for(size);
  uint64_t rounded = uint64_t(pages) << EFI_PAGE_SHIFT;
  uint64_t align = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;
  bool found = false;

  for (map_walk w = walk_map(map, map_size, desc_size); w.left >= w.stride;
       next_descriptor(w)) {
    if (descriptor_type(w.at) != EfiConventionalMemory) continue;
    uint64_t region_pages = descriptor_pages(w.at);
    if (region_pages < pages) continue;
    uint64_t region_start = descriptor_physical_start(w.at);
    uint64_t start = region_start > minimum ? region_start : minimum;
    start = round_up(start, align);
    uint64_t end = region_start + (region_pages << EFI_PAGE_SHIFT);
    if (start + rounded > end) continue;
    // The callers keep a 32-bit address: never hand out a truncated one.
    if (start + rounded > FOUR_GIB) continue;
    efi_physical_address at = start;
    if (bs->AllocatePages(AllocateAddress, EfiLoaderData, pages, &at) !=
        EFI_SUCCESS)
      continue;
    *address = static_cast<uint32_t>(start);
    found = true;
    break;
  }
  bs->FreePool(map);
  return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

extern "C" void free_pages_of_size(uint32_t size, uint32_t address) {
  if (size == 0) return;
  efi_boot()->FreePages(address, pages_for(size));
}

extern "C" void* find_configuration_table(efi_guid guid) {
  const efi_system_table* st = efi_firmware();
  const efi_configuration_table* tables = st->ConfigurationTable;
  for (efi_uintn i = 0; i < st->NumberOfTableEntries; ++i) {
    if (efi_guid_equal(tables[i].VendorGuid, guid))
      return tables[i].VendorTable;
  }
  return nullptr;
}
