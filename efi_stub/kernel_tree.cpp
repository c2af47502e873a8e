// The kernel's device tree. Every tree operation goes through libfdt
// except the header's total size and the blocks' alignment, which are
// read directly.
#include "efi_stub/kernel_tree.h"

#include <libfdt.h>

#include "efi_stub/console.h"
#include "efi_stub/stub_globals.h"
#include "lib/string_routines.h"
#include "lib/tree_alignment.h"

namespace {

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

// Filled in by record_final_map just before the exit, so the values
// placed now already have their final lengths and the tree never grows.
constexpr uint8_t PLACEHOLDER_64[8] = {0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF};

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

extern "C" bool build_kernel_tree(void* tree, uint64_t initrd_address,
                                  uint64_t initrd_size,
                                  const char* command_line,
                                  const void* old_tree,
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

extern "C" efi_status record_final_map(void* tree,
                                       const memory_map_request* request) {
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  be64_cell start = be64(address_of(*request->map_slot));
  be32_cell size = be32(*request->map_size);
  be32_cell stride = be32(*request->desc_size);
  be32_cell version = be32(*request->desc_version);
  if (fdt_setprop_inplace(tree, chosen, "kirvo,uefi-mmap-start", start.bytes,
                          sizeof start.bytes) != 0 ||
      fdt_setprop_inplace(tree, chosen, "kirvo,uefi-mmap-size", size.bytes,
                          sizeof size.bytes) != 0 ||
      fdt_setprop_inplace(tree, chosen, "kirvo,uefi-mmap-desc-size",
                          stride.bytes, sizeof stride.bytes) != 0 ||
      fdt_setprop_inplace(tree, chosen, "kirvo,uefi-mmap-desc-ver",
                          version.bytes, sizeof version.bytes) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}
