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

/* pointer_table slots (32-bit words at the start of .data). */
#define PTR_PAYLOAD_END       0
#define PTR_ARENA_NEXT        1
#define PTR_PAYLOAD_START     2
#define PTR_ARENA_LIVE_COUNT  3
#define PTR_CRC32_TABLE       4
#define PTR_ARENA_END         5
#define PTR_HALT_WITH_MESSAGE 6
#define PTR_OUTPUT_BASE       7
#define PTR_MACHINE_NUMBER    8
#define PTR_ARENA_START       9
#define POINTER_TABLE_WORDS  10

/* Offsets of the EFI stub's initialised globals within .data. */
#define DATA_RUNTIME_VIRTUAL_BASE  0x28
#define DATA_FIRMWARE_SYSTEM_TABLE 0x30
#define DATA_FLAT_RUNTIME_MAPPING  0x34
#define DATA_GRAPHICS_REQUEST      0x38
#define DATA_CPU_STATE_TABLE_GUID  0x4C
#define DATA_SCREEN_INFO_TABLE_GUID 0x5C
#define DATA_ENTRY_CPU_STATE       0x6C
#define DATA_LOG_LEVEL             0x70
#define DATA_OPT_NOKASLR           0x74
#define DATA_OPT_NOSOFTRESERVE     0x75
#define DATA_OPT_NOINITRD          0x76
#define DATA_OPT_NOCHUNK           0x77
#define DATA_OPT_NOVAMAP           0x78
#define DATA_OPT_DISABLE_PCI_DMA   0x79
#define DATA_INITIALISED_END       0x7A

/* .data's part of the file and the wrapper's zero-initialised data behind
 * it (offsets from the start of .bss = end of loaded data). */
#define DATA_FILE_SIZE       0x200
#define BSS_ARENA_END        0x000
#define BSS_ARENA_START      0x004
#define BSS_OUTPUT_BASE      0x008
#define BSS_MACHINE_NUMBER   0x00C
#define BSS_CRC32_TABLE      0x010
#define BSS_ARENA_LIVE_COUNT 0x410
#define BSS_ARENA_NEXT       0x414
#define WRAPPER_BSS_SIZE     0x418
#define IMAGE_LAYOUT_WORDS   9

/* The 32 MiB the UEFI road keeps for the kernel, from its base + 0x3000,
 * and the largest unpacked kernel + zero-initialised size it holds,
 * counted from the kernel address (base + KERNEL_TEXT_OFFSET). */
#define KERNEL_RESERVE_SIZE  0x2000000
#define KERNEL_REGION_LIMIT  (KERNEL_RESERVE_SIZE - 0x5000)

#endif
