/* The hypervisor stub: when the processor starts in HYP mode, put the HYP
 * registers into a neutral state and install a vector table whose HYP-trap
 * slot serves two calls from SVC mode (HVC 0, number in r0, argument in
 * r1): set the HYP vector base, and continue at an address in HYP mode.
 *
 * No stack, no memory but the vector table. prepare_hyp_stub's mode test
 * runs on every processor (ARMv4 onward); everything past it runs only in
 * HYP mode, so only on ARMv7 with the virtualization extensions, and is
 * assembled for that architecture locally.
 */
#include "kirvo/asm.h"
#include "kirvo/cp15.h"
#include "kirvo/layout.h"

/* hyp_call_vectors: HYP vector table. Only the HYP-trap slot (HVC from
 * outside HYP mode) does anything; every other exception stops where it
 * lands, HVC from HYP mode included. */
FUNC_ALIGNED hyp_call_vectors, .text.hyp_stub, 5
	b	.				@ 0x00 not used
	b	.				@ 0x04 undefined instruction
	b	.				@ 0x08 HVC in HYP mode
	b	.				@ 0x0C prefetch abort
	b	.				@ 0x10 data abort
	b	hyp_call_handler		@ 0x14 HYP trap
	b	.				@ 0x18 IRQ
	b	.				@ 0x1C FIQ
ENDFUNC hyp_call_vectors

/* prepare_hyp_stub: neutralise HYP mode and install hyp_call_vectors.
 *   in:      nothing
 *   out:     r4 = mode field of CPSR
 *   changes: r4, r7, flags; no other register
 *   stack:   none; outside HYP mode it writes no system register */
FUNC prepare_hyp_stub, .text.hyp_stub
	mrs	r4, cpsr
	and	r4, r4, #PSR_MODE_MASK
	teq	r4, #PSR_MODE_HYP
	movne	pc, lr

	.arch	armv7-a
	.arch_extension virt
	adr	r7, hyp_call_vectors
	mcr	HVBAR(r7)
	mov	r7, #0
	mcr	HCR(r7)				@ no traps, no routing to HYP
	mcr	HCPTR(r7)			@ no coprocessor traps
	mcr	HSTR(r7)			@ no system register traps
	mcr	HSCTLR(r7)			@ HYP translation and caches off, A32, little-endian
	mrc	HDCR(r7)
	and	r7, r7, #HDCR_HPMN		@ keep the counter split, drop every trap
	mcr	HDCR(r7)
	mrc	SCTLR(r7)
	orr	r7, r7, #SCTLR_CP15BEN
	bic	r7, r7, #(SCTLR_ITD | SCTLR_SED)
	bic	r7, r7, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	SCTLR(r7)
	mrc	MIDR(r7)			@ so that SVC code (the cache table walk)
	mcr	VPIDR(r7)			@ reads the real identification
	mrc	MPIDR(r7)
	mcr	VMPIDR(r7)
	mrc	ID_PFR1(r7)
	tst	r7, #ID_PFR1_GIC_SYSREG
	beq	1f
	mrc	ICC_HSRE(r7)
	orr	r7, r7, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	mcr	ICC_HSRE(r7)
	isb
	mrc	ICC_HSRE(r7)
	tst	r7, #ICC_HSRE_SRE
	movne	r7, #0
	mcrne	ICH_HCR(r7)
1:	mov	pc, lr
	.arch	armv4
ENDFUNC prepare_hyp_stub

/* hyp_call_handler: reached only through slot 0x14 of hyp_call_vectors,
 * in HYP mode, with the caller's r0 (call number) and r1 (argument).
 * Changes r0 only (and HVBAR for HYP_CALL_SET_VECTORS); the caller's flags
 * come back with its status register on the exception return. */
FUNC hyp_call_handler, .text.hyp_stub
	.arch	armv7-a
	.arch_extension virt
	teq	r0, #HYP_CALL_SET_VECTORS
	beq	1f
	teq	r0, #HYP_CALL_JUMP
	bxeq	r1				@ stays in HYP; the caller's context is dropped
	movw	r0, #(HYP_CALL_UNKNOWN & 0xFFFF)
	movt	r0, #(HYP_CALL_UNKNOWN >> 16)
	eret
1:	mcr	HVBAR(r1)
	mov	r0, #0
	eret
	.arch	armv4
ENDFUNC hyp_call_handler

/* hyp_set_vector_base: make r0 the HYP vector base. Call it outside HYP
 * mode while hyp_call_vectors (or a copy of it) is installed; in HYP mode
 * its HVC lands in slot 0x08 of whatever table is installed.
 *   in:      r0 = new vector base (32-byte aligned)
 *   out:     r0 = 0, r1 = the address
 *   changes: r0, r1 */
FUNC hyp_set_vector_base, .text.hyp_stub
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTORS
	hvc	#0
	mov	pc, lr
	.arch	armv4
ENDFUNC hyp_set_vector_base

/* hyp_jump_to: continue at r0 in HYP mode; does not return.
 *   in:      r0 = address (bit 0 selects Thumb, as with BX) */
FUNC hyp_jump_to, .text.hyp_stub
	.arch	armv7-a
	.arch_extension virt
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	hvc	#0
	b	.
	.arch	armv4
ENDFUNC hyp_jump_to
