/* Memory-start check: tests the start-up road's guess of where RAM starts
 * against the memory nodes of a device tree passed by the boot loader. */
#ifndef KIRVO_WRAPPER_MEMORY_START_H
#define KIRVO_WRAPPER_MEMORY_START_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns guess when tree is 0, is no device tree (also one whose blocks
 * are misaligned, see lib/tree_alignment.h), or has a memory region
 * that holds guess; otherwise the lowest region base below 4 GiB rounded up
 * to MEMORY_START_ALIGN. Procedure-call standard; reads only the stack and
 * the tree (within its header's totalsize), writes only the stack. */
uint32_t verify_memory_start(uint32_t guess, const void* tree);

/* Big-endian value of the root node's property name, or 1 when the root or
 * the property is missing or the property is shorter than 4 bytes. */
uint32_t read_root_cells(const void* tree, const char* name);

#ifdef __cplusplus
}
#endif

#endif
