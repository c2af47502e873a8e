/* Entry of the bare-metal liblzma benchmark: a stack, then bench_main; the
 * generic timer read for it; semihosting output and exit. */
	.syntax unified
	.arm
	.section .text.start, "ax"
	.global _start
_start:
	ldr	sp, =stack_top
	bl	bench_main
	mov	r1, #0x20000
	orr	r1, r1, #0x26		/* ADP_Stopped_ApplicationExit */
	mov	r0, #0x18		/* SYS_EXIT */
	svc	#0x123456
1:	b	1b

	.global clock_read
clock_read:
	mrrc	p15, 0, r0, r1, c14	/* CNTPCT */
	bx	lr

	.global clock_frequency
clock_frequency:
	mrc	p15, 0, r0, c14, c0, 0	/* CNTFRQ */
	bx	lr

	.global put_text
put_text:
	mov	r1, r0
	mov	r0, #0x04		/* SYS_WRITE0 */
	svc	#0x123456
	bx	lr

	.bss
	.balign	8
	.space	0x10000
stack_top:
