/* CNTPCT and CNTFRQ for kit-bench's clock hooks (wrapper/bench_clock.cpp). */
#include "kirvo/asm.h"
#include "kirvo/cp15.h"

	.syntax unified

/* bench_clock_read
 *   In:          PL1
 *   Out:         r0 = CNTPCT low word, r1 = high word; 0 without the
 *                generic timer (the kit boots on every processor of the
 *                tests)
 *   Changes:     r2, flags
 *   Stack:       none
 */
FUNC bench_clock_read, .text.bench_clock_read
	mov	r2, lr
	bl	has_generic_timer
	movne	r0, #0
	movne	r1, #0
	movne	pc, r2
	ARMV7_BEGIN
	mrrc	CNTPCT(r0, r1)
	ARMV7_END
	mov	pc, r2
ENDFUNC bench_clock_read

/* bench_clock_frequency
 *   In:          PL1
 *   Out:         r0 = CNTFRQ, the timer's ticks per second as firmware set
 *                it; 0 without the generic timer
 *   Changes:     r1, flags
 *   Stack:       none
 */
FUNC bench_clock_frequency, .text.bench_clock_frequency
	mov	r1, lr
	bl	has_generic_timer
	mrceq	CNTFRQ(r0)
	movne	r0, #0
	mov	pc, r1
ENDFUNC bench_clock_frequency

/* has_generic_timer
 *   In:          PL1
 *   Out:         Z set when the processor has the generic timer
 *   Changes:     r0, flags
 *   Stack:       none
 */
LOCAL_FUNC has_generic_timer, .text.has_generic_timer
	mrc	MIDR(r0)
	mov	r0, r0, lsr #MIDR_ARCH_SHIFT
	and	r0, r0, #MIDR_ARCH_MASK
	cmp	r0, #MIDR_ARCH_CPUID
	bne	1f
	mrc	ID_PFR1(r0)
	tst	r0, #ID_PFR1_GENERIC_TIMER
	beq	1f
	cmp	r0, r0			/* Z set: present */
	mov	pc, lr
1:	movs	r0, #1			/* Z clear: absent */
	mov	pc, lr
ENDFUNC has_generic_timer
