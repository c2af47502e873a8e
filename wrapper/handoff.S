/* The jump into the kernel, the HYP vectors through which a processor that
 * started in HYP mode re-enters HYP mode for it, and the entry from the EFI
 * stub. Input section .text.21_handoff follows the cache stretch, so that
 * entry can clean all of this code as one range with it. */
#include "kirvo/asm.h"
#include "kirvo/cp15.h"
#include "kirvo/layout.h"
#include "kirvo/road_regs.h"

	.syntax unified

/* enter_boot_wrapper keeps the tree's size where everything it calls
 * leaves it. */
tree_size	.req	r5

/* handoff_hyp_vectors: HYP vector base for the jump into the kernel only.
 * An HVC from SVC mode (slot 0x14, HYP trap) enters the kernel; an HVC in
 * HYP mode (slot 0x08) first turns the HYP MMU off. */
FUNC_ALIGNED handoff_hyp_vectors, .text.21_handoff, 5
	b	.				/* 0x00 not used */
	b	.				/* 0x04 undefined instruction */
	b	hyp_mmu_off_handoff		/* 0x08 HVC in HYP mode */
	b	.				/* 0x0C prefetch abort */
	b	.				/* 0x10 data abort */
	b	handoff_to_kernel		/* 0x14 HYP trap */
	b	.				/* 0x18 IRQ */
	b	.				/* 0x1C FIQ */
ENDFUNC handoff_hyp_vectors

/* handoff_to_kernel: enters the kernel with kernel_handoff_registers.
 *   In:          kernel_addr (CACHES_OFF_FLAG clear), machine, boot_data;
 *                the mode the kernel is to run in
 *   Out:         r0 = 0, r1 = machine, r2 = boot_data, pc = kernel_addr
 *   Stack:       none
 *   MMU/caches:  MMU and data cache off, the kernel cleaned to memory
 *   Never returns.
 */
FUNC handoff_to_kernel, .text.21_handoff
	mov	r0, #0
	mov	r1, machine
	mov	r2, boot_data
	mov	pc, kernel_addr
ENDFUNC handoff_to_kernel

/* hyp_mmu_off_handoff: in HYP mode with the firmware's HYP translation on,
 * turns HYP translation and data cache off, then enters the kernel.
 *   In:          HYP mode; kernel_addr, machine, boot_data as for
 *                handoff_to_kernel
 *   Changes:     r0 (then as handoff_to_kernel)
 *   Stack:       none
 *   MMU/caches:  HYP translation on at entry, HSCTLR.M and C clear after
 *   Never returns.
 */
FUNC hyp_mmu_off_handoff, .text.21_handoff
	mrc	HSCTLR(r0)
	bic	r0, r0, #(HSCTLR_M | HSCTLR_C)
	mcr	HSCTLR(r0)
	ARMV7_BEGIN
	isb
	ARMV7_END
	b	handoff_to_kernel
ENDFUNC hyp_mmu_off_handoff

/* enter_boot_wrapper: the entry from the EFI stub, after the exit from boot
 * services. Brings the processor into the state the road expects from
 * fix_pointers_and_clear_bss on and joins it there. It stays last in this
 * section: the code range it cleans first ends with it.
 *   In:          r0 = kernel address (even), r1 = device tree for the
 *                kernel, r2 = the tree's size in bytes; HYP mode, or a PL1
 *                mode with an SPSR (the boot-mode record goes there)
 *   Out:         joins the road with kernel_addr (CACHES_OFF_FLAG set when
 *                the road is to turn the caches on itself), machine =
 *                0xFFFFFFFF, boot_data = tree, sp = top of the start-up
 *                stack, SPSR = boot-mode record; HVBAR =
 *                handoff_hyp_vectors when the firmware's HYP MMU was on
 *   Changes:     everything; the caller's stack is abandoned
 *   Stack:       none
 *   MMU/caches:  the firmware's, on or off; left so
 *   Never returns.
 */
FUNC enter_boot_wrapper, .text.21_handoff
	bic	kernel_addr, r0, #CACHES_OFF_FLAG
	mov	boot_data, r1
	mov	tree_size, r2

	/* The code that may run with the MMU off, to memory. */
	adr	r1, stretch_start_distance
	ldr	r0, [r1]
	add	r0, r0, r1
	adr	r1, enter_boot_wrapper_end
	bl	clean_caches_range

	/* The boot-mode record. */
	mrs	r0, cpsr
	msr	spsr_cxsf, r0
	MODE_IS	r1, r0, PSR_MODE_HYP
	bne	3f
	mrc	HSCTLR(r1)
	tst	r1, #HSCTLR_M
	beq	2f

	/* HYP with the firmware's translation on: stay there; the final HVC
	 * (in HYP mode, slot 0x08) turns it off on the way to the kernel.
	 * The vector tables are A32 code. */
	bic	r1, r1, #HSCTLR_TE
	mcr	HSCTLR(r1)
	adr	r1, handoff_hyp_vectors
	mcr	HVBAR(r1)
	ARMV7_BEGIN
	isb
	ARMV7_END
	b	4f

	/* HYP with its MMU off: the stub, then SVC with A, I and F masked;
	 * the record says HYP, so the kernel is entered in HYP mode. */
2:	mov	r6, kernel_addr		/* prepare_hyp_stub changes kernel_addr and machine */
	bl	prepare_hyp_stub
	mov	kernel_addr, r6
	mrs	r0, cpsr
	SVC_PSR	r0, r0
	ERET_HYP_TO_SVC r0, r1, 1f
1:	msr	spsr_cxsf, #PSR_MODE_HYP
	orr	kernel_addr, kernel_addr, #CACHES_OFF_FLAG
	b	4f

	/* Any other mode: stay in it; the road turns the caches on only when
	 * the firmware left the MMU off. */
3:	mrc	SCTLR(r1)
	tst	r1, #SCTLR_M
	orreq	kernel_addr, kernel_addr, #CACHES_OFF_FLAG

	/* The whole tree to memory before the caches go off (nothing is
	 * cleaned while the flag is set). */
4:	mov	r0, boot_data
	add	r1, boot_data, tree_size
	bl	clean_caches_range

	adr	r0, stack_top_distance
	ldr	r1, [r0]
	add	sp, r0, r1
	mov	machine, #UEFI_MACHINE_NUMBER
	b	fix_pointers_and_clear_bss

stretch_start_distance:
	.word	cache_stretch_start - stretch_start_distance
stack_top_distance:
	.word	_stack_top - stack_top_distance
enter_boot_wrapper_end:
ENDFUNC enter_boot_wrapper
