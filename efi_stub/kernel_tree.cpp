// The kernel's device tree and the exit from boot services. Every tree
// operation goes through libfdt except the header's total size and the
// blocks' alignment, which are read directly.
#include "efi_stub/kernel_tree.h"

#include <libfdt.h>

#include "efi_stub/boot_exit.h"
#include "efi_stub/console.h"
#include "efi_stub/stub_globals.h"
#include "lib/byte_order.h"
#include "lib/string_routines.h"
#include "lib/tree_alignment.h"

namespace {

constexpr uint32_t TREE_CEILING = 0xFFFFFFFF;

// The header's big-endian totalsize, bytes 4 to 7.
uint32_t tree_total_size(const void* tree) {
  return read_be32(static_cast<const uint8_t*>(tree) + 4);
}

struct be32_cell {
  uint8_t bytes[4];
};
struct be64_cell {
  uint8_t bytes[8];
};

be32_cell be32(uint32_t value) {
  return {{uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8),
           uint8_t(value)}};
}

be64_cell be64(uint64_t value) {
  be64_cell cell;
  for (int i = 0; i < 8; ++i) cell.bytes[i] = uint8_t(value >> (56 - 8 * i));
  return cell;
}

uint64_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

int set_u64(void* tree, int node, const char* name, uint64_t value) {
  be64_cell cell = be64(value);
  return fdt_setprop(tree, node, name, cell.bytes, sizeof cell.bytes);
}

// Filled in by final_map_callback just before the exit, so the values
// placed now already have their final lengths and the tree never grows.
constexpr uint8_t PLACEHOLDER_64[8] = {0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF};

// Fills and packs the kernel's tree; false after the failure's own message,
// if it has one (the caller prints the common one).
bool build_tree(void* tree, uint64_t initrd_address, uint64_t initrd_size,
                const char* command_line, const void* old_tree,
                uint32_t old_tree_size) {
  if (old_tree != nullptr) {
    if (!tree_blocks_aligned(old_tree) || fdt_check_header(old_tree) != 0) {
      stub_log(LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    if (old_tree_size != 0 && old_tree_size < tree_total_size(old_tree)) {
      stub_log(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    // fdt_open_into sizes the reservation block by counting its entries;
    // when no terminator lies inside the tree that count is an error code,
    // and the copy it then makes has a negative length.
    if (fdt_num_mem_rsv(old_tree) < 0) return false;
    if (fdt_open_into(old_tree, tree, NEW_TREE_SIZE) != 0) return false;
  } else {
    if (fdt_create_empty_tree(tree, NEW_TREE_SIZE) != 0) return false;
    int root = fdt_path_offset(tree, "/");
    be32_cell two = be32(2);
    fdt_setprop(tree, root, "#address-cells", two.bytes, sizeof two.bytes);
    fdt_setprop(tree, root, "#size-cells", two.bytes, sizeof two.bytes);
  }

  // Last entry first, so each index is still valid when its turn comes.
  for (int i = fdt_num_mem_rsv(tree) - 1; i >= 0; --i) fdt_del_mem_rsv(tree, i);

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0) chosen = fdt_add_subnode(tree, 0, "chosen");
  if (chosen < 0) return false;

  if (command_line != nullptr) {
    size_t length = LIB_NAME(strlen)(command_line);
    if (length != 0 &&
        fdt_setprop(tree, chosen, "bootargs", command_line, length + 1) != 0)
      return false;
  }
  if (initrd_size != 0) {
    if (set_u64(tree, chosen, "kirvo,initrd-start", initrd_address) != 0 ||
        set_u64(tree, chosen, "kirvo,initrd-end",
                initrd_address + initrd_size) != 0)
      return false;
  }

  // Setting properties may have moved the node; a failed lookup shows as
  // the failure of the next fdt_setprop.
  chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (set_u64(tree, chosen, "kirvo,uefi-system-table",
              address_of(firmware_system_table)) != 0 ||
      fdt_setprop(tree, chosen, "kirvo,uefi-mmap-start", PLACEHOLDER_64, 8) != 0 ||
      fdt_setprop(tree, chosen, "kirvo,uefi-mmap-size", PLACEHOLDER_64, 4) != 0 ||
      fdt_setprop(tree, chosen, "kirvo,uefi-mmap-desc-size", PLACEHOLDER_64, 4) != 0 ||
      fdt_setprop(tree, chosen, "kirvo,uefi-mmap-desc-ver", PLACEHOLDER_64, 4) != 0)
    return false;

  fdt_pack(tree);
  return true;
}

// After a failed SetVirtualAddressMap no runtime region has a virtual
// address: say so in the map the kernel reads.
void clear_runtime_virtual_starts(efi_memory_descriptor* map,
                                  uint32_t map_size, uint32_t desc_size) {
  auto* p = reinterpret_cast<uint8_t*>(map);
  for (uint32_t offset = 0; desc_size <= map_size - offset;
       offset += desc_size) {
    uint8_t* d = p + offset;
    if (descriptor_u64(d, offsetof(efi_memory_descriptor, Attribute)) &
        EFI_MEMORY_RUNTIME)
      set_descriptor_u64(d, offsetof(efi_memory_descriptor, VirtualStart), 0);
  }
}

}  // namespace

extern "C" void* tree_from_config_table(uint32_t* size) {
  void* tree = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (tree == nullptr) return nullptr;
  if (!tree_blocks_aligned(tree) || fdt_check_header(tree) != 0) {
    stub_log(LOG_ERROR
             "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = tree_total_size(tree);
  return tree;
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

  if (allocate_pages_below(NEW_TREE_SIZE, new_tree, TREE_CEILING) !=
      EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    bs->FreePool(runtime_map);
    return EFI_LOAD_ERROR;
  }
  void* tree = reinterpret_cast<void*>(uintptr_t(*new_tree));

  if (!build_tree(tree, initrd_address, initrd_size, command_line, old_tree,
                  old_tree_size)) {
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
  efi_memory_descriptor* map = *request->map_slot;
  efi_status status =
      build_runtime_map(map, *request->map_size, *request->desc_size,
                        c->runtime_map, c->runtime_capacity, c->runtime_count);
  if (status != EFI_SUCCESS) return status;

  int chosen = fdt_path_offset(c->tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  be64_cell start = be64(address_of(map));
  be32_cell size = be32(*request->map_size);
  be32_cell stride = be32(*request->desc_size);
  be32_cell version = be32(*request->desc_version);
  if (fdt_setprop_inplace(c->tree, chosen, "kirvo,uefi-mmap-start",
                          start.bytes, sizeof start.bytes) != 0 ||
      fdt_setprop_inplace(c->tree, chosen, "kirvo,uefi-mmap-size", size.bytes,
                          sizeof size.bytes) != 0 ||
      fdt_setprop_inplace(c->tree, chosen, "kirvo,uefi-mmap-desc-size",
                          stride.bytes, sizeof stride.bytes) != 0 ||
      fdt_setprop_inplace(c->tree, chosen, "kirvo,uefi-mmap-desc-ver",
                          version.bytes, sizeof version.bytes) != 0)
    return EFI_LOAD_ERROR;
  c->exit_attempts += 1;
  return EFI_SUCCESS;
}
