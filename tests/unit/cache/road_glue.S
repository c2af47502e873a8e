/* What the start-up road needs around it in road_cache_test, as the block
 * that the test copies from wrapper_entry to _data_end: startup.S,
 * cache.S, handoff.S, hyp_stub.S and this file's .text.90_road_glue, linked
 * back to back in that order. Here: the routines the road calls that the
 * test stands in for (through absolute addresses, which hold in any copy)
 * and the layout that image.ld gives the image. Outside the block:
 * road_call and the kernel's way back to the test. */
#include "kirvo/asm.h"
#include "kirvo/layout.h"

	.syntax unified
	.arm

/* unpack_kernel(output, arena, arena end, machine): the test's hook. */
FUNC unpack_kernel, .text.90_road_glue
	ldr	pc, 1f
1:	.word	road_unpack_hook
ENDFUNC unpack_kernel

/* Not reached from the entry points under test. */
FUNC verify_memory_start, .text.90_road_glue
	udf	#0xFFFF
ENDFUNC verify_memory_start

/* Copied to the kernel address by the unpack hook: the kernel's first
 * instruction leads back to the test. */
FUNC road_kernel_thunk, .text.90_road_glue
	ldr	pc, 1f
1:	.word	road_kernel_entered
	.global	road_kernel_thunk_end
road_kernel_thunk_end:
ENDFUNC road_kernel_thunk

	/* The code's end, on its own 64-byte line, then the image's data. */
	.balign	64
	.global	road_code_end
road_code_end:
	.global	pointer_table
pointer_table:
	.space	POINTER_TABLE_WORDS * 4
	.global	unpacked_size_word
unpacked_size_word:
	.word	0
	.balign	64
	.global	_data_end
_data_end:
	.global	_bss_start
_bss_start:
	.space	0x418
	.global	_bss_end
_bss_end:
	.space	STARTUP_STACK_SIZE
	.global	_stack_top
_stack_top:

/* road_call(regs, entry): enters entry with r0-r12 from regs (no stack
 * handed over) and returns once the kernel is entered, with r0-r12 and
 * CPSR as the kernel received them stored back into regs. */
	.text
	.global	road_call
	.type	road_call, %function
road_call:
	push	{r4-r11, lr}
	ldr	r2, =road_saved
	str	sp, [r2]
	str	r0, [r2, #4]
	str	r1, [r2, #8]
	ldmia	r0, {r0-r12}
	ldr	lr, =road_saved
	ldr	pc, [lr, #8]
	.size	road_call, . - road_call

	.global	road_kernel_entered
	.type	road_kernel_entered, %function
road_kernel_entered:
	ldr	sp, =road_saved
	ldr	sp, [sp, #4]			@ regs
	stmia	sp, {r0-r12}
	mrs	r0, cpsr
	str	r0, [sp, #56]			@ cache_regs::cpsr
	ldr	r0, =road_saved
	ldr	sp, [r0]
	pop	{r4-r11, pc}
	.size	road_kernel_entered, . - road_kernel_entered
	.ltorg

	.data
	.balign	4
road_saved:
	.word	0, 0, 0				@ sp, regs, entry
	.section .note.GNU-stack, "", %progbits
