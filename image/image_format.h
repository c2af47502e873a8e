/* Fixed values of the image file format beyond layout.h: the PE/COFF fields
 * and the XZ block header the packer must produce. Shared by head.S, the
 * linker script and kimage (which writes and checks them). Plain #defines
 * so that the assembler and the linker script preprocessor read them too. */
#ifndef KIRVO_IMAGE_IMAGE_FORMAT_H
#define KIRVO_IMAGE_IMAGE_FORMAT_H

#include "kirvo/layout.h"

/* image_header word offsets. */
#define HDR_BRANCH_OFFSET    0x20
#define HDR_MAGIC_OFFSET     0x24
#define HDR_START_OFFSET     0x28
#define HDR_END_OFFSET       0x2C
#define HDR_ENDIAN_OFFSET    0x30
#define HDR_TAG_MARK_OFFSET  0x34
#define HDR_TAG_TABLE_OFFSET 0x38
#define HDR_PE_OFFSET_OFFSET 0x3C
#define IMAGE_HEADER_SIZE    0x40
/* A32 "b 0x1000" placed at 0x20. */
#define HDR_BRANCH_WORD      0xEA0003F6
#define WRAPPER_ENTRY_OFFSET 0x1000

/* PE/COFF. */
#define PE_COFF_OFFSET          (IMAGE_PE_OFFSET + 4)
#define PE_OPT_OFFSET           (PE_COFF_OFFSET + 20)
#define PE_OPT_HEADER_SIZE      0x90
#define PE_SECTIONS_OFFSET      (PE_OPT_OFFSET + PE_OPT_HEADER_SIZE)
#define PE_SECTION_ENTRY_SIZE   40
#define PE_NUMBER_OF_SECTIONS   2
#define PE_HEADER_END           (PE_SECTIONS_OFFSET + PE_NUMBER_OF_SECTIONS * PE_SECTION_ENTRY_SIZE)
#define PE_PAD_NOPS_END         (PE_HEADER_END + 8)
#define PE_CHARACTERISTICS      0x0306
#define PE32_MAGIC              0x010B
#define PE_LINKER_MAJOR         2
#define PE_LINKER_MINOR         0x14
#define PE_IMAGE_MAJOR          1
#define PE_IMAGE_MINOR          0
#define PE_SUBSYSTEM_EFI_APP    10
#define PE_NUMBER_OF_DIRS       6
#define PE_TEXT_FLAGS           0x60000020
#define PE_DATA_FLAGS           0xC0000040

/* The one XZ block header the packer's settings give (12 bytes incl. CRC):
 * size byte, flags (two filters, no size fields), ARM BCJ without
 * properties, LZMA2 with dictionary byte 0x1A (32 MiB), one padding byte. */
#define XZ_BLOCK_HEADER_SIZE    12
#define XZ_BLOCK_SIZE_BYTE      0x02
#define XZ_BLOCK_FLAGS          0x01
#define XZ_FILTER_ARM           0x07
#define XZ_FILTER_LZMA2         0x21
#define XZ_LZMA2_DICT_32M       0x1A
#define XZ_DICT_SIZE            0x2000000
#define XZ_STREAM_HEADER_SIZE   12
#define XZ_STREAM_FOOTER_SIZE   12
#define XZ_CHECK_CRC32          1

#endif
