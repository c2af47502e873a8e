/* CNTPCT for the benchmark kit's clock (wrapper/bench_clock.h). */
#include "kirvo/asm.h"
#include "kirvo/cp15.h"

#define MIDR_ARCH_SHIFT        16
#define MIDR_ARCH_MASK         0xF
#define MIDR_ARCH_CPUID        0xF      /* feature registers present */
#define ID_PFR1_GENERIC_TIMER  0xF0000  /* bits 19-16 */

	.syntax unified

/* bench_clock_read
 *   out:      r0 = CNTPCT low word, r1 = high word; 0 without the generic
 *             timer (the kit boots on every processor of the tests)
 *   clobbers: flags
 *   state:    PL1
 */
FUNC bench_clock_read, .text.bench_clock_read
	mrc	MIDR(r0)
	mov	r0, r0, lsr #MIDR_ARCH_SHIFT
	and	r0, r0, #MIDR_ARCH_MASK
	cmp	r0, #MIDR_ARCH_CPUID
	bne	1f
	mrc	ID_PFR1(r0)
	tst	r0, #ID_PFR1_GENERIC_TIMER
	beq	1f
	ARMV7_BEGIN
	mrrc	p15, 0, r0, r1, c14
	ARMV7_END
	mov	pc, lr
1:	mov	r0, #0
	mov	r1, #0
	mov	pc, lr
ENDFUNC bench_clock_read
