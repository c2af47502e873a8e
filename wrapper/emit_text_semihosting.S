/* The output hook of the test kit: the text goes to the debugger (QEMU)
 * through the ARM semihosting operation SYS_WRITE0. */
#include "kirvo/asm.h"
#include "kirvo/layout.h"

#define SEMIHOSTING_SYS_WRITE0 0x04

	.syntax unified

/* emit_text
 *   In:          r0 = NUL-terminated text; any privileged mode
 *   Out:         nothing
 *   Changes:     r0, r1, flags (AAPCS-compatible)
 *   Stack:       one word (lr: a debug monitor that really takes the SVC
 *                exception in SVC mode overwrites lr_svc)
 *   MMU/caches:  as they are
 */
FUNC emit_text, .text.emit_text
	stmfd	sp!, {lr}
	mov	r1, r0
	mov	r0, #SEMIHOSTING_SYS_WRITE0
	svc	#SEMIHOSTING_SVC
	ldmfd	sp!, {pc}
ENDFUNC emit_text
