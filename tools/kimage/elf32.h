// The little ELF32 reading and writing that kimage needs: the kernel's
// loadable segments, the linked image's sections, symbols and relocations,
// and the one-section relocatable object that carries the payload.
#ifndef KIMAGE_ELF32_H
#define KIMAGE_ELF32_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.h"

namespace kimage {

constexpr uint16_t EM_ARM = 40;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint32_t SHT_NOBITS = 8;
constexpr uint32_t SHT_REL = 9;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0;
constexpr uint16_t SHN_ABS = 0xFFF1;
constexpr uint32_t EF_ARM_EABI_VER5 = 0x05000000;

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
