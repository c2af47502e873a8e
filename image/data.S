/* pointer_table: the link addresses that the boot wrapper and the XZ
 * decoder reach indirectly. The start-up road adds the load offset to every
 * word before any is read; nothing else writes the table. */
#include "kirvo/asm.h"
#include "kirvo/layout.h"

/* Puts \sym at slot \n (layout.h), so a reordered slot list cannot go
 * unnoticed: .org refuses to move backwards. */
.macro slot n, sym
	.org pointer_table + 4 * \n
	.long \sym
.endm

	DATA pointer_table, .data.pointer_table
	slot PTR_PAYLOAD_END, payload_end
	slot PTR_ARENA_NEXT, arena_next
	slot PTR_PAYLOAD_START, payload_start
	slot PTR_ARENA_LIVE_COUNT, arena_live_count
	slot PTR_CRC32_TABLE, crc32_table
	slot PTR_ARENA_END, arena_end
	slot PTR_HALT_WITH_MESSAGE, halt_with_message
	slot PTR_OUTPUT_BASE, output_base
	slot PTR_MACHINE_NUMBER, machine_number
	slot PTR_ARENA_START, arena_start
	.org pointer_table + 4 * POINTER_TABLE_WORDS
	ENDDATA pointer_table
