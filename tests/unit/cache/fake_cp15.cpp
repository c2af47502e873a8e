/*
 * Lets ARM code that uses privileged p15 registers run in an ordinary user process, by making
 * those accesses raise SIGILL and emulating them in the handler. patch_code() swaps the
 * instructions and keeps the originals in a table; on a trap, on_sigill() finds the original,
 * reads or changes regs, drives the cache model and logs the access. The model keeps a second copy
 * of the watched memory, and a line is dirty where the two differ. A test calls reset() before
 * watch(), because reset() drops the watch, and queries the log and dirty lines after the run.
 */
#include "fake_cp15.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kirvo/cp15.h"

namespace fake_cp15 {

state regs;
access log[LOG_CAPACITY];
std::size_t log_count;
unsigned unexpected_reads;
unsigned refused_barriers;
bool log_overflow;
// reset() leaves this alone, so a value set for one run is still there in the next unless the test
// sets it again.
std::uint32_t spsr;
std::uint32_t dirty_at_off[DIRTY_CAPACITY];
std::size_t dirty_at_off_count;

namespace {

constexpr std::uint32_t SCTLR_C_BIT = 1u << 2;

// UDF with the index of the original instruction in bits 17-8 and bit 19
// set, clear of the encodings that the host kernel and qemu-user take for
// breakpoints (0xE7F001F0, 0xE7FDDEF0 and the like).
constexpr std::uint32_t UDF = 0xE7F800F0;
// Covers everything but the ten index bits: index 5 is encoded as 0xE7F805F0, and masking gives
// UDF back. Ten bits allow 1024 indexes, which is also the size of patched.
constexpr std::uint32_t UDF_MASK = 0xFFFC00FF;

std::uint32_t udf_for(std::size_t index) { return UDF | static_cast<std::uint32_t>(index << 8); }
std::size_t udf_index(std::uint32_t insn) { return (insn >> 8) & 0x3FF; }

struct patched_insn {
  std::uintptr_t addr;
  std::uint32_t original;
};
patched_insn patched[1024];
// Never goes back to zero: patched instructions hold indexes into the table, so earlier entries
// must stay where they are.
std::size_t patched_count;

// Bit 4 separates register transfers from coprocessor data operations, and condition 0xF is a
// different instruction space.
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

// The upper three bits of cond pick a test and the lowest inverts it. LS (9) takes case 4, C set
// and Z clear, and inverts it to C clear or Z set.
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

// Null means the id has no writable storage here; such a write is still logged but changes no
// register.
std::uint32_t* reg_for_write(reg_id id) {
  if (id == SCTLR_ID) return &regs.sctlr;
  if (id == TTBR0_ID) return &regs.ttbr0;
  if (id == TTBCR_ID) return &regs.ttbcr;
  if (id == DACR_ID) return &regs.dacr;
  if (id == HSCTLR_ID) return &regs.hsctlr;
  return nullptr;
}

// The write-back cache model (see watch()).
struct watched_memory {
  // behind[i] stands for the byte at addr + i, and a len of 0 means that nothing is watched.
  std::uint32_t addr = 0, len = 0;
  std::vector<std::uint8_t> behind;  // the memory behind the cache
} watched;

std::uint8_t* guest(std::uint32_t a) { return reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(a)); }

// CTR bits 19-16 hold the log2 of the line length in words: 0x8444C004 has 4 there, giving 4 << 4
// = 64 bytes.
std::uint32_t line_size() { return 4u << ((regs.ctr >> 16) & 0xF); }

// The watched part of [addr, addr + len), widened to whole lines.
bool watched_lines(std::uint32_t addr, std::uint32_t len, std::uint32_t* first, std::uint32_t* end) {
  const std::uint32_t line = line_size();
  const std::uint64_t lo = std::max<std::uint64_t>(addr & ~(line - 1), watched.addr);
  // The sum is made in 64 bits so that a range near the top of the address space cannot wrap. With
  // 64-byte lines, 0x70100040 + 0x1234 = 0x70101274 rounds up to 0x70101280.
  const std::uint64_t hi = std::min<std::uint64_t>((std::uint64_t{addr} + len + line - 1) & ~std::uint64_t{line - 1},
                                                   std::uint64_t{watched.addr} + watched.len);
  if (lo >= hi) return false;
  *first = static_cast<std::uint32_t>(lo);
  *end = static_cast<std::uint32_t>(hi);
  return true;
}

bool line_dirty(std::uint32_t a, std::uint32_t end) {
  // The last line may be cut short by the end of the watched range; comparing a full line there
  // would read past behind.
  const std::uint32_t n = std::min(line_size(), end - a);
  return std::memcmp(guest(a), &watched.behind[a - watched.addr], n) != 0;
}

void write_back(std::uint32_t addr, std::uint32_t len) {
  std::uint32_t first, end;
  if (watched_lines(addr, len, &first, &end))
    std::memcpy(&watched.behind[first - watched.addr], guest(first), end - first);
}

void write_back_all() { write_back(watched.addr, watched.len); }

void data_cache_switched(bool was_on, bool now_on) {
  if (!watched.len || was_on == now_on) return;
  // Dirty lines must be recorded before the write_back_all() below, which makes both copies equal.
  // Lines beyond DIRTY_CAPACITY are not recorded.
  if (!now_on) {
    const std::uint32_t line = line_size();
    for (std::uint32_t a = watched.addr; a - watched.addr < watched.len; a += line)
      if (line_dirty(a, watched.addr + watched.len) && dirty_at_off_count < DIRTY_CAPACITY)
        dirty_at_off[dirty_at_off_count++] = a;
  }
  // Off: what is in memory is what there is. On: every line starts clean.
  write_back_all();
}

void cache_operation(reg_id id, std::uint32_t value) {
  // The value is an address, and a length of 1 widens to the whole line holding it. Operations not
  // named here leave the model unchanged.
  if (id == DCCIMVAC_ID) write_back(value, 1);
  else if (id == DCCIALL_ID || id == UCCIALL_ID) write_back_all();
}

// MRS Rd, SPSR and MSR SPSR_<fields>, Rm or #imm: undefined in user mode.
bool serve_spsr(std::uint32_t insn, unsigned long* r, std::uint32_t cpsr) {
  const bool mrs = (insn & 0x0FFF0FFF) == 0x014F0000;
  const bool msr_reg = (insn & 0x0FF0FFF0) == 0x0160F000;
  const bool msr_imm = (insn & 0x0FF0F000) == 0x0360F000;
  if ((insn >> 28) == 0xF || !(mrs || msr_reg || msr_imm)) return false;
  if (!condition_passes(insn >> 28, cpsr)) return true;
  std::uint32_t mask = 0;
  // Each field bit selects one byte: SPSR_fc sets bits 19 and 16, giving the mask 0xFF0000FF.
  for (unsigned f = 0; f < 4; ++f)
    if (insn & (1u << (16 + f))) mask |= 0xFFu << (8 * f);
  if (mrs) {
    r[(insn >> 12) & 0xF] = spsr;
  } else {
    std::uint32_t value = static_cast<std::uint32_t>(r[insn & 0xF]);
    if (msr_imm) {
      const unsigned rot = ((insn >> 8) & 0xF) * 2;
      const std::uint32_t imm = insn & 0xFF;
      // Rotates right; the & 31 avoids an undefined shift by 32 when rot is 0. An imm of 0x0F with
      // rot 4 gives 0xF0000000.
      value = (imm >> rot) | (imm << ((32 - rot) & 31));
    }
    spsr = (spsr & ~mask) | (value & mask);
  }
  return true;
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
    else { *out = 1u << 30; write_back_all(); }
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
  if ((cpsr & 0x20) == 0 && serve_spsr(insn, r, static_cast<std::uint32_t>(cpsr))) {
    pc += 4;
    return;
  }
  // An index outside the table leaves the word as it is, and it then ends in the abort below.
  if ((insn & UDF_MASK) == UDF && udf_index(insn) < patched_count) insn = patched[udf_index(insn)].original;
  if (!(cpsr & 0x20) && is_mrs_cpsr(insn)) {
    if (condition_passes(insn >> 28, cpsr))
      r[(insn >> 12) & 0xF] = regs.mode ? (cpsr & ~0x1Fu) | regs.mode : cpsr;
    pc += 4;
    return;
  }
  if ((cpsr & 0x20) || !is_cp15_transfer(insn)) std::abort();  // a real fault in the code under test
  // An access whose condition fails is neither applied nor logged, but pc still moves past it.
  if (condition_passes(insn >> 28, cpsr)) {
    const reg_id id{static_cast<std::uint8_t>((insn >> 21) & 7),
                    static_cast<std::uint8_t>((insn >> 16) & 0xF),
                    static_cast<std::uint8_t>(insn & 0xF),
                    static_cast<std::uint8_t>((insn >> 5) & 7)};
    const bool is_read = insn & (1u << 20);
    const unsigned rt = (insn >> 12) & 0xF;
    std::uint32_t value = 0;
    if (is_read) {
      // An unknown register reads as 0 and is still logged, so the run goes on and the test sees
      // the counter.
      if (!read_reg(id, &value)) ++unexpected_reads;
      // Rt 15 means the flags: the top four bits of the value replace N, Z, C and V, and pc is not
      // written.
      if (rt == 15) cpsr = (cpsr & 0x0FFFFFFF) | (value & 0xF0000000);
      else r[rt] = value;
    } else {
      value = static_cast<std::uint32_t>(r[rt]);
      if (refused_in_hyp(id)) ++refused_barriers;
      // Sampled before the write, since the switch can only be seen by comparing SCTLR.C on both
      // sides of it.
      const bool was_on = regs.sctlr & SCTLR_C_BIT;
      if (auto* w = reg_for_write(id)) *w = value;
      data_cache_switched(was_on, regs.sctlr & SCTLR_C_BIT);
      cache_operation(id, value);
    }
    if (log_count < LOG_CAPACITY) log[log_count++] = {is_read, id, value};
    else log_overflow = true;
  }
  pc += 4;
}

}  // namespace

// May be called for several ranges, and a second pass over the same one finds nothing, because the
// UDF words match neither test.
void patch_code(const void* begin, const void* end) {
  const auto b = reinterpret_cast<std::uintptr_t>(begin) & ~std::uintptr_t{3};
  const auto e = reinterpret_cast<std::uintptr_t>(end);
  const std::uintptr_t page = 0x1000;
  // mprotect works on whole pages: 0x10A34 to 0x11008 becomes 0x10000 to 0x12000.
  const std::uintptr_t pb = b & ~(page - 1), pe = (e + page - 1) & ~(page - 1);
  if (mprotect(reinterpret_cast<void*>(pb), pe - pb, PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    std::abort();
  for (std::uintptr_t a = b; a < e; a += 4) {
    auto* w = reinterpret_cast<std::uint32_t*>(a);
    const std::uint32_t original = *w;
    if (!is_cp15_transfer(original) && !is_mrs_cpsr(original)) continue;
    if (patched_count == sizeof patched / sizeof patched[0]) std::abort();
    *w = udf_for(patched_count);
    patched[patched_count++] = {a, original};
  }
  // Without this the processor could still execute the old instructions from its instruction
  // cache.
  __builtin___clear_cache(reinterpret_cast<char*>(b), reinterpret_cast<char*>(e));
}

void reset(const state& initial) {
  static bool installed = false;
  if (!installed) {
    // Code under test may use no stack: the handler runs on its own.
    static char handler_stack[0x10000];
    stack_t ss{};
    ss.ss_sp = handler_stack;
    ss.ss_size = sizeof handler_stack;
    // The alternate stack belongs to the calling thread and is set only once, so the code under
    // test must run on the thread that made the first reset().
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = on_sigill;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGILL, &sa, nullptr);
    installed = true;
  }
  regs = initial;
  log_count = 0;
  unexpected_reads = 0;
  refused_barriers = 0;
  log_overflow = false;
  watched = {};
  dirty_at_off_count = 0;
}

// The range must be mapped and readable; the snapshot makes every line start clean.
void watch(std::uint32_t addr, std::uint32_t len) {
  watched.addr = addr;
  watched.len = len;
  watched.behind.assign(guest(addr), guest(addr) + len);
}

std::size_t count_dirty(std::uint32_t addr, std::uint32_t len) {
  std::uint32_t first, end;
  if (!(regs.sctlr & SCTLR_C_BIT) || !watched_lines(addr, len, &first, &end)) return 0;
  std::size_t n = 0;
  for (std::uint32_t a = first; a < end; a += line_size()) n += line_dirty(a, end);
  return n;
}

std::size_t dirty_at_off_in(std::uint32_t addr, std::uint32_t len) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < dirty_at_off_count; ++i) {
    const std::uint64_t line = dirty_at_off[i];
    // Counts a line that overlaps the range at all: a 64-byte line at 0x70100040 counts for a
    // range starting at 0x70100050.
    n += line < std::uint64_t{addr} + len && line + line_size() > addr;
  }
  return n;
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
  // The test comes before the decrement, so the body sees log_count - 1 down to 0 and an empty log
  // skips it.
  for (std::size_t i = log_count; i-- > 0;)
    if (log[i].reg == reg && !log[i].read) return static_cast<long>(i);
  return -1;
}

}  // namespace fake_cp15
