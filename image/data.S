/* pointer_table: the link addresses that the boot wrapper and the XZ
 * decoder reach indirectly. The start-up road adds the load offset to every
 * word before any is read; nothing else writes the table. */
#include "kirvo/asm.h"
#include "kirvo/fixed_globals.h"

/* Puts \sym at slot \n (fixed_globals.h), so a reordered slot list cannot go
 * unnoticed: .org refuses to move backwards. */
.macro slot n, sym
	.org pointer_table + 4 * \n
	.long \sym
.endm

	DATA pointer_table, .data.pointer_table
#define POINTER_SLOT(n, index, sym) slot n, sym;
	POINTER_TABLE_SLOTS(POINTER_SLOT)
	.org pointer_table + 4 * POINTER_TABLE_WORDS
	ENDDATA pointer_table
