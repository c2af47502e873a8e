/* Test kernel entry. Entered at its first byte, at any address, in any
 * mode, with the MMU off. Captures what it was handed before anything else
 * touches a register, sets a stack at the top of its zero-initialised tail
 * and calls kernel_main. Built for ARMv4 so it runs on every ARM CPU;
 * the few later instructions are only executed where the ID registers say
 * they exist. */
#include "tests/kernel/semihosting.h"

#define MODE_MASK        0x1F
#define MODE_USR         0x10
#define MODE_HYP         0x1A
#define MIDR_ARCH_SHIFT  16
#define MIDR_ARCH_CPUID  0xF      /* ARMv7 and later: ID registers present */
#define PFR1_TIMER_SHIFT 16       /* ID_PFR1 generic timer field */

/* Layout of entry_state, shared with kernel_main.cpp. */
#define ES_R0      0
#define ES_R1      4
#define ES_R2      8
#define ES_CPSR    12
#define ES_SCTLR   16
#define ES_HSCTLR  20
#define ES_ADDR    24
#define ES_MIDR    28
#define ES_CNT_LO  32
#define ES_CNT_HI  36
#define ES_FLAGS   40
#define ES_SIZE    44
#define ESF_HYP    1
#define ESF_CNTPCT 2

	.syntax unified
	.arch armv4
	.arm
	.section .text.entry, "ax", %progbits
	.global kernel_start
	.type kernel_start, %function
kernel_start:
	/* r0-r2 are the hand-off; r3-r7 are free scratch from here on. */
	mov	r8, r0
	mov	r9, r1
	mov	r10, r2
	mrs	r11, cpsr
	adr	r12, kernel_start	/* run-time address */

	mov	r5, #0			/* flags */
	mov	r6, #0			/* CNTPCT low */
	mov	r7, #0			/* CNTPCT high */
	mov	r0, #0			/* MIDR, SCTLR, HSCTLR: 0 when unreadable */
	mov	r2, #0
	mov	r3, #0
	/* In user mode CP15 is out of reach: report the mode, not a fault. */
	and	r1, r11, #MODE_MASK
	cmp	r1, #MODE_USR
	beq	2f
	mrc	p15, 0, r0, c0, c0, 0	/* MIDR */
	mov	r1, r0, lsr #MIDR_ARCH_SHIFT
	and	r1, r1, #0xF
	cmp	r1, #MIDR_ARCH_CPUID
	bne	1f
	mrc	p15, 0, r1, c0, c1, 1	/* ID_PFR1 */
	mov	r1, r1, lsr #PFR1_TIMER_SHIFT
	ands	r1, r1, #0xF
	beq	1f
	/* mrrc p15, 0, r6, r7, c14: CNTPCT (not encodable for ARMv4) */
	.word	0xEC576F0E
	orr	r5, r5, #ESF_CNTPCT
1:
	mrc	p15, 0, r2, c1, c0, 0	/* SCTLR */
	and	r1, r11, #MODE_MASK
	cmp	r1, #MODE_HYP
	bne	2f
	mrc	p15, 4, r3, c1, c0, 0	/* HSCTLR */
	orr	r5, r5, #ESF_HYP
2:
	/* Stack at the top of the zero-initialised tail (linked at 0, so a
	 * link address is an offset from kernel_start). */
	ldr	r1, =kernel_stack_top
	add	sp, r12, r1
	sub	sp, sp, #ES_SIZE
	str	r8, [sp, #ES_R0]
	str	r9, [sp, #ES_R1]
	str	r10, [sp, #ES_R2]
	str	r11, [sp, #ES_CPSR]
	str	r2, [sp, #ES_SCTLR]
	str	r3, [sp, #ES_HSCTLR]
	str	r12, [sp, #ES_ADDR]
	str	r0, [sp, #ES_MIDR]
	str	r6, [sp, #ES_CNT_LO]
	str	r7, [sp, #ES_CNT_HI]
	str	r5, [sp, #ES_FLAGS]
	mov	r0, sp
	bl	kernel_main
3:	b	3b
	.ltorg
	.size kernel_start, . - kernel_start

/* semihost_call(op, arg): r0 = operation, r1 = parameter; returns r0. */
	.section .text.semihost_call, "ax", %progbits
	.global semihost_call
	.type semihost_call, %function
semihost_call:
	svc	SH_SVC_NUMBER
	mov	pc, lr
	.size semihost_call, . - semihost_call
