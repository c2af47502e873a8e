/* Processor cache and MMU control, chosen per processor at run time.
 *
 * Three entry points name an operation (on, off, flush) in r3 and branch to
 * dispatch_cache_op, which finds the processor's row of cpu_cache_table by
 * its main ID and executes that row's slot for the operation in place. The
 * methods run before the stack is set and before the pointer fix-up: they
 * keep everything in registers, reach code and the table relative to the
 * program counter and touch no memory but the page directory (and, in
 * flush_v4, reads over the running code).
 *
 * Code order matters to the EFI entry, which cleans one range from
 * dispatch_cache_op to its own end before that code may run with the MMU
 * off: .text.10_cache_on holds enable_caches and everything that only runs
 * to turn the caches on; .text.20_cache_stretch holds the dispatcher, the
 * table, the off and the flush methods, in that order, directly before the
 * hand-off code.
 *
 * Everything here is A32 for ARMv4 (no BX, no Thumb). The few ARMv7
 * instructions sit in ARMV7_BEGIN blocks and run only on the rows whose
 * processors have them.
 */
#include "kirvo/asm.h"
#include "kirvo/cp15.h"
#include "kirvo/layout.h"
#include "kirvo/road_regs.h"

/* Byte offsets of the slots in a cpu_cache_row: the selectors in r3. */
#define CACHE_OP_ON     8
#define CACHE_OP_OFF    12
#define CACHE_OP_FLUSH  16
#define CACHE_ROW_SIZE  20

/* The page directory is 16 KiB aligned; the cacheable window is the 256 MiB
 * from the directory's 256 KiB boundary upward. */
#define DIRECTORY_ALIGN_SHIFT   14
#define WINDOW_ALIGN_SHIFT      18
#define WINDOW_SIZE             0x10000000

/* flush_v4 on a processor without a cache type register: evict 64 KiB in
 * 32-byte lines, more than any such data cache holds. */
#define EVICT_DEFAULT_SIZE      0x10000
#define EVICT_DEFAULT_LINE      32
#define EVICT_SIZE_UNIT         0x400   /* CTR size field 0 */
#define EVICT_LINE_UNIT         8       /* CTR line field 0 */
#define EVICT_START_ALIGN       64      /* the reads start at a 64-byte boundary */

/* Cacheable attribute bits (B, C, bit 4 and the section type) that the on
 * methods pass to build_identity_map: pre-ARMv7 formats want bit 4 set,
 * ARMv7 reads it as execute-never. */
#define ATTR_CACHEABLE_V4   (SECT_XN | SECT_C | SECT_B | SECT_TYPE)
#define ATTR_CACHEABLE_V7   (SECT_C | SECT_B | SECT_TYPE)

/* ------------------------------------------------------------------------
 * Turning the caches on
 * ---------------------------------------------------------------------- */

/* enable_caches: turn the caches on; with an MMU, over a one-to-one
 * section map 16 KiB below the kernel address. Called once per boot.
 *   In:          kernel_addr (r4), CACHES_OFF_FLAG clear
 *   Changes:     r0-r3, r6, r9-r12, lr, flags
 *   Keeps:       r4, r5, r7, r8, sp
 *   Stack:       none
 *   MMU/caches:  off at entry, on after */
FUNC enable_caches, .text.10_cache_on
	mov	r3, #CACHE_OP_ON
	b	dispatch_cache_op
ENDFUNC enable_caches

/* mpu_on_v4: protection unit with separate instruction and data registers
 * (ARM946-style). Region 7 covers the whole address space, cacheable,
 * bufferable, full access.
 *   Changes:     r0 */
FUNC mpu_on_v4, .text.10_cache_on
	mov	r0, #PU_REGION_ALL
	mcr	PU_REGION7_D(r0)
	mcr	PU_REGION7_I(r0)
	mov	r0, #PU_REGION7
	mcr	PU_DCACHEABLE(r0)
	mcr	PU_ICACHEABLE(r0)
	mcr	PU_BUFFERABLE(r0)
	mov	r0, #PU_REGION7_FULL
	mcr	PU_IACCESS(r0)
	mcr	PU_DACCESS(r0)
	mov	r0, #0
	mcr	CP15DSB(r0)
	mcr	ICIALLU(r0)
	mcr	DCIALL(r0)
	mrc	SCTLR(r0)
	orr	r0, r0, #SCTLR_I
	orr	r0, r0, #(SCTLR_CP15BEN | SCTLR_W | SCTLR_C | SCTLR_M)
	mcr	SCTLR(r0)
	mov	r0, #0
	mcr	ICIALLU(r0)
	mcr	DCIALL(r0)
	mov	pc, lr
ENDFUNC mpu_on_v4

/* mpu_on_v3: protection unit with one register of each kind (unified
 * cache, ARM740-style).
 *   Changes:     r0 */
FUNC mpu_on_v3, .text.10_cache_on
	mov	r0, #PU_REGION_ALL
	mcr	PU_REGION7_D(r0)
	mov	r0, #PU_REGION7
	mcr	PU_DCACHEABLE(r0)
	mcr	PU_BUFFERABLE(r0)
	mov	r0, #PU_REGION7_FULL
	mcr	PU_DACCESS(r0)
	mov	r0, #0
	mcr	CACHE_IALL_V3(r0)
	mrc	SCTLR(r0)
	orr	r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
	mcr	SCTLR(r0)
	mov	r0, #0
	mcr	CACHE_IALL_V3(r0)
	mov	pc, lr
ENDFUNC mpu_on_v3

/* mmu_on_v6: ARMv6 wants unaligned access support and no alignment
 * faults; otherwise the ARMv4 road.
 *   In:          as mmu_on_v4
 *   Changes:     as mmu_on_v4 */
FUNC mmu_on_v6, .text.10_cache_on
	mrc	SCTLR(r0)
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #SCTLR_U
	mcr	SCTLR(r0)
	b	mmu_on_v4
ENDFUNC mmu_on_v6

/* mmu_on_v4: section map, then MMU, caches and write buffer on.
 *   In:          kernel_addr (r4), CACHES_OFF_FLAG clear
 *   Changes:     r0-r3, r6, r9, r10, r12, lr */
FUNC mmu_on_v4, .text.10_cache_on
	mov	r12, lr
	mov	r6, #ATTR_CACHEABLE_V4
	bl	build_identity_map
	mov	r0, #0
	mcr	CP15DSB(r0)
	mcr	TLBIALL(r0)
	mrc	SCTLR(r0)
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_CP15BEN | SCTLR_P)
	bl	mmu_enable_tail
	mov	r0, #0
	mcr	TLBIALL(r0)
	mov	pc, r12
ENDFUNC mmu_on_v4

/* mmu_on_fa526: Faraday FA526, whose caches are invalidated together.
 *   In:          kernel_addr (r4), CACHES_OFF_FLAG clear
 *   Changes:     r0-r3, r6, r9, r10, r12, lr */
FUNC mmu_on_fa526, .text.10_cache_on
	mov	r12, lr
	mov	r6, #ATTR_CACHEABLE_V4
	bl	build_identity_map
	mov	r0, #0
	mcr	IDCIALL(r0)
	mcr	CP15DSB(r0)
	mcr	TLBIALL(r0)
	mrc	SCTLR(r0)
	orr	r0, r0, #SCTLR_I
	bl	mmu_enable_tail
	mov	r0, #0
	mcr	TLBIALL(r0)
	mov	pc, r12
ENDFUNC mmu_on_fa526

/* mmu_on_v7: ARMv7 (architecture code 0xF). Without a virtual memory
 * system the caches go on with translation off and no directory is built.
 *   In:          kernel_addr (r4), CACHES_OFF_FLAG clear
 *   Changes:     r0-r3, r6, r9-r12, lr */
FUNC mmu_on_v7, .text.10_cache_on
	ENABLE_CP15_BARRIERS r0
	mov	r12, lr
	mrc	ID_MMFR0(r11)
	ands	r11, r11, #ID_MMFR0_VMSA	@ r11 != 0: there is an MMU
	movne	r6, #ATTR_CACHEABLE_V7
	blne	build_identity_map
	mov	r0, #0
	mcr	CP15DSB(r0)
	cmp	r11, #0
	mcrne	TLBIALL(r0)
	mrc	SCTLR(r0)
	bic	r0, r0, #SCTLR_TRE
	bic	r0, r0, #SCTLR_A
	orr	r0, r0, #(SCTLR_I | SCTLR_RR)
	orr	r0, r0, #(SCTLR_CP15BEN | SCTLR_P | SCTLR_W | SCTLR_C)
	orr	r0, r0, #SCTLR_U
	cmp	r11, #0
	beq	2f
	orr	r0, r0, #SCTLR_M
	mrc	TTBCR(r1)
	bic	r1, r1, #TTBCR_EAE
	bic	r1, r1, #(TTBCR_PD0 | TTBCR_N)
	mcr	TTBR0(r3)
	mov	r2, #DACR_D0_CLIENT
	mcr	DACR(r2)
	mcr	TTBCR(r1)
2:	mcr	CP15ISB(r1)
	mcr	SCTLR(r0)
	mrc	SCTLR(r0)
	mov	r0, #0
	mcr	CP15ISB(r0)
	mov	pc, r12
ENDFUNC mmu_on_v7

/* build_identity_map: write the 4096 one-to-one section descriptors.
 * The 256 MiB window from the directory's 256 KiB boundary upward is
 * cacheable, everything else uncached and execute-never; the section
 * holding this code and the one after it are cacheable wherever they are.
 * Running code in the last section (4095) has no section after it: only
 * that one entry is rewritten, nothing is written past the directory.
 * Called with bl from the MMU on methods.
 *   In:          kernel_addr (r4), r6 = cacheable attribute bits
 *   Out:         r3 = directory base ((kernel_addr - 16 KiB) rounded down
 *                to 16 KiB)
 *   Changes:     r0-r3, r9, r10, flags
 *   Stack:       none */
FUNC build_identity_map, .text.10_cache_on
	sub	r3, kernel_addr, #PAGE_DIRECTORY_SIZE
	mov	r3, r3, lsr #DIRECTORY_ALIGN_SHIFT
	mov	r3, r3, lsl #DIRECTORY_ALIGN_SHIFT	@ directory base
	mov	r9, r3, lsr #WINDOW_ALIGN_SHIFT
	mov	r9, r9, lsl #WINDOW_ALIGN_SHIFT	@ lo: 256 KiB boundary
	add	r10, r9, #WINDOW_SIZE		@ hi; wraps below lo when lo >= 0xF0000000,
						@ and then no section is in the window
	mov	r0, r3
	mov	r1, #0				@ section base
1:	orr	r2, r1, #SECT_AP_RW
	cmp	r1, r9
	bcc	2f
	cmp	r1, r10
	bcs	2f
	orr	r2, r2, r6
	orr	r2, r2, #SECT_TYPE
	b	3f
2:	orr	r2, r2, #(SECT_XN | SECT_TYPE)
3:	str	r2, [r0], #4
	adds	r1, r1, #SECTION_SIZE
	bne	1b				@ until the section base wraps to 0

	adr	r1, .
	mov	r1, r1, lsr #SECTION_SHIFT	@ section index of the running code
	orr	r2, r6, #SECT_AP_RW
	orr	r2, r2, #SECT_TYPE
	orr	r2, r2, r1, lsl #SECTION_SHIFT
	str	r2, [r3, r1, lsl #2]
	add	r1, r1, #1
	cmp	r1, #(1 << (32 - SECTION_SHIFT))
	addne	r2, r2, #SECTION_SIZE
	strne	r2, [r3, r1, lsl #2]
	mov	pc, lr
ENDFUNC build_identity_map

/* mmu_enable_tail: point the MMU at the directory and switch it on.
 *   In:          r0 = SCTLR value to complete, r3 = directory base
 *   Changes:     r0, r1
 * The SCTLR write, its read-back and the return sit in one 32-byte aligned
 * group, so that all three come from one cache line while translation
 * switches on; the return address depends on the value read, so it waits
 * for the read. */
FUNC mmu_enable_tail, .text.10_cache_on
	orr	r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
	mcr	TTBR0(r3)
	mov	r1, #DACR_ALL_MANAGER
	mcr	DACR(r1)
	b	mmu_enable_group
	.balign	32				@ filled with no-operation instructions
	.global	mmu_enable_group
	.hidden	mmu_enable_group
mmu_enable_group:
	mcr	SCTLR(r0)
	mrc	SCTLR(r0)
	sub	pc, lr, r0, lsr #32
ENDFUNC mmu_enable_tail

/* ------------------------------------------------------------------------
 * The stretch: dispatcher, table, off and flush methods
 * ---------------------------------------------------------------------- */

/* dispatch_cache_op: execute the processor's slot for one operation.
 * Row 18 matches every main ID, so the walk always ends.
 *   In:          r3 = selector (CACHE_OP_*), the operation's own inputs
 *   Out:         r9 = main ID (for the method), r12 = the matching row
 *   Changes:     r1, r2, r9, r12, flags; then whatever the method changes */
FUNC dispatch_cache_op, .text.20_cache_stretch
	mrc	MIDR(r9)
	adr	r12, cpu_cache_table
1:	ldmia	r12, {r1, r2}			@ id_value, id_mask
	eor	r1, r1, r9
	tst	r1, r2
	addeq	pc, r12, r3
	add	r12, r12, #CACHE_ROW_SIZE
	b	1b
ENDFUNC dispatch_cache_op

/* One slot: a branch that keeps lr, or a plain return. */
.macro cache_slot method
	.ifc	\method, return
	mov	pc, lr
	.else
	b	\method
	.endif
.endm

/* The rows' main ID values and masks: a row matches a main ID that agrees
 * with its value in every bit of its mask. Implementer in bits 31-24 (0x41
 * ARM, 0x44 Digital Equipment, 0x56 Marvell, 0x66 Faraday, 0x69 Intel),
 * architecture code in bits 19-16 (2 ARMv4T, 5 ARMv5TE, 6 ARMv5TEJ,
 * 7 ARMv6, 0xF: see the feature registers), part number in bits 15-4. The
 * specific rows come before those that match by architecture alone. */
#define ARM_OLD_ID          0x41000000  /* ARM, ID bits 15-12 = 0 (ARM610 and earlier) */
#define ARM_OLD_MASK        0xFF00F000
#define ARM7_V3_ID          0x41007000  /* ARM7 before ARMv4T: bits 23-19 = 0, parts 0x700-0x71F */
#define ARM7_V3_MASK        0xFFF8FE00
#define ARM720T_ID          0x41807200  /* 0x418072xx */
#define ARM720T_MASK        0xFFFFFF00
#define ARM74X_ID           0x41007400  /* ARM740T-style protection unit, part 0x74x */
#define ARM74X_MASK         0xFF00FF00
#define ARM94X_ID           0x41009400  /* ARM94x protection unit, part 0x94x */
#define ARM94X_MASK         0xFF00FF00
#define ARM926_ID           0x41069260  /* ARM926EJ-S: architecture 6, part 0x926 */
#define ARM926_MASK         0xFF0FFFF0
#define ARM7_ANY_ID         0x00007000  /* any implementer, ID bits 15-12 = 7 (ARM7 family) */
#define ARM7_ANY_MASK       0x0000F000
#define SA110_ID            0x4401A100  /* DEC SA-110: 0x4401A100-0x4401A11F */
#define SA110_MASK          0xFFFFFFE0
#define SA1100_ID           0x6901B110  /* Intel SA-1100/SA-1110: 0x6901B110-0x6901B11F */
#define SA1100_MASK         0xFFFFFFF0
#define MARVELL_569_ID      0x56056900  /* Marvell 0x560569xx */
#define MARVELL_569_MASK    0xFFFFFF00
#define MARVELL_158_ID      0x56158000  /* Marvell 0x56158xxx */
#define MARVELL_158_MASK    0xFFFFF000
#define MARVELL_V5TE_ID     0x56050000  /* Marvell, architecture 5 */
#define MARVELL_V5TE_MASK   0xFF0F0000
#define FA526_ID            0x66015261  /* Faraday FA526: part 0x526, bits 16 and 0 set */
#define FA526_MASK          0xFF01FFF1
#define ARCH_MASK           0x000F0000  /* the architecture code alone */
#define ARCH_V4T_ID         0x00020000
#define ARCH_V5TE_ID        0x00050000
#define ARCH_V5TEJ_ID       0x00060000
#define ARCH_CPUID_ID       0x000F0000  /* ARMv7 and later (and some ARMv6) */
#define ARM11_V6_ID         0x0007B000  /* architecture 7 (ARMv6), ID bits 15-12 = 0xB (ARM11) */
#define ARM11_V6_MASK       0x000FF000
#define ANY_ID              0x00000000  /* every other processor: nothing to do */
#define ANY_MASK            0x00000000

/* One cpu_cache_row: id_value, id_mask and the on, off and flush slots. */
.macro cache_row id_value, id_mask, on, off, flush
	.word	\id_value, \id_mask
	cache_slot \on
	cache_slot \off
	cache_slot \flush
.endm

	.section .text.20_cache_stretch, "ax", %progbits
	.balign	4
	.global	cpu_cache_table
	.hidden	cpu_cache_table
	.type	cpu_cache_table, %object
cpu_cache_table:
	/*  0 */ cache_row ARM_OLD_ID,       ARM_OLD_MASK,       return, return, return
	/*  1 */ cache_row ARM7_V3_ID,       ARM7_V3_MASK,       return, return, return
	/*  2 */ cache_row ARM720T_ID,       ARM720T_MASK,       mmu_on_v4, mmu_off_v4, return
	/*  3 */ cache_row ARM74X_ID,        ARM74X_MASK,        mpu_on_v3, mpu_off_v3, flush_v3
	/*  4 */ cache_row ARM94X_ID,        ARM94X_MASK,        mpu_on_v4, mpu_off_v4, flush_mpu_v4
	/*  5 */ cache_row ARM926_ID,        ARM926_MASK,        mmu_on_v4, mmu_off_v4, flush_v5tej
	/*  6 */ cache_row ARM7_ANY_ID,      ARM7_ANY_MASK,      return, return, return
	/*  7 */ cache_row SA110_ID,         SA110_MASK,         mmu_on_v4, mmu_off_v4, flush_v4
	/*  8 */ cache_row SA1100_ID,        SA1100_MASK,        mmu_on_v4, mmu_off_v4, flush_v4
	/*  9 */ cache_row MARVELL_569_ID,   MARVELL_569_MASK,   mmu_on_v4, mmu_off_v4, flush_v4
	/* 10 */ cache_row MARVELL_158_ID,   MARVELL_158_MASK,   mmu_on_v4, mmu_off_v4, flush_v5tej
	/* 11 */ cache_row MARVELL_V5TE_ID,  MARVELL_V5TE_MASK,  mmu_on_v4, mmu_off_v4, flush_v5tej
	/* 12 */ cache_row FA526_ID,         FA526_MASK,         mmu_on_fa526, mmu_off_v4, flush_fa526
	/* 13 */ cache_row ARCH_V4T_ID,      ARCH_MASK,          mmu_on_v4, mmu_off_v4, flush_v4
	/* 14 */ cache_row ARCH_V5TE_ID,     ARCH_MASK,          mmu_on_v4, mmu_off_v4, flush_v4
	/* 15 */ cache_row ARCH_V5TEJ_ID,    ARCH_MASK,          mmu_on_v4, mmu_off_v4, flush_v5tej
	/* 16 */ cache_row ARM11_V6_ID,      ARM11_V6_MASK,      mmu_on_v6, mmu_off_v4, flush_v6
	/* 17 */ cache_row ARCH_CPUID_ID,    ARCH_MASK,          mmu_on_v7, mmu_off_v7, flush_v7
	/* 18 */ cache_row ANY_ID,           ANY_MASK,           return, return, return
	.size	cpu_cache_table, . - cpu_cache_table

/* disable_caches: MMU (or protection unit) and data cache off. SCTLR.I is
 * left as it is. Data is not cleaned here: call clean_caches_range first.
 *   Changes:     r0-r3, r9, r12, flags
 *   Keeps:       r4-r8, r10, r11, sp, lr
 *   Stack:       none
 *   MMU/caches:  MMU and data cache off after */
FUNC disable_caches, .text.20_cache_stretch
	mov	r3, #CACHE_OP_OFF
	b	dispatch_cache_op
ENDFUNC disable_caches

/* The off methods.
 *   Changes:     r0 (mpu_off_v4, mpu_off_v3, mmu_off_v4); r0, r3
 *                (mmu_off_v7) */
FUNC mpu_off_v4, .text.20_cache_stretch
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
	mcr	SCTLR(r0)
	mov	r0, #0
	mcr	CP15DSB(r0)
	mcr	DCIALL(r0)
	mcr	ICIALLU(r0)
	mov	pc, lr
ENDFUNC mpu_off_v4

FUNC mpu_off_v3, .text.20_cache_stretch
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
	mcr	SCTLR(r0)
	mov	r0, #0
	mcr	CACHE_IALL_V3(r0)
	mov	pc, lr
ENDFUNC mpu_off_v3

FUNC mmu_off_v4, .text.20_cache_stretch
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_W | SCTLR_C | SCTLR_M)
	mcr	SCTLR(r0)
	mov	r0, #0
	mcr	IDCIALL(r0)
	mcr	TLBIALL(r0)
	mov	pc, lr
ENDFUNC mmu_off_v4

/* The write buffer bit stays as it is on ARMv7 (it reads as one there).
 * In HYP mode the CP15 barrier operations are undefined while
 * HSCTLR.CP15BEN is clear, and firmware may leave it so; this method and
 * flush_v7, which run there on the UEFI road, use the DSB and ISB
 * instructions instead, which every processor with HYP mode has. HSCTLR
 * itself stays as the firmware set it. */
FUNC mmu_off_v7, .text.20_cache_stretch
	mrc	SCTLR(r0)
	bic	r0, r0, #(SCTLR_C | SCTLR_M)
	mcr	SCTLR(r0)
	mov	r0, #0
	mcr	TLBIALL(r0)
	mcr	BPIALL(r0)
	MODE_IS	r3, cpsr, PSR_MODE_HYP
	beq	1f
	mcr	CP15DSB(r0)
	mcr	CP15ISB(r0)
	mov	pc, lr
1:	ARMV7_BEGIN
	dsb
	isb
	ARMV7_END
	mov	pc, lr
ENDFUNC mmu_off_v7

/* clean_caches_range: write dirty data back (over [r0, r1) on ARMv7 with
 * by-address maintenance only, the whole data cache elsewhere) and
 * invalidate the instruction cache. With CACHES_OFF_FLAG set in kernel_addr the
 * caches were never turned on here: no data is cleaned, but the ARMv6 and
 * ARMv7 methods still invalidate the instruction cache (it may be on, and
 * code may just have been copied).
 *   In:          r0 = start, r1 = end (exclusive), kernel_addr (r4) bit 0 =
 *                CACHES_OFF_FLAG
 *   Changes:     r0-r3, r9-r12, flags
 *   Keeps:       r4-r8, sp, lr
 *   Stack:       none */
FUNC clean_caches_range, .text.20_cache_stretch
	mov	r11, r1				@ the table walk uses r1 and r2
	mov	r3, #CACHE_OP_FLUSH
	b	dispatch_cache_op
ENDFUNC clean_caches_range

/* flush_v3: unified ARMv3 cache, invalidated whole.
 *   Changes:     r0 */
FUNC flush_v3, .text.20_cache_stretch
	tst	kernel_addr, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r0, #0
	mcr	CACHE_IALL_V3(r0)
	mov	pc, lr
ENDFUNC flush_v3

/* flush_mpu_v4: clean and invalidate all 8 segments x 64 entries by index,
 * then invalidate. The index loop comes first: invalidating the whole data
 * cache before it would throw away the dirty lines it is there to write
 * back.
 *   Changes:     r0-r3 */
FUNC flush_mpu_v4, .text.20_cache_stretch
	tst	kernel_addr, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r1, #((DCCIINDEX_SEGMENTS - 1) << DCCIINDEX_SEGMENT_SHIFT)
1:	mov	r2, #((DCCIINDEX_ENTRIES - 1) << DCCIINDEX_ENTRY_SHIFT)
2:	orr	r3, r1, r2
	mcr	DCCIINDEX(r3)
	subs	r2, r2, #(1 << DCCIINDEX_ENTRY_SHIFT)
	bcs	2b				@ until the entry passes below 0
	subs	r1, r1, #(1 << DCCIINDEX_SEGMENT_SHIFT)
	bcs	1b
	mov	r0, #0
	mcr	DCIALL(r0)
	mcr	ICIALLU(r0)
	mcr	CP15DSB(r0)
	mov	pc, lr
ENDFUNC flush_mpu_v4

/* flush_fa526: clean and invalidate the whole data cache.
 *   Changes:     r1 */
FUNC flush_fa526, .text.20_cache_stretch
	tst	kernel_addr, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r1, #0
	mcr	DCCIALL(r1)
	mcr	ICIALLU(r1)
	mcr	CP15DSB(r1)
	mov	pc, lr
ENDFUNC flush_fa526

/* flush_v5tej: test, clean and invalidate until no dirty line is left
 * (the operation sets Z then).
 *   Changes:     r1 */
FUNC flush_v5tej, .text.20_cache_stretch
	tst	kernel_addr, #CACHES_OFF_FLAG
	movne	pc, lr
1:	mrc	DCTCI(r15)
	bne	1b
	mov	r1, #0
	mcr	ICIALLU(r1)
	mcr	CP15DSB(r1)
	mov	pc, lr
ENDFUNC flush_v5tej

/* flush_v4: no clean operation: read a cache's worth of lines from the
 * running code, which evicts (and so writes back) every dirty line.
 *   In:          r9 = main ID (from the dispatcher)
 *   Changes:     r1, r2, r3, r11 */
FUNC flush_v4, .text.20_cache_stretch
	tst	kernel_addr, #CACHES_OFF_FLAG
	movne	pc, lr
	mov	r1, #EVICT_DEFAULT_SIZE
	mov	r2, #EVICT_DEFAULT_LINE
	mrc	CTR(r3)
	teq	r3, r9				@ no cache type register: reads as the main ID
	beq	1f
	mov	r2, r3, lsr #CTR_DSIZE_SHIFT
	and	r2, r2, #CTR_DSIZE_MASK
	mov	r1, #EVICT_SIZE_UNIT
	mov	r1, r1, lsl r2
	tst	r3, #CTR_DSIZE_M
	addne	r1, r1, r1, lsr #1
	mov	r3, r3, lsr #CTR_DLEN_SHIFT
	and	r3, r3, #CTR_DLEN_MASK
	mov	r2, #EVICT_LINE_UNIT
	mov	r2, r2, lsl r3
1:	bic	r11, pc, #(EVICT_START_ALIGN - 1)
	add	r1, r11, r1
2:	ldr	r3, [r11], r2
	cmp	r11, r1
	bcc	2b
	mov	r1, #0
	mcr	ICIALLU(r1)
	mcr	DCIALL(r1)
	mcr	CP15DSB(r1)
	mov	pc, lr
ENDFUNC flush_v4

/* flush_v6: ARM11.
 *   Changes:     r1 */
FUNC flush_v6, .text.20_cache_stretch
	mov	r1, #0
	tst	kernel_addr, #CACHES_OFF_FLAG
	mcreq	DCCIALL(r1)
	mcr	ICIALLU(r1)
	mcreq	UCCIALL(r1)
	mcr	CP15DSB(r1)
	mov	pc, lr
ENDFUNC flush_v6

/* flush_v7: whole-cache clean where the L1 offers it, otherwise every
 * line of [r0, r11) by address.
 *   In:          r0 = start, r11 = end (exclusive; 0 means the top of memory)
 *   Changes:     r0, r1, r2, r3, r10, r11 */
FUNC flush_v7, .text.20_cache_stretch
	ENABLE_CP15_BARRIERS r2
	tst	kernel_addr, #CACHES_OFF_FLAG
	bne	4f
	mrc	ID_MMFR1(r10)
	tst	r10, #ID_MMFR1_L1_WHOLE
	beq	2f
	mov	r10, #0
	mcr	DCCIALL(r10)
	b	4f
2:	mrc	CTR(r2)
	mov	r2, r2, lsr #CTR_DMINLINE_SHIFT
	and	r2, r2, #CTR_DMINLINE_MASK
	mov	r10, #CTR_DMINLINE_UNIT
	mov	r10, r10, lsl r2		@ line size in bytes
	sub	r1, r10, #1
	bic	r0, r0, r1			@ first line
	sub	r11, r11, #1
	bic	r11, r11, r1			@ last line
	cmp	r0, r11
	bhi	4f				@ empty range
3:	mcr	DCCIMVAC(r0)
	cmp	r0, r11				@ compare before the step: the last line
	add	r0, r0, r10			@ may be the top of the address space
	bne	3b
4:	mov	r10, #0
	MODE_IS	r3, cpsr, PSR_MODE_HYP
	beq	5f
	mcr	CP15DSB(r10)
	mcr	ICIALLU(r10)
	mcr	CP15DSB(r10)
	mcr	CP15ISB(r10)
	mov	pc, lr
5:	ARMV7_BEGIN
	dsb
	mcr	ICIALLU(r10)
	dsb
	isb
	ARMV7_END
	mov	pc, lr
ENDFUNC flush_v7
