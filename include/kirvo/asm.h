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

/* ARMv7 (virtualization extensions) instructions for the HYP paths of code
 * that is assembled for ARMv4: emitted as encodings, so the object keeps its
 * ARMv4 attributes. They run only on a processor that entered in HYP mode.
 *
 *   ERET              exception return from HYP mode (ELR_hyp, SPSR_hyp)
 *   HVC0              HVC #0
 *   ISB_SY            ISB SY (the CP15 barrier may be disabled in HYP mode)
 *   MSR_ELR_HYP rn    ELR_hyp = rn (banked-register MSR), rn = 0..14
 *   MRS_ELR_HYP rd    rd = ELR_hyp
 */
.macro ERET
	.inst	0xE160006E
.endm

.macro HVC0
	.inst	0xE1400070
.endm

.macro ISB_SY
	.inst	0xF57FF06F
.endm

.macro MSR_ELR_HYP rn
	.inst	0xE12EF300 | \rn
.endm

.macro MRS_ELR_HYP rd
	.inst	0xE10E0300 | (\rd << 12)
.endm

#endif /* __ASSEMBLER__ */

#endif
