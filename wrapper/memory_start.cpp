#include "wrapper/memory_start.h"

#include <libfdt.h>

#include "kirvo/layout.h"
#include "lib/byte_order.h"
#include "lib/string_routines.h"
#include "lib/tree_alignment.h"

// Runs before the image has fixed its pointers: no globals, no tables of
// pointers, only code, the stack and PC-relative constants (the property
// names below are string literals).

namespace {

constexpr uint32_t TREE_MAGIC = 0xD00DFEED;
constexpr uint32_t NOTHING_FOUND = 0xFFFFFFFF;

// A node whose "device_type" is the string "memory". The value must hold
// its NUL: comparing a value without one would read past the property.
bool is_memory_node(const void* tree, int node) {
  int length;
  const auto* type = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &length));
  if (type == nullptr || length <= 0) return false;
  const auto size = static_cast<size_t>(length);
  return LIB_NAME(strnlen)(type, size) < size && LIB_NAME(strcmp)(type, "memory") == 0;
}

}  // namespace

extern "C" uint32_t read_root_cells(const void* tree, const char* name) {
  const int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < 4) return 1;
  return read_be32(static_cast<const uint8_t*>(value));
}

extern "C" uint32_t verify_memory_start(uint32_t guess, const void* tree) {
  if (tree == nullptr) return guess;
  if (read_be32(static_cast<const uint8_t*>(tree)) != TREE_MAGIC) return guess;
  // With the MMU off, libfdt's loads from misaligned blocks would fault.
  if (!tree_blocks_aligned(tree)) return guess;

  const uint32_t ac = read_root_cells(tree, "#address-cells");
  const uint32_t sc = read_root_cells(tree, "#size-cells");
  if (ac - 1 > 1 || sc - 1 > 1) return guess;  // only 1 or 2 (0 wraps high)
  const uint32_t entry_cells = ac + sc;

  uint32_t lowest = NOTHING_FOUND;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0;
       node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;
    int length;
    const void* value = fdt_getprop(tree, node, "kirvo,usable-memory", &length);
    if (value == nullptr) value = fdt_getprop(tree, node, "reg", &length);
    if (value == nullptr) continue;

    // Whole entries only: a last partial cell or entry is ignored.
    const auto* cell = static_cast<const uint8_t*>(value);
    for (uint32_t left = static_cast<uint32_t>(length) / 4; left >= entry_cells;
         left -= entry_cells, cell += entry_cells * 4) {
      const uint8_t* size_cells = cell + ac * 4;
      const uint64_t size =
          sc == 1 ? read_be32(size_cells)
                  : static_cast<uint64_t>(read_be32(size_cells)) << 32 | read_be32(size_cells + 4);
      if (size == 0) continue;
      if (ac == 2 && read_be32(cell) != 0) continue;  // above 4 GiB
      const uint32_t base = read_be32(size_cells - 4);
      // guess - base < size is base <= guess < base + size without the sum
      // wrapping, whatever the size.
      if (base <= guess && guess - base < size) return guess;
      if (base < lowest) lowest = base;
    }
  }
  if (lowest == NOTHING_FOUND) return guess;

  const uint32_t start = ((lowest - 1) | (MEMORY_START_ALIGN - 1)) + 1;
  // A region that begins in the last 2 MiB below 4 GiB would round up to 4 GiB,
  // which wraps to 0: no start there, the guess stays.
  if (start == 0 && lowest != 0) return guess;
  return start;
}
