/* Symbol macros for every assembly file of the image.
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
 * Each FUNC switches to the named section, so a file may put routines in
 * different input sections; the linker script places them by section name.
 */
#ifndef KIRVO_ASM_H
#define KIRVO_ASM_H

#ifdef __ASSEMBLER__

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

#endif /* __ASSEMBLER__ */

#endif
