/* The image's first 0x140 bytes: image_header (at once no-op instructions,
 * the DOS header and the boot-loader header words), the PE/COFF header and
 * section table, and two no-op words. The linker script pads the section to
 * 0x1000 and computes every length-dependent field (PE_* symbols).
 * Also boot_tag_table, which the linker script places after the code. */
#include "image/image_format.h"

	.section .head, "ax", %progbits
	.arm
	.global image_header
	.hidden image_header
	.type image_header, %object
image_header:
	/* "MZ" twice: eor r5, r5, #0x4D000 and back, so entry at byte 0
	 * leaves every register and the flags unchanged. */
	.long IMAGE_MZ_WORD
	.long IMAGE_MZ_WORD
	.rept 6
	.long A32_NOP_MOV
	.endr
	/* b wrapper_entry; a fixed word because the linker script asserts
	 * that wrapper_entry sits at 0x1000. */
	.long HDR_BRANCH_WORD
	.long IMAGE_MAGIC
	.long 0				/* start: the link address */
	.long _data_end			/* end of loaded data = file length */
	.long IMAGE_ENDIAN_MARKER
	.long IMAGE_TAG_MARKER
	.long boot_tag_table
	.long IMAGE_PE_OFFSET		/* e_lfanew */
	.size image_header, . - image_header

pe_header:
	.ascii "PE\0\0"

	/* COFF file header. */
	.short PE_MACHINE_ARM
	.short PE_NUMBER_OF_SECTIONS
	.long 0				/* TimeDateStamp */
	.long 0				/* PointerToSymbolTable */
	.long 0				/* NumberOfSymbols */
	.short PE_OPT_HEADER_SIZE
	.short PE_CHARACTERISTICS	/* not relocs-stripped: loadable anywhere */

	/* PE32 optional header. */
optional_header:
	.short PE32_MAGIC
	.byte PE_LINKER_MAJOR, PE_LINKER_MINOR
	.long PE_SIZE_OF_CODE
	.long PE_DATA_VIRTUAL_SIZE	/* SizeOfInitializedData */
	.long 0				/* SizeOfUninitializedData */
	.long stub_main			/* AddressOfEntryPoint */
	.long WRAPPER_ENTRY_OFFSET	/* BaseOfCode */
	.long _data_start		/* BaseOfData */
	.long 0				/* ImageBase */
	.long PE_SECTION_ALIGN
	.long PE_FILE_ALIGN
	.short 0, 0			/* operating system version */
	.short PE_IMAGE_MAJOR, PE_IMAGE_MINOR
	.short 0, 0			/* subsystem version */
	.long 0				/* Win32VersionValue */
	.long PE_SIZE_OF_IMAGE
	.long PE_HEADERS_SIZE
	.long 0				/* CheckSum */
	.short PE_SUBSYSTEM_EFI_APP
	.short 0			/* DllCharacteristics */
	.long 0, 0, 0, 0		/* stack and heap reserve/commit */
	.long 0				/* LoaderFlags */
	.long PE_NUMBER_OF_DIRS
	/* Export, Import, Resource, Exception, Certificate, Base Relocation:
	 * none; the image runs where it is loaded without fix-ups. */
	.rept PE_NUMBER_OF_DIRS
	.long 0, 0
	.endr
	.if . - optional_header - PE_OPT_HEADER_SIZE
	.error "optional header size"
	.endif

	/* Section table. */
	.ascii ".text\0\0\0"
	.long PE_SIZE_OF_CODE		/* VirtualSize */
	.long WRAPPER_ENTRY_OFFSET	/* VirtualAddress */
	.long PE_SIZE_OF_CODE		/* SizeOfRawData */
	.long WRAPPER_ENTRY_OFFSET	/* PointerToRawData */
	.long 0, 0			/* relocations, line numbers */
	.short 0, 0
	.long PE_TEXT_FLAGS

	.ascii ".data\0\0\0"
	.long PE_DATA_VIRTUAL_SIZE	/* reaches the end of the work arena */
	.long _data_start
	.long PE_DATA_RAW_SIZE
	.long _data_start
	.long 0, 0
	.short 0, 0
	.long PE_DATA_FLAGS

	.if . - image_header - PE_HEADER_END
	.error "PE header size"
	.endif
	/* Fill to an 8-byte boundary with no-ops. */
	.long A32_NOP_HINT
	.long A32_NOP_HINT

/* The extension table for boot loaders: one KLSZ tag, then 0.
 * KERNEL_BSS_SIZE comes from the packer (--defsym). */
	.section .boot_tag_table, "a", %progbits
	.balign 4
	.global boot_tag_table
	.hidden boot_tag_table
	.type boot_tag_table, %object
boot_tag_table:
	.long TAG_KLSZ_WORDS
	.long TAG_KLSZ_ID
	.long unpacked_size_word	/* size_word_offset */
	.long KERNEL_BSS_SIZE		/* unpacked_bss_size */
	.long KERNEL_TEXT_OFFSET
	.long ARENA_SIZE
	.long 0
	.size boot_tag_table, . - boot_tag_table
