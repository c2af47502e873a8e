// Processor registers for the EFI stub's processor check, served from a
// register file in user mode under qemu-user. The check's own code is
// patched: every MRS of CPSR and every MRC of p15 in the functions of one
// translation unit (found by the executable's symbol table) becomes an
// undefined instruction, and the SIGILL handler executes the original
// against the register file and steps over it. So the test runs the code
// as compiled, with its real register encodings.
#ifndef KIRVO_TESTS_FAKE_CPU_REGISTERS_H
#define KIRVO_TESTS_FAKE_CPU_REGISTERS_H

#include <cstdint>
#include <string>
#include <vector>

namespace fake_cpu {

struct registers {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
};

// Registers handed out, set by the test (and changeable between calls).
extern registers regs;

// Names of the registers read, in order ("CPSR", "SCTLR", "HSCTLR",
// "ID_MMFR0"); a p15 register outside the file is logged as "p15?" and
// reads as 0.
extern std::vector<std::string> reads;

// Patches, once, the A32 functions whose local symbols follow the source
// file's name in the symbol table, and the named global functions.
void patch_translation_unit(const char* source_file,
                            const std::vector<std::string>& globals);

}  // namespace fake_cpu

#endif
