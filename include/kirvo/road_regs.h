/* Register names of the boot wrapper's road, for the start-up, hand-off,
 * cache and hypervisor-stub code. These registers hold their values from
 * the step that sets them to the jump into the kernel; every routine with
 * a register contract keeps them unless its banner names them under
 * "Changes:" (kirvo/asm.h gives the banner's words).
 *
 *   kernel_addr  r4  the kernel address; bit 0 is CACHES_OFF_FLAG
 *   machine      r7  the machine number for the kernel's r1
 *   boot_data    r8  the boot loader's r2 for the kernel's r2
 *   move_offset  r6  destination - source of a move, across its clean
 *
 * sp is the top of the start-up stack once set, and the SPSR of the
 * current mode is the boot-mode record.
 */
#ifndef KIRVO_ROAD_REGS_H
#define KIRVO_ROAD_REGS_H

#ifdef __ASSEMBLER__

kernel_addr	.req	r4
machine		.req	r7
boot_data	.req	r8
move_offset	.req	r6

#endif /* __ASSEMBLER__ */

#endif
