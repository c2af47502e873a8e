/* Constants of the image layout and the start-up road, shared by the
 * assembly, the C++ code, the linker script and the host packer/inspector.
 * Plain #defines with no casts or suffixes, so the assembler, the linker
 * script preprocessor and C++ all read them. */
#ifndef KIRVO_LAYOUT_H
#define KIRVO_LAYOUT_H

/* Kernel placement and the memory the running image uses. */
#define KERNEL_TEXT_OFFSET   0x8000
#define MEMORY_START_MASK    0xF8000000
#define MEMORY_START_ALIGN   0x200000
#define CACHE_HEADROOM       0x104000
#define PAGE_DIRECTORY_SIZE  0x4000
#define STARTUP_STACK_SIZE   0x1000
#define ARENA_SIZE           0x10000
#define MOVE_GAP             0x900
#define SEMIHOSTING_ENTER_SVC 0x17
#define SEMIHOSTING_SVC      0x123456   /* SVC number of a semihosting call from A32 */
#define CACHES_OFF_FLAG      1
#define UEFI_MACHINE_NUMBER  0xFFFFFFFF   /* the kernel's r1 on the UEFI road */

/* Hypervisor stub calls: number in r0, argument in r1, HVC 0. */
#define HYP_CALL_SET_VECTORS 0
#define HYP_CALL_JUMP        1
#define HYP_CALL_UNKNOWN     0x0BADCA11

/* Header words read by boot loaders. */
#define IMAGE_MAGIC          0x016F2818
#define IMAGE_ENDIAN_MARKER  0x04030201
#define IMAGE_TAG_MARKER     0x45454545
#define IMAGE_MZ_WORD        0xE2255A4D
#define A32_NOP_MOV          0xE1A00000
#define A32_NOP_HINT         0xE320F000
#define IMAGE_PE_OFFSET      0x40

/* The boot tag table's one tag. */
#define TAG_KLSZ_ID          0x5A534C4B
#define TAG_KLSZ_WORDS       6

/* PE/COFF geometry. */
#define PE_HEADERS_SIZE      0x1000
#define PE_SECTION_ALIGN     0x1000
#define PE_FILE_ALIGN        0x200
#define PE_MACHINE_ARM       0x01C2

/* pointer_table's words at the start of .data, then the EFI stub's
 * initialised globals up to DATA_INITIALISED_END (the lists are in
 * kirvo/fixed_globals.h). */
#define POINTER_TABLE_WORDS  10
#define DATA_INITIALISED_END 0x7A

/* .data's part of the file and the size of the wrapper's zero-initialised
 * data behind it (kirvo/fixed_globals.h lists it). */
#define DATA_FILE_SIZE       0x200
#define WRAPPER_BSS_SIZE     0x418
#define IMAGE_LAYOUT_WORDS   9

/* The 32 MiB the UEFI road keeps for the kernel, from its base + 0x3000,
 * and the largest unpacked kernel + zero-initialised size it holds,
 * counted from the kernel address (base + KERNEL_TEXT_OFFSET). */
#define KERNEL_RESERVE_SIZE  0x2000000
#define KERNEL_REGION_LIMIT  (KERNEL_RESERVE_SIZE - 0x5000)

#endif
