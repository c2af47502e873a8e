/* The system-control coprocessor (p15) registers and operations, the HYP
 * registers, their control bits, the first-level section descriptor and the
 * program status register fields: each named once here, for assembly and
 * C++ alike.
 *
 * A register name is a function-like macro of the transfer register that
 * expands to the whole operand list, so assembly reads
 *
 *     mrc SCTLR(r0)
 *     mcr TLBIALL(r0)
 *
 * and C++ uses the read_* / write_* accessors below (ARMv7 code only). Bit
 * constants are plain numbers without suffixes, so the assembler, the linker
 * script preprocessor and C++ all read them.
 */
#ifndef KIRVO_CP15_H
#define KIRVO_CP15_H

/* Identification. */
#define MIDR(rt)        p15, 0, rt, c0, c0, 0   /* main ID */
#define CTR(rt)         p15, 0, rt, c0, c0, 1   /* cache type */
#define MPIDR(rt)       p15, 0, rt, c0, c0, 5   /* multiprocessor affinity */
#define ID_PFR1(rt)     p15, 0, rt, c0, c1, 1   /* processor feature 1 */
#define ID_MMFR0(rt)    p15, 0, rt, c0, c1, 4   /* memory model feature 0 */
#define ID_MMFR1(rt)    p15, 0, rt, c0, c1, 5   /* memory model feature 1 */
#define ID_ISAR4(rt)    p15, 0, rt, c0, c2, 4   /* instruction set attribute 4 */

/* Control and translation. */
#define SCTLR(rt)       p15, 0, rt, c1, c0, 0   /* system control */
#define TTBR0(rt)       p15, 0, rt, c2, c0, 0   /* translation table base 0 */
#define TTBCR(rt)       p15, 0, rt, c2, c0, 2   /* translation table base control */
#define DACR(rt)        p15, 0, rt, c3, c0, 0   /* domain access control */

/* Protection unit (ARMv3/ARMv4 processors without an MMU). Only region 7
 * is used: it covers the whole address space. */
#define PU_DCACHEABLE(rt)   p15, 0, rt, c2, c0, 0   /* data/unified cacheable bits */
#define PU_ICACHEABLE(rt)   p15, 0, rt, c2, c0, 1   /* instruction cacheable bits */
#define PU_BUFFERABLE(rt)   p15, 0, rt, c3, c0, 0   /* write buffer bits */
#define PU_DACCESS(rt)      p15, 0, rt, c5, c0, 0   /* data/unified access permissions */
#define PU_IACCESS(rt)      p15, 0, rt, c5, c0, 1   /* instruction access permissions */
#define PU_REGION7_D(rt)    p15, 0, rt, c6, c7, 0   /* region 7 base and size, data/unified */
#define PU_REGION7_I(rt)    p15, 0, rt, c6, c7, 1   /* region 7 base and size, instruction */

/* Cache, barrier and TLB operations (writes). */
#define CACHE_IALL_V3(rt)   p15, 0, rt, c7, c0, 0   /* ARMv3: invalidate the whole cache */
#define ICIALLU(rt)     p15, 0, rt, c7, c5, 0   /* invalidate entire instruction cache */
#define CP15ISB(rt)     p15, 0, rt, c7, c5, 4   /* instruction barrier (prefetch flush) */
#define BPIALL(rt)      p15, 0, rt, c7, c5, 6   /* invalidate entire branch predictor */
#define DCIALL(rt)      p15, 0, rt, c7, c6, 0   /* invalidate entire data cache */
#define IDCIALL(rt)     p15, 0, rt, c7, c7, 0   /* invalidate instruction and data caches */
#define CP15DSB(rt)     p15, 0, rt, c7, c10, 4  /* data barrier (drain write buffer) */
#define DCCIALL(rt)     p15, 0, rt, c7, c14, 0  /* clean and invalidate entire data cache */
#define DCCIMVAC(rt)    p15, 0, rt, c7, c14, 1  /* clean and invalidate line by address to PoC */
#define DCCIINDEX(rt)   p15, 0, rt, c7, c14, 2  /* clean and invalidate entry by index */
#define DCTCI(rt)       p15, 0, rt, c7, c14, 3  /* test, clean and invalidate: read into APSR */
#define UCCIALL(rt)     p15, 0, rt, c7, c15, 0  /* clean and invalidate entire unified cache */
#define TLBIALL(rt)     p15, 0, rt, c8, c7, 0   /* invalidate entire unified TLB */

/* Generic timer. CNTPCT is a 64-bit register: mrrc CNTPCT(low, high). */
#define CNTFRQ(rt)      p15, 0, rt, c14, c0, 0  /* generic timer frequency (Hz) */
#define CNTPCT(lo, hi)  p15, 0, lo, hi, c14     /* physical count */

/* HYP mode (virtualization extensions). */
#define VPIDR(rt)       p15, 4, rt, c0, c0, 0   /* virtualized main ID */
#define VMPIDR(rt)      p15, 4, rt, c0, c0, 5   /* virtualized multiprocessor affinity */
#define HSCTLR(rt)      p15, 4, rt, c1, c0, 0   /* HYP system control */
#define HCR(rt)         p15, 4, rt, c1, c1, 0   /* HYP configuration */
#define HDCR(rt)        p15, 4, rt, c1, c1, 1   /* HYP debug configuration */
#define HCPTR(rt)       p15, 4, rt, c1, c1, 2   /* HYP coprocessor trap */
#define HSTR(rt)        p15, 4, rt, c1, c1, 3   /* HYP system trap */
#define HVBAR(rt)       p15, 4, rt, c12, c0, 0  /* HYP vector base */
#define ICC_HSRE(rt)    p15, 4, rt, c12, c9, 5  /* GIC HYP system register enable */
#define ICH_HCR(rt)     p15, 4, rt, c12, c11, 0 /* GIC HYP control */

/* SCTLR bits. Bits 4 and 5 predate ARMv6 as the 32-bit exception-handler
 * and data-address bits, which must be set there; ARMv7 reads bit 4 as one
 * and uses bit 5 as the CP15 barrier enable. */
#define SCTLR_M         0x1         /* MMU or protection unit on */
#define SCTLR_A         0x2         /* alignment fault checking */
#define SCTLR_C         0x4         /* data (or unified) cache on */
#define SCTLR_W         0x8         /* write buffer on */
#define SCTLR_P         0x10        /* 32-bit exception handlers (pre-ARMv6) */
#define SCTLR_CP15BEN   0x20        /* CP15 barriers enabled (ARMv7); 32-bit data (pre-ARMv6) */
#define SCTLR_ITD       0x80        /* IT instruction disable */
#define SCTLR_SED       0x100       /* SETEND disable */
#define SCTLR_I         0x1000      /* instruction cache on */
#define SCTLR_RR        0x4000      /* round-robin cache replacement */
#define SCTLR_WXN       0x80000     /* writable means execute-never */
#define SCTLR_UWXN      0x100000    /* user-writable means PL1 execute-never */
#define SCTLR_U         0x400000    /* unaligned access support */
#define SCTLR_TRE       0x10000000  /* TEX remap */

/* HSCTLR bits. */
#define HSCTLR_M        0x1         /* HYP translation on */
#define HSCTLR_C        0x4         /* HYP data cache on */
#define HSCTLR_CP15BEN  0x20        /* CP15 barriers enabled in HYP mode */
#define HSCTLR_TE       0x40000000  /* HYP exceptions taken in Thumb state */

/* TTBCR fields. */
#define TTBCR_N         0x7         /* TTBR0/TTBR1 split */
#define TTBCR_PD0       0x10        /* translation walks through TTBR0 disabled */
#define TTBCR_EAE       0x80000000  /* long-descriptor format */

/* DACR values: every domain manager (no permission checks), or domain 0
 * client (permissions checked) with the other fifteen manager. */
#define DACR_ALL_MANAGER    0xFFFFFFFF
#define DACR_D0_CLIENT      0xFFFFFFFD

/* Identification fields. */
#define MIDR_ARCH_SHIFT     16          /* bits 19-16: architecture code */
#define MIDR_ARCH_MASK      0xF
#define MIDR_ARCH_CPUID     0xF         /* ARMv7 scheme: see the feature registers */
#define ID_MMFR0_VMSA       0xF         /* bits 3-0: virtual memory system present */
#define ID_MMFR1_L1_WHOLE   0xF0000     /* bits 19-16: ARMv6-style whole L1 cache ops */
#define ID_PFR1_GIC_SYSREG  0xF0000000  /* bits 31-28: GIC system register interface */
#define ID_PFR1_GENERIC_TIMER 0xF0000   /* bits 19-16: generic timer */
#define ID_ISAR4_BARRIERS   0xF0000     /* bits 19-16: DMB, DSB and ISB instructions */
#define CTR_DMINLINE_SHIFT  16          /* ARMv7 format: log2 words of the smallest D line */
#define CTR_DMINLINE_MASK   0xF
#define CTR_DMINLINE_UNIT   4           /* DminLine counts words: the line is 4 << DminLine bytes */
#define CTR_DSIZE_SHIFT     18          /* pre-ARMv7 format: data cache size field */
#define CTR_DSIZE_MASK      0x7
#define CTR_DSIZE_M         0x4000      /* the size is half as much again */
#define CTR_DLEN_SHIFT      12          /* data cache line length field */
#define CTR_DLEN_MASK       0x3

/* The operand of DCCIINDEX on the ARM94x-style protection-unit cache:
 * 8 segments (bits 7-5) of 64 entries (bits 31-26). */
#define DCCIINDEX_SEGMENT_SHIFT 5
#define DCCIINDEX_SEGMENTS      8
#define DCCIINDEX_ENTRY_SHIFT   26
#define DCCIINDEX_ENTRIES       64

/* HYP register fields. */
#define HDCR_HPMN           0x1F        /* performance counters reachable outside HYP */
#define ICC_HSRE_SRE        0x1         /* GIC system register interface on */
#define ICC_HSRE_ENABLE     0x8         /* lower modes may enable it too */

/* First-level section descriptor (short-descriptor format), one per MiB. */
#define SECTION_SHIFT       20
#define SECTION_SIZE        0x100000
#define SECT_TYPE           0x2         /* bits 1-0 = 0b10: section */
#define SECT_B              0x4         /* bufferable */
#define SECT_C              0x8         /* cacheable */
#define SECT_XN             0x10        /* bit 4: execute-never on ARMv7, must be one before */
#define SECT_AP_RW          0xC00       /* read/write at every privilege level */

/* Protection unit values for region 7. */
#define PU_REGION_ALL       0x3F        /* base 0, size 4 GiB, enabled */
#define PU_REGION7          0x80        /* region 7's bit in the cacheable/bufferable masks */
#define PU_REGION7_FULL     0xC000      /* region 7's access field: full access */

/* Program status register fields. */
#define PSR_MODE_MASK       0x1F
#define PSR_MODE_PRIV_BITS  0x3         /* both clear only in user mode (32- or 26-bit) */
#define PSR_MODE_USR        0x10
#define PSR_MODE_SVC        0x13
#define PSR_MODE_HYP        0x1A
#define PSR_F               0x40
#define PSR_I               0x80
#define PSR_A               0x100

#ifndef __ASSEMBLER__
#include <cstdint>

#define KIRVO_CP15_STR_(...) #__VA_ARGS__
#define KIRVO_CP15_STR(...) KIRVO_CP15_STR_(__VA_ARGS__)

/* Accessors for C++ code built for ARMv7 (the EFI stub). */
#define KIRVO_CP15_READER(fn, reg)                                        \
  inline std::uint32_t fn() {                                             \
    std::uint32_t v;                                                      \
    asm volatile("mrc " KIRVO_CP15_STR(reg(%0)) : "=r"(v));               \
    return v;                                                             \
  }
#define KIRVO_CP15_WRITER(fn, reg)                                        \
  inline void fn(std::uint32_t v) {                                       \
    asm volatile("mcr " KIRVO_CP15_STR(reg(%0)) : : "r"(v) : "memory");   \
  }

KIRVO_CP15_READER(read_midr, MIDR)
KIRVO_CP15_READER(read_mpidr, MPIDR)
KIRVO_CP15_READER(read_id_pfr1, ID_PFR1)
KIRVO_CP15_READER(read_id_mmfr0, ID_MMFR0)
KIRVO_CP15_READER(read_sctlr, SCTLR)
KIRVO_CP15_WRITER(write_sctlr, SCTLR)
KIRVO_CP15_READER(read_ttbcr, TTBCR)
KIRVO_CP15_READER(read_hsctlr, HSCTLR)

inline std::uint32_t read_cpsr() {
  std::uint32_t v;
  asm volatile("mrs %0, cpsr" : "=r"(v));
  return v;
}

#undef KIRVO_CP15_READER
#undef KIRVO_CP15_WRITER
#endif /* !__ASSEMBLER__ */

#endif
