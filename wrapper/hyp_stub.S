/* The hypervisor stub: when the processor starts in HYP mode, put the HYP
 * registers into a neutral state and install a vector table whose HYP-trap
 * slot serves two calls from SVC mode (HVC 0, number in r0, argument in
 * r1): set the HYP vector base, and continue at an address in HYP mode.
 *
 * No stack, no memory but the vector table. prepare_hyp_stub's mode test
 * runs on every processor (ARMv4 onward); everything past it runs only in
 * HYP mode, so only on ARMv7 with the virtualization extensions, and sits
 * in ARMV7_BEGIN blocks.
 */
#include "kirvo/asm.h"
#include "kirvo/cp15.h"
#include "kirvo/layout.h"
#include "kirvo/road_regs.h"

/* prepare_hyp_stub runs before the road gives kernel_addr and machine
 * their values, and works in them. */
stub_mode	.req	kernel_addr
stub_tmp	.req	machine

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
 * Outside HYP mode it writes no system register.
 *   In:          nothing
 *   Out:         stub_mode (r4) = mode field of CPSR
 *   Changes:     r4, r7 (kernel_addr, machine), flags; no other register
 *   Stack:       none
 *   MMU/caches:  in HYP mode, HYP translation and caches off after */
FUNC prepare_hyp_stub, .text.hyp_stub
	MODE_IS	stub_mode, cpsr, PSR_MODE_HYP
	movne	pc, lr

	ARMV7_BEGIN
	adr	stub_tmp, hyp_call_vectors
	mcr	HVBAR(stub_tmp)
	mov	stub_tmp, #0
	mcr	HCR(stub_tmp)			@ no traps, no routing to HYP
	mcr	HCPTR(stub_tmp)			@ no coprocessor traps
	mcr	HSTR(stub_tmp)			@ no system register traps
	mcr	HSCTLR(stub_tmp)		@ HYP translation and caches off, A32, little-endian
	mrc	HDCR(stub_tmp)
	and	stub_tmp, stub_tmp, #HDCR_HPMN	@ keep the counter split, drop every trap
	mcr	HDCR(stub_tmp)
	mrc	SCTLR(stub_tmp)
	orr	stub_tmp, stub_tmp, #SCTLR_CP15BEN
	bic	stub_tmp, stub_tmp, #(SCTLR_ITD | SCTLR_SED)
	bic	stub_tmp, stub_tmp, #(SCTLR_WXN | SCTLR_UWXN)
	mcr	SCTLR(stub_tmp)
	mrc	MIDR(stub_tmp)			@ so that SVC code (the cache table walk)
	mcr	VPIDR(stub_tmp)			@ reads the real identification
	mrc	MPIDR(stub_tmp)
	mcr	VMPIDR(stub_tmp)
	mrc	ID_PFR1(stub_tmp)
	tst	stub_tmp, #ID_PFR1_GIC_SYSREG
	beq	1f
	mrc	ICC_HSRE(stub_tmp)
	orr	stub_tmp, stub_tmp, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
	mcr	ICC_HSRE(stub_tmp)
	isb
	mrc	ICC_HSRE(stub_tmp)
	tst	stub_tmp, #ICC_HSRE_SRE
	movne	stub_tmp, #0
	mcrne	ICH_HCR(stub_tmp)
1:	mov	pc, lr
	ARMV7_END
ENDFUNC prepare_hyp_stub

/* hyp_call_handler: reached only through slot 0x14 of hyp_call_vectors.
 *   In:          HYP mode; the caller's r0 (call number), r1 (argument)
 *   Out:         r0 = the call's result, on the exception return
 *   Changes:     r0 only (and HVBAR for HYP_CALL_SET_VECTORS); the
 *                caller's flags come back with its status register
 *   Stack:       none */
FUNC hyp_call_handler, .text.hyp_stub
	ARMV7_BEGIN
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
	ARMV7_END
ENDFUNC hyp_call_handler

/* hyp_set_vector_base: make r0 the HYP vector base. Call it outside HYP
 * mode while hyp_call_vectors (or a copy of it) is installed; in HYP mode
 * its HVC lands in slot 0x08 of whatever table is installed.
 *   In:          r0 = new vector base (32-byte aligned)
 *   Out:         r0 = 0, r1 = the address
 *   Changes:     r0, r1
 *   Stack:       none */
FUNC hyp_set_vector_base, .text.hyp_stub
	ARMV7_BEGIN
	mov	r1, r0
	mov	r0, #HYP_CALL_SET_VECTORS
	hvc	#0
	mov	pc, lr
	ARMV7_END
ENDFUNC hyp_set_vector_base

/* hyp_jump_to: continue at r0 in HYP mode. No road calls it (the
 * hand-off enters HYP mode through its own vectors); tests do.
 *   In:          r0 = address (bit 0 selects Thumb, as with BX)
 *   Stack:       none
 *   Never returns. */
FUNC hyp_jump_to, .text.hyp_stub
	ARMV7_BEGIN
	mov	r1, r0
	mov	r0, #HYP_CALL_JUMP
	hvc	#0
	b	.
	ARMV7_END
ENDFUNC hyp_jump_to
