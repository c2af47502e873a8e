/* Symbol macros, and the instruction sequences that several routines
 * share, for every assembly file of the image.
 *
 *   FUNC name, section        opens a global function in its input section,
 *                             4-byte aligned (A32 only)
 *   FUNC_ALIGNED name, section, log2
 *                             the same with a stronger alignment (vector
 *                             tables want 32 bytes: log2 = 5)
 *   LOCAL_FUNC name, section  a file-local function
 *   ENDFUNC name              closes it: records the size
 *   DATA name, section        a global data object (4-byte aligned)
 *   ENDDATA name              records its size
 *
 *   ARMV7_BEGIN ... ARMV7_END
 *                             ARMv7 instructions in ARMv4 code (below)
 *
 *   MODE_IS rt, psr, mode     Z set when the mode field is \mode
 *   SVC_PSR rd, rs            a status word for SVC mode, IRQ and FIQ masked
 *   ERET_HYP_TO_SVC psr, rt, target
 *                             from HYP mode into SVC mode at \target
 *   ENABLE_CP15_BARRIERS rt   SCTLR.CP15BEN on, and in effect
 *
 * Each FUNC switches to the named section, so a file may put routines in
 * different input sections; the linker script places them by section name.
 *
 * A routine with a register contract opens with a banner in these words,
 * each line only where it says something:
 *
 *   In:          registers and state it reads, the mode it runs in
 *   Out:         registers and state it leaves for the caller
 *   Changes:     every other register (and flags) it may change
 *   Keeps:       registers a caller relies on across it
 *   Stack:       what it needs of sp ("none": sp need not be set)
 *   MMU/caches:  the state it expects or leaves them in
 *
 * and "Never returns." where it does not.
 */
#ifndef KIRVO_ASM_H
#define KIRVO_ASM_H

#ifdef __ASSEMBLER__

#include "kirvo/cp15.h"

.macro FUNC_ALIGNED name, section, log2
	.section \section, "ax", %progbits
	.arm
	.balign (1 << \log2)
	.global \name
	.hidden \name
	.type \name, %function
\name:
.endm

.macro FUNC name, section
	FUNC_ALIGNED \name, \section, 2
.endm

.macro LOCAL_FUNC name, section
	.section \section, "ax", %progbits
	.arm
	.balign 4
	.type \name, %function
\name:
.endm

.macro ENDFUNC name
	.size \name, . - \name
.endm

.macro DATA name, section
	.section \section, "aw", %progbits
	.balign 4
	.global \name
	.hidden \name
	.type \name, %object
\name:
.endm

.macro ENDDATA name
	.size \name, . - \name
.endm

/* ARMv7 code inside an object assembled for ARMv4: between ARMV7_BEGIN
 * and ARMV7_END the assembler takes ARMv7-A instructions, those of the
 * virtualization extensions included (ERET, HVC, MSR ELR_hyp, ISB, DSB,
 * MOVW), by name. An object's architecture attributes follow the
 * architecture in force at its end, so it stays an ARMv4 object as long as
 * every block is closed. What runs between the two must run only on a
 * processor that has those instructions: in HYP mode, or after a test of
 * the feature registers.
 */
.macro ARMV7_BEGIN
	.arch	armv7-a
	.arch_extension virt
.endm

.macro ARMV7_END
	.arch	armv4
.endm

/* Z set when the mode field of \psr is \mode; \rt = that field. \psr is a
 * register (\rt may be the same one), or cpsr or spsr, read into \rt. */
.macro MODE_IS rt, psr, mode
	.ifc	\psr, cpsr
	mrs	\rt, cpsr
	and	\rt, \rt, #PSR_MODE_MASK
	.else
	.ifc	\psr, spsr
	mrs	\rt, spsr
	and	\rt, \rt, #PSR_MODE_MASK
	.else
	and	\rt, \psr, #PSR_MODE_MASK
	.endif
	.endif
	teq	\rt, #\mode
.endm

/* \rd = the status word \rs with the mode field SVC and IRQ and FIQ
 * masked: the mode in which the road leaves the one it was started in.
 * Written to the control byte of CPSR it leaves A as it was; from HYP
 * mode, ERET_HYP_TO_SVC takes it on. */
.macro SVC_PSR rd, rs
	bic	\rd, \rs, #PSR_MODE_MASK
	orr	\rd, \rd, #(PSR_MODE_SVC | PSR_I | PSR_F)
.endm

/* Leaves HYP mode for SVC mode at \target by exception return, with A
 * masked as well: \psr holds SVC_PSR's value, and the return writes the
 * whole of it. Changes \psr, \rt and SPSR_hyp, ELR_hyp. HYP mode only. */
.macro ERET_HYP_TO_SVC psr, rt, target
	orr	\psr, \psr, #PSR_A
	msr	spsr_cxsf, \psr		/* SPSR_hyp */
	adr	\rt, \target
	ARMV7_BEGIN
	msr	ELR_hyp, \rt
	eret
	ARMV7_END
.endm

/* Turns SCTLR.CP15BEN on where it is off and makes the write take effect.
 * ARMv7 needs the ISB instruction for it; the ARMv6 processors that also
 * report architecture code 0xF (ARM1176, ARM11MPCore) have no such
 * instruction, but there the CP15 barrier operation works without the
 * enable. ID_ISAR4 tells which. Changes \rt and the flags. Processors
 * with MIDR_ARCH_CPUID only. */
.macro ENABLE_CP15_BARRIERS rt
	mrc	SCTLR(\rt)
	tst	\rt, #SCTLR_CP15BEN
	bne	.Lcp15_barriers_on\@
	orr	\rt, \rt, #SCTLR_CP15BEN
	mcr	SCTLR(\rt)
	mrc	ID_ISAR4(\rt)
	tst	\rt, #ID_ISAR4_BARRIERS
	mcreq	CP15ISB(\rt)
	beq	.Lcp15_barriers_on\@
	ARMV7_BEGIN
	isb
	ARMV7_END
.Lcp15_barriers_on\@:
.endm

#endif /* __ASSEMBLER__ */

#endif
