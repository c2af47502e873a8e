// A fake system-control coprocessor for running the cache and HYP code as
// assembled, in user mode under qemu-user. Some p15 accesses trap in user
// mode and others do not (qemu-user lets user code read the real main ID
// and issue the CP15 barriers), so patch_code() first swaps every MCR/MRC
// to p15 in the code under test for an undefined instruction and keeps the
// original beside it. The SIGILL handler decodes the original, serves reads
// from a small register file, applies writes, logs the access and steps
// over it. MRS from CPSR is swapped too, so that the code can be shown a
// mode other than user mode. Nothing else of the code is changed.
#ifndef KIRVO_TESTS_FAKE_CP15_H
#define KIRVO_TESTS_FAKE_CP15_H

#include <cstddef>
#include <cstdint>

namespace fake_cp15 {

// One coprocessor register or operation: opc1, CRn, CRm, opc2.
struct reg_id {
  std::uint8_t opc1, crn, crm, opc2;
  bool operator==(const reg_id&) const = default;
};

inline constexpr reg_id MIDR_ID{0, 0, 0, 0};
inline constexpr reg_id CTR_ID{0, 0, 0, 1};
inline constexpr reg_id MPIDR_ID{0, 0, 0, 5};
inline constexpr reg_id ID_PFR1_ID{0, 0, 1, 1};
inline constexpr reg_id ID_MMFR0_ID{0, 0, 1, 4};
inline constexpr reg_id ID_MMFR1_ID{0, 0, 1, 5};
inline constexpr reg_id ID_ISAR4_ID{0, 0, 2, 4};
inline constexpr reg_id SCTLR_ID{0, 1, 0, 0};
inline constexpr reg_id TTBR0_ID{0, 2, 0, 0};
inline constexpr reg_id TTBCR_ID{0, 2, 0, 2};
inline constexpr reg_id DACR_ID{0, 3, 0, 0};
inline constexpr reg_id CACHE_IALL_V3_ID{0, 7, 0, 0};
inline constexpr reg_id ICIALLU_ID{0, 7, 5, 0};
inline constexpr reg_id CP15ISB_ID{0, 7, 5, 4};
inline constexpr reg_id BPIALL_ID{0, 7, 5, 6};
inline constexpr reg_id DCIALL_ID{0, 7, 6, 0};
inline constexpr reg_id IDCIALL_ID{0, 7, 7, 0};
inline constexpr reg_id DCCIALL_ID{0, 7, 14, 0};
inline constexpr reg_id DCCIMVAC_ID{0, 7, 14, 1};
inline constexpr reg_id DCCIINDEX_ID{0, 7, 14, 2};
inline constexpr reg_id DCTCI_ID{0, 7, 14, 3};
inline constexpr reg_id UCCIALL_ID{0, 7, 15, 0};
inline constexpr reg_id TLBIALL_ID{0, 8, 7, 0};
inline constexpr reg_id HSCTLR_ID{4, 1, 0, 0};

struct access {
  bool read;
  reg_id reg;
  std::uint32_t value;  // value read or written
};

// The register file. Registers not listed here read as a test failure
// (recorded in unexpected_reads).
struct state {
  std::uint32_t midr, ctr, mpidr, id_pfr1, id_mmfr0, id_mmfr1, id_isar4;
  std::uint32_t sctlr, ttbr0, ttbcr, dacr;
  // The mode field that MRS from CPSR shows (0: the real one, user mode).
  // In HYP mode the CP15 barriers are refused while HSCTLR.CP15BEN is clear.
  std::uint32_t mode, hsctlr;
  // Reads of DCTCI before it reports "no dirty line left" (Z set).
  unsigned dirty_reads;
};

inline constexpr std::size_t LOG_CAPACITY = 8192;

extern state regs;
extern access log[LOG_CAPACITY];
extern std::size_t log_count;
extern unsigned unexpected_reads;
extern unsigned refused_barriers;  // undefined instructions on the processor
extern bool log_overflow;

// Installs the SIGILL handler and patches the p15 transfers in
// [begin, end) (once), then sets the register file and clears the log and
// the write-back cache's watch. A patched instruction names its original,
// so a copy of patched code runs wherever it is placed.
void reset(const state& initial);
void patch_code(const void* begin, const void* end);

// The current mode's SPSR, for MRS and MSR of the SPSR, which trap in user
// mode and are served from here (not logged).
extern std::uint32_t spsr;

// A write-back data cache over one watched range of memory. A line (the
// smallest data-cache line of the cache type register) is dirty while its
// bytes differ from the memory behind the cache, which is the range as it
// was when watched or when SCTLR.C last went on: stores made while the
// data cache is on stay dirty until a clean writes them back (by MVA, or
// the whole-cache clean operations). When SCTLR.C goes off, the lines then
// dirty are recorded in dirty_at_off: their data would be lost.
void watch(std::uint32_t addr, std::uint32_t len);
// Dirty lines in [addr, addr + len) now (none while SCTLR.C is off).
std::size_t count_dirty(std::uint32_t addr, std::uint32_t len);
inline constexpr std::size_t DIRTY_CAPACITY = 8192;
extern std::uint32_t dirty_at_off[DIRTY_CAPACITY];
extern std::size_t dirty_at_off_count;
// Lines of dirty_at_off in [addr, addr + len).
std::size_t dirty_at_off_in(std::uint32_t addr, std::uint32_t len);

// Number of logged accesses to one register or operation.
std::size_t count(reg_id reg, bool read = false);
// Index of the first / last logged write to reg, or -1.
long first_write(reg_id reg);
long last_write(reg_id reg);

}  // namespace fake_cp15

// Register image for calling a routine with a register contract.
struct cache_regs {
  std::uint32_t r[13];
  std::uint32_t lr;
  std::uint32_t cpsr;
};

extern "C" {
// Loads r0-r12 from regs, branches to fn with lr = cache_call_return,
// stores r0-r12, lr and CPSR back into regs when fn returns.
void cache_call(cache_regs* regs, void (*fn)());
extern char cache_call_return[];
}

#endif
