/* cache_call(regs, fn): run a routine that has a register contract rather
 * than a calling convention. r0-r12 come from regs; the routine returns to
 * cache_call_return with lr, and r0-r12, lr and CPSR go back into regs. The
 * routine must keep sp (every contract under test does). */
	.syntax unified
	.arm
	.text
	.balign	4
	.global	cache_call
	.type	cache_call, %function
cache_call:
	push	{r4-r11, lr}
	push	{r0, r1}
	ldmia	r0, {r0-r12}
	mov	lr, pc				@ lr = cache_call_return
	ldr	pc, [sp, #4]
	.global	cache_call_return
cache_call_return:
	push	{r0-r12, lr}			@ 14 words
	mrs	r4, cpsr
	ldr	r5, [sp, #56]			@ regs
	mov	r6, #14
1:	pop	{r0}
	str	r0, [r5], #4
	subs	r6, r6, #1
	bne	1b
	str	r4, [r5]
	add	sp, sp, #8
	pop	{r4-r11, pc}
	.size	cache_call, . - cache_call
	.section .note.GNU-stack, "", %progbits
