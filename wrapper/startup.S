/* The start-up road: from the branch at the header's offset 0x20 to the
 * jump into the kernel. Its steps, numbered as in the comments below:
 *
 *    1  keep the boot mode, prepare the hypervisor stub, keep r1 and r2
 *    2  from user mode, ask a debug monitor for SVC mode
 *    3  SVC mode with IRQ and FIQ masked (from HYP mode by exception return)
 *    4  the boot mode into SPSR_svc: the boot-mode record
 *    5  guess memory start, set the stack, check the guess against the tree
 *    6  caches on, or deferred to step 11 while the image may still move
 *    7  overlap_check: may the kernel overwrite only code that has run?
 *    8  move_image: copy the image past the kernel's end, go on in the copy
 *    9  fix_pointers_and_clear_bss: add the load offset to pointer_table
 *   10  clear the zero-initialised data
 *   11  the deferred cache start
 *   12  unpack the kernel into place
 *   13  the kernel to memory, caches off
 *   14  into the kernel, in HYP mode when the processor started there
 *
 * The entry from the EFI stub (handoff.S) joins at step 9.
 *
 * The road keeps its state in registers (kirvo/road_regs.h) and uses no
 * stack until step 5; nothing before the pointer fix-up holds an absolute
 * address except image_layout_words, through which the road finds the
 * layout at whatever address it runs.
 *
 * ARMv4 A32 only (StrongARM upward): no BX, no Thumb, no ARMv5 or later
 * instructions outside the ARMV7_BEGIN blocks, which run only in HYP mode.
 */
#include "kirvo/asm.h"
#include "kirvo/cp15.h"
#include "kirvo/layout.h"
#include "kirvo/road_regs.h"

	.syntax unified

/* The flattened device tree's header: big-endian magic and total size. */
#define DEVICE_TREE_MAGIC	0xD00DFEED
#define DEVICE_TREE_MAGIC_AT	0
#define DEVICE_TREE_SIZE_AT	4
#define DEVICE_TREE_HEADER_SIZE	40	/* a smaller totalsize is no tree */

/* \rd = the size of the unpacked kernel, read a byte at a time from
 * unpacked_size_word (which need not be aligned). Clobbers \t1, \t2. */
.macro load_unpacked_size rd, t1, t2
	adr	\t1, layout_size_word
	ldr	\t2, [\t1]
	add	\t1, \t1, \t2
	ldrb	\rd, [\t1]
	ldrb	\t2, [\t1, #1]
	orr	\rd, \rd, \t2, lsl #8
	ldrb	\t2, [\t1, #2]
	orr	\rd, \rd, \t2, lsl #16
	ldrb	\t2, [\t1, #3]
	orr	\rd, \rd, \t2, lsl #24
.endm

/* \rd = the big-endian word at \ra + \off, read a byte at a time (the
 * boot data need not be aligned). Clobbers \t. */
.macro load_be32 rd, ra, off, t
	ldrb	\rd, [\ra, #\off]
	ldrb	\t, [\ra, #(\off + 1)]
	orr	\rd, \t, \rd, lsl #8
	ldrb	\t, [\ra, #(\off + 2)]
	orr	\rd, \t, \rd, lsl #8
	ldrb	\t, [\ra, #(\off + 3)]
	orr	\rd, \t, \rd, lsl #8
.endm

/* \rd = run-time top of the start-up stack. Clobbers \t1. */
.macro load_stack_top rd, t1
	adr	\rd, layout_stack_top
	ldr	\t1, [\rd]
	add	\rd, \rd, \t1
.endm

/* The cache-deferral bound lies this many bytes short of the end of the
 * zero-initialised data plus CACHE_HEADROOM. */
#define CACHE_BOUND_SHORTFALL	8

/* wrapper_entry: steps 1 to 6 of the road.
 *   In:          A32, any mode; r1 = machine number, r2 = boot data
 *                (device tree, tag list or 0); other registers ignored
 *   Out:         falls into overlap_check with kernel_addr (bit 0 set when
 *                the caches wait for the fix-up), machine, boot_data; SVC
 *                mode with I and F masked, SPSR_svc = the CPSR at entry (the
 *                boot-mode record)
 *   Stack:       none until step 5 sets the start-up stack
 *   MMU/caches:  off at entry; caches on at the end unless deferred
 *   Never returns.
 */
FUNC wrapper_entry, .text.00_startup
	/* Step 1. prepare_hyp_stub changes kernel_addr and machine only,
	 * which hold nothing yet. */
	mrs	r5, cpsr		/* the boot mode, until step 4 */
	bl	prepare_hyp_stub
	mov	machine, r1
	/* The boot data waits in r6 until the road is in SVC mode: r8 is
	 * banked in FIQ mode and would not survive the mode change. */
	mov	r6, r2

	/* Step 2: from user mode only, ask a debug monitor for SVC mode. */
	mrs	r0, cpsr
	tst	r0, #PSR_MODE_PRIV_BITS
	bne	1f
	mov	r0, #SEMIHOSTING_ENTER_SVC
	svc	#SEMIHOSTING_SVC
1:
	/* Step 3: SVC mode, IRQ and FIQ masked. */
	mrs	r1, cpsr
	SVC_PSR	r0, r1
	MODE_IS	r1, r1, PSR_MODE_HYP
	bne	2f
	ERET_HYP_TO_SVC r0, r1, in_svc
2:	msr	cpsr_c, r0		/* control byte only: A stays */

in_svc:
	/* Step 4: the boot-mode record. */
	msr	spsr_cxsf, r5
	mov	boot_data, r6

	/* Step 5: memory start is guessed from where this code runs and
	 * checked against a device tree in r2. */
memory_guess:
	adr	r0, memory_guess
	and	r0, r0, #MEMORY_START_MASK
	load_stack_top r2, r1
	mov	sp, r2
	mov	r1, boot_data
	bl	verify_memory_start
	add	kernel_addr, r0, #KERNEL_TEXT_OFFSET

	/* Step 6: a kernel address just above this code would put the page
	 * directory (16 KiB below it) on the image, which may still move:
	 * the caches then wait for the fix-up. */
cache_decision:
	adr	r0, cache_decision
	ldr	r1, layout_cache_bound
	add	r1, r1, r0
	cmp	kernel_addr, r0
	bls	3f
	cmp	kernel_addr, r1
	bhs	3f
	orr	kernel_addr, kernel_addr, #CACHES_OFF_FLAG
	b	overlap_check
3:	bl	enable_caches
	/* falls into overlap_check */
ENDFUNC wrapper_entry

/* overlap_check: step 7; entered again in the copy after a move.
 *   In:          kernel_addr, machine, boot_data as above; SVC mode
 *   Out:         sp = top of the start-up stack; continues in
 *                fix_pointers_and_clear_bss, or in move_image with
 *                r2 = kernel end, r3 = kernel address (flag clear)
 *   Changes:     r0-r3, r5
 */
FUNC overlap_check, .text.00_startup
	load_stack_top r0, r1
	mov	sp, r0
	load_unpacked_size r5, r1, r2
	bic	r3, kernel_addr, #CACHES_OFF_FLAG
	/* A kernel at or above the arena's end plus the page directory's
	 * size can touch nothing of the image. */
	add	r2, r0, #(ARENA_SIZE + PAGE_DIRECTORY_SIZE)
	cmp	r3, r2
	bhs	fix_pointers_and_clear_bss
	/* The kernel may overwrite only code that has already run. */
	add	r2, r3, r5
	adr	r1, fix_pointers_and_clear_bss
	cmp	r2, r1
	bls	fix_pointers_and_clear_bss
	/* falls into move_image */
ENDFUNC overlap_check

/* move_image: step 8. Copies the image from overlap_check (rounded down to
 * 32 bytes) to the end of its loaded data, top down, to just past the
 * kernel's end, and continues at overlap_check in the copy. When the boot
 * data is a device tree that lies in the copy's way (QEMU's loader puts
 * its tree where a large kernel's image would go), the copy goes past the
 * tree's end instead.
 *   In:          r2 = kernel end, kernel_addr, machine, boot_data, sp =
 *                stack top (old image)
 *   Out:         move_offset = offset of the copy; jumps into the copy
 *   Changes:     r0-r3, r5, r9-r12, lr
 *   Stack:       none (the routines called use none)
 * The destination lies at least MOVE_GAP - 0xFF above the kernel's end,
 * which is above fix_pointers_and_clear_bss: the copy cannot reach the loop
 * while it runs, nor the cache code called after it, as long as that code
 * ends less than 0x800 bytes past fix_pointers_and_clear_bss.
 */
FUNC move_image, .text.00_startup
	add	r9, r2, #MOVE_GAP
	bic	r9, r9, #0xFF			/* destination */
	adr	r10, overlap_check
	bic	r10, r10, #31			/* source */
	adr	r0, layout_stack_top
	ldr	r1, layout_data_end
	add	r11, r0, r1			/* end of the loaded data */
	sub	r11, r11, r10
	add	r11, r11, #31
	bic	r11, r11, #31			/* length, whole 32-byte blocks */
	add	r11, r10, r11			/* end of the source */

	/* A device tree at boot_data whose [start, start + totalsize)
	 * meets the copy's extent, from the destination to its work arena's
	 * end: the destination moves to the tree's end, rounded up to 256.
	 * A tree smaller than its header, one that wraps the address space
	 * and one past which the copy would wrap count as no tree. */
	movs	r3, boot_data
	beq	1f
	load_be32 r0, r3, DEVICE_TREE_MAGIC_AT, r1
	ldr	r1, device_tree_magic
	teq	r0, r1
	bne	1f
	load_be32 r0, r3, DEVICE_TREE_SIZE_AT, r1
	cmp	r0, #DEVICE_TREE_HEADER_SIZE
	blo	1f				/* smaller than its own header */
	adds	r0, r0, #0xFF
	addscc	r0, r0, r3
	bcs	1f
	bic	r0, r0, #0xFF			/* the tree's end, rounded up */
	cmp	r0, r9
	bls	1f				/* ends at or below the destination */
	add	r1, sp, #ARENA_SIZE
	sub	r1, r1, r10			/* the copy's extent, in bytes */
	add	r2, r9, r1			/* its end at the destination */
	cmp	r3, r2				/* C set: the tree starts at or past it */
	addslo	r1, r1, r0			/* C set: the copy's end past the tree wraps */
	movcc	r9, r0
1:
	/* The HYP vectors must point into the copy before the copy is
	 * made: the old image's vectors are overwritten by it. */
	MODE_IS	r0, spsr, PSR_MODE_HYP	/* the boot-mode record */
	bne	2f
	adr	r1, hyp_vectors_distance
	ldr	r0, [r1]
	add	r0, r0, r1			/* hyp_call_vectors here */
	add	r0, r0, r9
	sub	r0, r0, r10			/* ... in the copy */
	bl	hyp_set_vector_base		/* changes r0, r1 */
2:
	sub	r12, r11, r10
	add	r12, r9, r12			/* end of the destination */
3:	ldmdb	r11!, {r0-r3, r5, r6, r9, lr}
	stmdb	r12!, {r0-r3, r5, r6, r9, lr}
	cmp	r11, r10
	bhi	3b

	/* r12 = destination. Clean over the copy, its zero-initialised data
	 * and its stack, so that the copy is what runs from here. */
	sub	move_offset, r12, r10
	mov	r0, r12
	add	r1, sp, move_offset
	bl	clean_caches_range		/* keeps move_offset */
	adr	r0, overlap_check
	add	r0, r0, move_offset
	mov	pc, r0

hyp_vectors_distance:
	.word	hyp_call_vectors - hyp_vectors_distance
device_tree_magic:
	.word	DEVICE_TREE_MAGIC
ENDFUNC move_image

/* fix_pointers_and_clear_bss: steps 9 to 14; also where the entry from the
 * EFI stub joins the road.
 *   In:          kernel_addr (bit 0 = CACHES_OFF_FLAG), machine, boot_data,
 *                sp = top of the start-up stack, SPSR = the boot-mode record
 *   Out:         enters the kernel (kernel_handoff_registers)
 *   Stack:       the start-up stack (unpack_kernel follows the AAPCS)
 *   MMU/caches:  on, or off with the flag set; off at the kernel's entry
 *   Never returns.
 */
FUNC fix_pointers_and_clear_bss, .text.00_startup
	/* Step 9: load offset = where the layout words are - where they were
	 * linked. Runs once per boot, after any move. */
	adr	r0, image_layout_words
	ldr	r1, [r0]
	subs	r0, r0, r1
	ldr	r2, layout_bss_start
	ldr	r3, layout_bss_end
	beq	2f
	add	r2, r2, r0
	add	r3, r3, r0
	ldr	r10, layout_table_start
	ldr	r11, layout_table_end
	add	r10, r10, r0
	add	r11, r11, r0
1:	ldr	r1, [r10]
	add	r1, r1, r0
	str	r1, [r10], #4
	cmp	r10, r11
	blo	1b
2:
	/* Step 10: 16 bytes per step; the last may run up to 15 bytes into
	 * the bottom of the start-up stack, which holds nothing yet. */
	mov	r0, #0
	mov	r1, #0
	mov	r5, #0
	mov	r6, #0
	b	4f
3:	stmia	r2!, {r0, r1, r5, r6}
4:	cmp	r2, r3
	blo	3b

	/* Step 11: the deferred cache start. */
	tst	kernel_addr, #CACHES_OFF_FLAG
	beq	5f
	bic	kernel_addr, kernel_addr, #CACHES_OFF_FLAG
	bl	enable_caches
5:
	/* Step 12: the work arena starts at the stack's top. */
	bic	r0, kernel_addr, #CACHES_OFF_FLAG
	load_stack_top r1, r2
	add	r2, r1, #ARENA_SIZE
	mov	r3, machine
	bl	unpack_kernel

	/* Step 13: the kernel to memory, caches off. */
	load_unpacked_size r1, r2, r3
	mov	r0, kernel_addr
	add	r1, r0, r1
	bl	clean_caches_range
	bl	disable_caches

	/* Step 14: a processor that started in HYP mode enters the kernel
	 * in HYP mode, through the HYP-trap slot of handoff_hyp_vectors. */
	MODE_IS	r0, spsr, PSR_MODE_HYP	/* the boot-mode record */
	bne	handoff_to_kernel
	adr	r1, handoff_vectors_distance
	ldr	r0, [r1]
	add	r0, r0, r1
	bl	hyp_set_vector_base
	ARMV7_BEGIN
	hvc	#0
	ARMV7_END
6:	b	6b				/* not reached */

handoff_vectors_distance:
	.word	handoff_hyp_vectors - handoff_vectors_distance
ENDFUNC fix_pointers_and_clear_bss

/* image_layout_words: the layout as the road finds it. Words 1-5 are link
 * addresses (the only absolute words of the road), words 6-9 distances
 * from the place named. */
	.balign	4
	.global	image_layout_words
	.hidden	image_layout_words
	.type	image_layout_words, %object
image_layout_words:
	.word	image_layout_words				/* 1 */
layout_bss_start:
	.word	_bss_start					/* 2 */
layout_bss_end:
	.word	_bss_end					/* 3 */
layout_table_start:
	.word	pointer_table					/* 4 */
layout_table_end:
	.word	pointer_table + POINTER_TABLE_WORDS * 4		/* 5 */
layout_stack_top:
	.word	_stack_top - layout_stack_top			/* 6 */
layout_data_end:
	.word	_data_end - layout_stack_top			/* 7 */
layout_cache_bound:
	.word	_bss_end + CACHE_HEADROOM - CACHE_BOUND_SHORTFALL - cache_decision /* 8 */
layout_size_word:
	.word	unpacked_size_word - layout_size_word		/* 9 */
	.size	image_layout_words, . - image_layout_words
