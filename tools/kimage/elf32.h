// The little ELF32 reading and writing that kimage needs: the kernel's
// loadable segments, the linked image's sections, symbols and relocations,
// and the one-section relocatable object that carries the payload.
#ifndef KIMAGE_ELF32_H
#define KIMAGE_ELF32_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace kimage {

// ELF constants by their standard names (System V gABI, ARM ELF ABI).
constexpr uint8_t ELFCLASS32 = 1;
constexpr uint8_t ELFDATA2LSB = 1;
constexpr uint8_t EV_CURRENT = 1;
constexpr size_t EI_CLASS = 4;
constexpr size_t EI_DATA = 5;
constexpr size_t EI_VERSION = 6;
constexpr uint16_t ET_REL = 1;
constexpr uint16_t EM_ARM = 40;
constexpr uint32_t EF_ARM_EABI_VER5 = 0x05000000;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_NULL = 0;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_STRTAB = 3;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_ABS = 0xFFF1;
constexpr uint8_t STT_SECTION = 3;
constexpr uint8_t STT_FILE = 4;

constexpr uint8_t ELF32_ST_TYPE(uint8_t info) { return info & 0xF; }
constexpr uint32_t ELF32_R_SYM(uint32_t info) { return info >> 8; }
constexpr uint32_t ELF32_R_TYPE(uint32_t info) { return info & 0xFF; }

// Sizes of Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym, Elf32_Rel and
// Elf32_Rela.
constexpr uint32_t ELF32_EHDR_SIZE = 52;
constexpr uint32_t ELF32_PHDR_SIZE = 32;
constexpr uint32_t ELF32_SHDR_SIZE = 40;
constexpr uint32_t ELF32_SYM_SIZE = 16;
constexpr uint32_t ELF32_REL_SIZE = 8;
constexpr uint32_t ELF32_RELA_SIZE = 12;

// Field offsets within those records, named after the fields.
namespace ehdr {
constexpr uint32_t e_type = 16, e_machine = 18, e_version = 20, e_entry = 24, e_phoff = 28, e_shoff = 32,
                   e_flags = 36, e_ehsize = 40, e_phentsize = 42, e_phnum = 44, e_shentsize = 46,
                   e_shnum = 48, e_shstrndx = 50;
}
namespace phdr {
constexpr uint32_t p_type = 0, p_offset = 4, p_vaddr = 8, p_paddr = 12, p_filesz = 16, p_memsz = 20;
}
namespace shdr {
constexpr uint32_t sh_name = 0, sh_type = 4, sh_flags = 8, sh_addr = 12, sh_offset = 16, sh_size = 20,
                   sh_link = 24, sh_info = 28, sh_addralign = 32, sh_entsize = 36;
}
namespace sym {
constexpr uint32_t st_name = 0, st_value = 4, st_size = 8, st_info = 12, st_shndx = 14;
}
namespace rel {
constexpr uint32_t r_offset = 0, r_info = 4;
}

// ARM relocation types (ARM ELF ABI, table 4-8) that kimage names or
// classifies.
constexpr uint32_t R_ARM_NONE = 0;
constexpr uint32_t R_ARM_PC24 = 1;
constexpr uint32_t R_ARM_ABS32 = 2;
constexpr uint32_t R_ARM_REL32 = 3;
constexpr uint32_t R_ARM_LDR_PC_G0 = 4;
constexpr uint32_t R_ARM_ABS16 = 5;
constexpr uint32_t R_ARM_ABS12 = 6;
constexpr uint32_t R_ARM_ABS8 = 8;
constexpr uint32_t R_ARM_SBREL32 = 9;
constexpr uint32_t R_ARM_THM_CALL = 10;
constexpr uint32_t R_ARM_THM_PC8 = 11;
constexpr uint32_t R_ARM_GLOB_DAT = 21;
constexpr uint32_t R_ARM_JUMP_SLOT = 22;
constexpr uint32_t R_ARM_RELATIVE = 23;
constexpr uint32_t R_ARM_GOTOFF32 = 24;
constexpr uint32_t R_ARM_BASE_PREL = 25;
constexpr uint32_t R_ARM_GOT_BREL = 26;
constexpr uint32_t R_ARM_PLT32 = 27;
constexpr uint32_t R_ARM_CALL = 28;
constexpr uint32_t R_ARM_JUMP24 = 29;
constexpr uint32_t R_ARM_THM_JUMP24 = 30;
constexpr uint32_t R_ARM_ALU_PCREL_7_0 = 32;
constexpr uint32_t R_ARM_ALU_PCREL_15_8 = 33;
constexpr uint32_t R_ARM_ALU_PCREL_23_15 = 34;
constexpr uint32_t R_ARM_TARGET1 = 38;
constexpr uint32_t R_ARM_V4BX = 40;
constexpr uint32_t R_ARM_TARGET2 = 41;
constexpr uint32_t R_ARM_PREL31 = 42;
constexpr uint32_t R_ARM_MOVW_ABS_NC = 43;
constexpr uint32_t R_ARM_MOVT_ABS = 44;
constexpr uint32_t R_ARM_MOVW_PREL_NC = 45;
constexpr uint32_t R_ARM_MOVT_PREL = 46;
constexpr uint32_t R_ARM_THM_MOVW_ABS_NC = 47;
constexpr uint32_t R_ARM_THM_MOVT_ABS = 48;
constexpr uint32_t R_ARM_THM_MOVW_PREL_NC = 49;
constexpr uint32_t R_ARM_THM_MOVT_PREL = 50;
constexpr uint32_t R_ARM_THM_JUMP19 = 51;
constexpr uint32_t R_ARM_THM_JUMP6 = 52;
constexpr uint32_t R_ARM_THM_ALU_PREL_11_0 = 53;
constexpr uint32_t R_ARM_THM_PC12 = 54;
constexpr uint32_t R_ARM_ABS32_NOI = 55;
constexpr uint32_t R_ARM_REL32_NOI = 56;
constexpr uint32_t R_ARM_ALU_PC_G0_NC = 57;  // first of the group relocations
constexpr uint32_t R_ARM_LDC_PC_G2 = 69;     // last of them, all relative to the place
constexpr uint32_t R_ARM_GOT_ABS = 95;
constexpr uint32_t R_ARM_GOT_PREL = 96;
constexpr uint32_t R_ARM_THM_JUMP11 = 102;
constexpr uint32_t R_ARM_THM_JUMP8 = 103;

inline bool is_elf(const bytes& data) {
  return data.size() >= 4 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F';
}

struct elf_segment {
  uint32_t type, offset, vaddr, paddr, filesz, memsz;
};

struct elf_section {
  std::string name;
  uint32_t type, flags, addr, offset, size, link, info, entsize;
};

struct elf_symbol {
  std::string name;
  uint32_t value, size;
  uint8_t info;
  uint16_t shndx;
};

struct elf_reloc {
  uint32_t offset;  // address in an executable
  uint32_t type;
  uint32_t symbol;  // index into symbols
  uint32_t target;  // index of the section the relocation applies to
};

struct elf_file {
  uint16_t type = 0;
  uint32_t entry = 0;
  std::vector<elf_segment> segments;
  std::vector<elf_section> sections;
  std::vector<elf_symbol> symbols;
  std::vector<elf_reloc> relocs;

  std::optional<uint32_t> symbol(const std::string& name) const;
};

// Parses a 32-bit little-endian ARM ELF file. Throws refusal with a
// message that starts with `what` and names the fault (truncated, wrong
// class, byte order or machine, headers outside the file). Sections,
// symbols and relocations are read only when `with_sections` is set.
elf_file parse_elf(const bytes& data, const std::string& what, bool with_sections);

// An ELF32 relocatable object with one allocated, read-only section
// `section_name` (alignment 1) holding `contents`.
bytes make_blob_object(const std::string& section_name, const bytes& contents);

}  // namespace kimage

#endif
