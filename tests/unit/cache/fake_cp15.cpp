#include "fake_cp15.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>
#include <cstdlib>

#include "kirvo/cp15.h"

namespace fake_cp15 {

state regs;
access log[LOG_CAPACITY];
std::size_t log_count;
unsigned unexpected_reads;
unsigned refused_barriers;
bool log_overflow;

namespace {

constexpr std::uint32_t UDF = 0xE7F000F0;

struct patched_insn {
  std::uintptr_t addr;
  std::uint32_t original;
};
patched_insn patched[1024];
std::size_t patched_count;

bool is_cp15_transfer(std::uint32_t insn) {
  return (insn >> 28) != 0xF && (insn & 0x0F000010) == 0x0E000010 && ((insn >> 8) & 0xF) == 15;
}

bool is_mrs_cpsr(std::uint32_t insn) {
  return (insn >> 28) != 0xF && (insn & 0x0FFF0FFF) == 0x010F0000;
}

// CP15ISB, CP15DSB, CP15DMB: undefined in HYP mode while HSCTLR.CP15BEN
// is clear.
bool refused_in_hyp(reg_id id) {
  const bool barrier = id == CP15ISB_ID || id == reg_id{0, 7, 10, 4} || id == reg_id{0, 7, 10, 5};
  return barrier && regs.mode == PSR_MODE_HYP && !(regs.hsctlr & HSCTLR_CP15BEN);
}

bool condition_passes(std::uint32_t cond, std::uint32_t cpsr) {
  const bool n = cpsr & (1u << 31), z = cpsr & (1u << 30);
  const bool c = cpsr & (1u << 29), v = cpsr & (1u << 28);
  bool r = true;
  switch (cond >> 1) {
    case 0: r = z; break;
    case 1: r = c; break;
    case 2: r = n; break;
    case 3: r = v; break;
    case 4: r = c && !z; break;
    case 5: r = n == v; break;
    case 6: r = !z && n == v; break;
    case 7: return true;  // AL (0xF does not occur for MCR/MRC)
  }
  return (cond & 1) ? !r : r;
}

std::uint32_t* reg_for_write(reg_id id) {
  if (id == SCTLR_ID) return &regs.sctlr;
  if (id == TTBR0_ID) return &regs.ttbr0;
  if (id == TTBCR_ID) return &regs.ttbcr;
  if (id == DACR_ID) return &regs.dacr;
  if (id == HSCTLR_ID) return &regs.hsctlr;
  return nullptr;
}

bool read_reg(reg_id id, std::uint32_t* out) {
  if (id == MIDR_ID) *out = regs.midr;
  else if (id == CTR_ID) *out = regs.ctr;
  else if (id == MPIDR_ID) *out = regs.mpidr;
  else if (id == ID_PFR1_ID) *out = regs.id_pfr1;
  else if (id == ID_MMFR0_ID) *out = regs.id_mmfr0;
  else if (id == ID_MMFR1_ID) *out = regs.id_mmfr1;
  else if (id == ID_ISAR4_ID) *out = regs.id_isar4;
  else if (id == DCTCI_ID) {
    // Z (bit 30) set once every dirty line is cleaned.
    if (regs.dirty_reads) { --regs.dirty_reads; *out = 0; }
    else *out = 1u << 30;
  } else if (auto* r = reg_for_write(id)) *out = *r;
  else return false;
  return true;
}

void on_sigill(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  unsigned long* r = &uc->uc_mcontext.arm_r0;  // r0-r15, then CPSR
  unsigned long& pc = uc->uc_mcontext.arm_pc;
  unsigned long& cpsr = uc->uc_mcontext.arm_cpsr;
  std::uint32_t insn = *reinterpret_cast<const std::uint32_t*>(pc);
  for (std::size_t i = 0; i < patched_count; ++i)
    if (patched[i].addr == pc) insn = patched[i].original;
  if (!(cpsr & 0x20) && is_mrs_cpsr(insn)) {
    if (condition_passes(insn >> 28, cpsr))
      r[(insn >> 12) & 0xF] = regs.mode ? (cpsr & ~0x1Fu) | regs.mode : cpsr;
    pc += 4;
    return;
  }
  if ((cpsr & 0x20) || !is_cp15_transfer(insn)) std::abort();  // a real fault in the code under test
  if (condition_passes(insn >> 28, cpsr)) {
    const reg_id id{static_cast<std::uint8_t>((insn >> 21) & 7),
                    static_cast<std::uint8_t>((insn >> 16) & 0xF),
                    static_cast<std::uint8_t>(insn & 0xF),
                    static_cast<std::uint8_t>((insn >> 5) & 7)};
    const bool is_read = insn & (1u << 20);
    const unsigned rt = (insn >> 12) & 0xF;
    std::uint32_t value = 0;
    if (is_read) {
      if (!read_reg(id, &value)) ++unexpected_reads;
      if (rt == 15) cpsr = (cpsr & 0x0FFFFFFF) | (value & 0xF0000000);
      else r[rt] = value;
    } else {
      value = static_cast<std::uint32_t>(r[rt]);
      if (refused_in_hyp(id)) ++refused_barriers;
      if (auto* w = reg_for_write(id)) *w = value;
    }
    if (log_count < LOG_CAPACITY) log[log_count++] = {is_read, id, value};
    else log_overflow = true;
  }
  pc += 4;
}

}  // namespace

void patch_code(const void* begin, const void* end) {
  const auto b = reinterpret_cast<std::uintptr_t>(begin) & ~std::uintptr_t{3};
  const auto e = reinterpret_cast<std::uintptr_t>(end);
  const std::uintptr_t page = 0x1000;
  const std::uintptr_t pb = b & ~(page - 1), pe = (e + page - 1) & ~(page - 1);
  if (mprotect(reinterpret_cast<void*>(pb), pe - pb, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    std::abort();
  for (std::uintptr_t a = b; a < e; a += 4) {
    auto* w = reinterpret_cast<std::uint32_t*>(a);
    if (!is_cp15_transfer(*w) && !is_mrs_cpsr(*w)) continue;
    if (patched_count == sizeof patched / sizeof patched[0]) std::abort();
    patched[patched_count++] = {a, *w};
    *w = UDF;
  }
  __builtin___clear_cache(reinterpret_cast<char*>(b), reinterpret_cast<char*>(e));
}

void reset(const state& initial) {
  static bool installed = false;
  if (!installed) {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigill;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGILL, &sa, nullptr);
    installed = true;
  }
  regs = initial;
  log_count = 0;
  unexpected_reads = 0;
  refused_barriers = 0;
  log_overflow = false;
}

std::size_t count(reg_id reg, bool read) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < log_count; ++i)
    if (log[i].reg == reg && log[i].read == read) ++n;
  return n;
}

long first_write(reg_id reg) {
  for (std::size_t i = 0; i < log_count; ++i)
    if (log[i].reg == reg && !log[i].read) return static_cast<long>(i);
  return -1;
}

long last_write(reg_id reg) {
  for (std::size_t i = log_count; i-- > 0;)
    if (log[i].reg == reg && !log[i].read) return static_cast<long>(i);
  return -1;
}

}  // namespace fake_cp15
