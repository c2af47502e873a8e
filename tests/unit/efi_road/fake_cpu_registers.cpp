/*
 * Lets compiled processor checks run in user mode by trapping their register reads.
 * patch_translation_unit finds the functions in the executable's own symbol table, and patch_range
 * replaces the matching words and keeps the originals by address. When a patched word runs,
 * on_sigill looks up its original, puts the value from regs in the destination register, logs the
 * name in reads and resumes after it. Patching must precede the first call of the checked code.
 * Symbol values are used directly as addresses, so the executable must run at its link address.
 */
#include "tests/unit/efi_road/fake_cpu_registers.h"

#include <elf.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace fake_cpu {

registers regs;
std::vector<std::string> reads;

namespace {

// A permanently undefined A32 encoding, so running it raises SIGILL.
constexpr uint32_t UDF = 0xE7F000F0;
std::map<uintptr_t, uint32_t> originals;

// The mask leaves out the condition and the destination register: 0xE10F3000, a read into r3,
// becomes 0x010F0000.
bool is_mrs_cpsr(uint32_t insn) { return (insn & 0x0FFF0FFF) == 0x010F0000; }
bool is_p15_mrc(uint32_t insn) {
  return (insn & 0x0F100F10) == 0x0E100F10;
}

// Picks the register by its four encoding fields. 0xEE100F91 gives opc1 0, CRn 0, CRm 1 and opc2
// 4, which is ID_MMFR0.
uint32_t read_p15(uint32_t insn) {
  uint32_t opc1 = (insn >> 21) & 7, crn = (insn >> 16) & 0xF;
  uint32_t crm = insn & 0xF, opc2 = (insn >> 5) & 7;
  auto is = [&](uint32_t o1, uint32_t n, uint32_t m, uint32_t o2) {
    return opc1 == o1 && crn == n && crm == m && opc2 == o2;
  };
  if (is(0, 1, 0, 0)) { reads.push_back("SCTLR"); return regs.sctlr; }
  if (is(4, 1, 0, 0)) { reads.push_back("HSCTLR"); return regs.hsctlr; }
  if (is(0, 0, 1, 4)) { reads.push_back("ID_MMFR0"); return regs.id_mmfr0; }
  reads.push_back("p15?");
  return 0;
}

void on_sigill(int, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  // The context stores r0 to r15 one after another, so r[rd] reaches the destination register.
  unsigned long* r = &uc->uc_mcontext.arm_r0;
  unsigned long& pc = uc->uc_mcontext.arm_pc;
  auto it = originals.find(pc);
  // Any other SIGILL is a real crash; returning would only run the same instruction again.
  if (it == originals.end()) {
    std::fprintf(stderr, "fake_cpu: SIGILL at %#lx outside patched code\n", pc);
    std::abort();
  }
  uint32_t insn = it->second;
  uint32_t rd = (insn >> 12) & 0xF;
  if (is_mrs_cpsr(insn)) {
    reads.push_back("CPSR");
    r[rd] = regs.cpsr;
  } else {
    r[rd] = read_p15(insn);
  }
  // Execution resumes at the saved pc; without the step the same word would trap for ever.
  pc += 4;
}

// The symbol table is not loaded into memory with the program, so it has to come from the file.
std::vector<char> read_self() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void patch_range(uintptr_t begin, uintptr_t end) {
  long page = sysconf(_SC_PAGESIZE);
  // mprotect needs a page-aligned start: with 4 KiB pages, 0x10ABC is rounded down to 0x10000.
  uintptr_t pb = begin & ~uintptr_t(page - 1);
  if (mprotect(reinterpret_cast<void*>(pb), end - pb,
               PROT_READ | PROT_WRITE | PROT_EXEC) != 0)
    std::abort();
  for (uintptr_t a = begin; a + 4 <= end; a += 4) {
    auto* w = reinterpret_cast<uint32_t*>(a);
    // Condition field 0xF marks a separate encoding space, so such words are left alone.
    if ((*w >> 28) == 0xF || !(is_mrs_cpsr(*w) || is_p15_mrc(*w))) continue;
    originals[a] = *w;
    *w = UDF;
  }
  // The processor could otherwise go on running the old words from its instruction cache.
  __builtin___clear_cache(reinterpret_cast<char*>(begin),
                          reinterpret_cast<char*>(end));
}

}  // namespace

void patch_translation_unit(const char* source_file,
                            const std::vector<std::string>& globals) {
  // The flag ignores the arguments: a later call for another source file patches nothing.
  static bool done = false;
  if (done) return;
  done = true;

  std::vector<char> file = read_self();
  const auto* eh = reinterpret_cast<const Elf32_Ehdr*>(file.data());
  const auto* sh = reinterpret_cast<const Elf32_Shdr*>(file.data() + eh->e_shoff);
  unsigned patched = 0;
  for (unsigned i = 0; i < eh->e_shnum; ++i) {
    if (sh[i].sh_type != SHT_SYMTAB) continue;
    const auto* syms = reinterpret_cast<const Elf32_Sym*>(file.data() + sh[i].sh_offset);
    const char* names = file.data() + sh[sh[i].sh_link].sh_offset;
    bool in_file = false;
    for (unsigned s = 0; s < sh[i].sh_size / sizeof(Elf32_Sym); ++s) {
      const Elf32_Sym& sym = syms[s];
      const char* name = names + sym.st_name;
      if (ELF32_ST_TYPE(sym.st_info) == STT_FILE) {
        // A file symbol precedes the local symbols of its file, so the flag holds until the next
        // file symbol. Globals stand outside these groups and are matched by name.
        in_file = std::strcmp(name, source_file) == 0;
        continue;
      }
      if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
      bool local = ELF32_ST_BIND(sym.st_info) == STB_LOCAL;
      bool wanted = (local && in_file) ||
                    std::find(globals.begin(), globals.end(), name) != globals.end();
      if (!wanted) continue;
      // Bit 0 of a function's address marks Thumb code, which the four-byte A32 patterns do not
      // fit.
      if (sym.st_value & 1) {
        std::fprintf(stderr, "fake_cpu: %s is Thumb code; build it with -marm\n", name);
        std::abort();
      }
      patch_range(sym.st_value, sym.st_value + sym.st_size);
      ++patched;
    }
  }
  if (patched < globals.size()) {
    std::fprintf(stderr, "fake_cpu: functions of %s not found\n", source_file);
    std::abort();
  }

  struct sigaction sa {};
  sa.sa_sigaction = on_sigill;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGILL, &sa, nullptr);
}

}  // namespace fake_cpu
