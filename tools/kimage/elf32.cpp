#include "elf32.h"

#include <cstring>

namespace kimage {

// Undefined entries are skipped, and among several defined symbols of one name the first wins. A
// file parsed without sections has no symbols, so the result is then empty.
std::optional<uint32_t> elf_file::symbol(const std::string& name) const {
  for (const elf_symbol& s : symbols)
    if (s.name == name && s.shndx != SHN_UNDEF) return s.value;
  return std::nullopt;
}

namespace {

struct reader {
  const bytes& data;
  const std::string& what;

  void need(uint64_t offset, uint64_t length, const char* item) const {
    // Comparing with the remaining space avoids adding offset and length. In a 100-byte file,
    // offset 90 with length 20 is refused because 20 exceeds the 10 bytes left; the first test
    // keeps that subtraction from wrapping.
    if (offset > data.size() || length > data.size() - offset)
      throw refusal(what + ": truncated ELF file (" + item + " at " + hex(offset) + ", " +
                    hex(length) + " bytes, lies past the end of the " + hex(data.size()) +
                    "-byte file)");
  }
  uint16_t u16(uint64_t o) const { return le16(&data[o]); }
  uint32_t u32(uint64_t o) const { return le32(&data[o]); }
};

// An index outside the table gives an empty string. A name without a terminator stops at the end
// of the table or of the file, whichever comes first.
std::string string_at(const bytes& data, const elf_section& table, uint32_t index) {
  if (table.offset > data.size() || index >= table.size) return {};
  const uint64_t start = uint64_t(table.offset) + index;
  uint64_t end = start;
  const uint64_t limit = std::min<uint64_t>(data.size(), uint64_t(table.offset) + table.size);
  while (end < limit && data[end] != 0) ++end;
  return std::string(data.begin() + start, data.begin() + end);
}

}  // namespace

elf_file parse_elf(const bytes& data, const std::string& what, bool with_sections) {
  const reader r{data, what};
  if (!is_elf(data)) throw refusal(what + ": not an ELF file");
  r.need(0, ELF32_EHDR_SIZE, "ELF header");
  if (data[EI_CLASS] != ELFCLASS32)
    throw refusal(what + ": not a 32-bit ELF file (class " + std::to_string(data[EI_CLASS]) + ")");
  if (data[EI_DATA] != ELFDATA2LSB)
    throw refusal(what + ": not a little-endian ELF file (data encoding " + std::to_string(data[EI_DATA]) + ")");
  elf_file elf;
  elf.type = r.u16(ehdr::e_type);
  elf.entry = r.u32(ehdr::e_entry);
  const uint16_t machine = r.u16(ehdr::e_machine);
  if (machine != EM_ARM)
    throw refusal(what + ": ELF machine " + std::to_string(machine) + " is not ARM (40)");

  const uint32_t phoff = r.u32(ehdr::e_phoff), shoff = r.u32(ehdr::e_shoff);
  const uint16_t phentsize = r.u16(ehdr::e_phentsize), phnum = r.u16(ehdr::e_phnum);
  const uint16_t shentsize = r.u16(ehdr::e_shentsize), shnum = r.u16(ehdr::e_shnum);
  if (phnum) {
    if (phentsize < ELF32_PHDR_SIZE) throw refusal(what + ": malformed ELF file (program header size " + std::to_string(phentsize) + ")");
    r.need(phoff, uint64_t(phnum) * phentsize, "program headers");
    for (uint16_t i = 0; i < phnum; ++i) {
      const uint64_t o = phoff + uint64_t(i) * phentsize;
      elf.segments.push_back({r.u32(o + phdr::p_type), r.u32(o + phdr::p_offset), r.u32(o + phdr::p_vaddr),
                              r.u32(o + phdr::p_paddr), r.u32(o + phdr::p_filesz), r.u32(o + phdr::p_memsz)});
    }
  }
  if (!with_sections) return elf;

  if (shnum) {
    if (shentsize < ELF32_SHDR_SIZE) throw refusal(what + ": malformed ELF file (section header size " + std::to_string(shentsize) + ")");
    r.need(shoff, uint64_t(shnum) * shentsize, "section headers");
    for (uint16_t i = 0; i < shnum; ++i) {
      const uint64_t o = shoff + uint64_t(i) * shentsize;
      elf_section s{};
      s.type = r.u32(o + shdr::sh_type);
      s.flags = r.u32(o + shdr::sh_flags);
      s.addr = r.u32(o + shdr::sh_addr);
      s.offset = r.u32(o + shdr::sh_offset);
      s.size = r.u32(o + shdr::sh_size);
      s.link = r.u32(o + shdr::sh_link);
      s.info = r.u32(o + shdr::sh_info);
      s.entsize = r.u32(o + shdr::sh_entsize);
      if (s.type != SHT_NOBITS && s.type != SHT_NULL) r.need(s.offset, s.size, "section contents");
      elf.sections.push_back(s);
    }
    const uint16_t shstrndx = r.u16(ehdr::e_shstrndx);
    for (uint16_t i = 0; i < shnum; ++i) {
      const uint32_t name_index = r.u32(shoff + uint64_t(i) * shentsize + shdr::sh_name);
      elf.sections[i].name = shstrndx < shnum ? string_at(data, elf.sections[shstrndx], name_index) : "";
    }
  }

  // Symbols, then relocations (which index them).
  for (const elf_section& s : elf.sections) {
    if (s.type != SHT_SYMTAB) continue;
    if (s.link >= elf.sections.size()) throw refusal(what + ": malformed ELF file (symbol string table)");
    const elf_section& strtab = elf.sections[s.link];
    for (uint64_t o = s.offset; o + ELF32_SYM_SIZE <= uint64_t(s.offset) + s.size; o += ELF32_SYM_SIZE)
      elf.symbols.push_back({string_at(data, strtab, r.u32(o + sym::st_name)), r.u32(o + sym::st_value),
                             r.u32(o + sym::st_size), data[o + sym::st_info], r.u16(o + sym::st_shndx)});
    break;
  }
  for (const elf_section& s : elf.sections) {
    if (s.type != SHT_REL && s.type != SHT_RELA) continue;
    const uint32_t step = s.type == SHT_REL ? ELF32_REL_SIZE : ELF32_RELA_SIZE;
    for (uint64_t o = s.offset; o + step <= uint64_t(s.offset) + s.size; o += step) {
      const uint32_t info = r.u32(o + rel::r_info);
      elf.relocs.push_back({r.u32(o + rel::r_offset), ELF32_R_TYPE(info), ELF32_R_SYM(info), s.info});
    }
  }
  return elf;
}

// Wraps contents in an object with one section, without symbols or segments, that a linker can
// place by section name.
bytes make_blob_object(const std::string& section_name, const bytes& contents) {
  // Layout: ELF header, contents, section name table, section headers.
  const std::string shstrtab = std::string("\0", 1) + section_name + std::string("\0.shstrtab\0", 11);
  // For 10 bytes in a section called ".blob", the contents start at 52, the 17-byte name table at
  // 62, and the headers at 80, which is 79 rounded up to a multiple of 4. Three 40-byte headers
  // make 200 bytes in all.
  const uint32_t contents_off = ELF32_EHDR_SIZE;
  const uint32_t shstrtab_off = contents_off + uint32_t(contents.size());
  const uint32_t shoff = uint32_t(align_up(shstrtab_off + shstrtab.size(), 4));
  constexpr uint16_t SECTIONS = 3;  // null, the blob, the name table
  // Zero filling also supplies the mandatory null section header and each field not set below.
  bytes out(shoff + SECTIONS * ELF32_SHDR_SIZE, 0);

  uint8_t* h = out.data();
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', ELFCLASS32, ELFDATA2LSB, EV_CURRENT};
  std::memcpy(h, ident, sizeof ident);
  put_le16(h + ehdr::e_type, ET_REL);
  put_le16(h + ehdr::e_machine, EM_ARM);
  put_le32(h + ehdr::e_version, EV_CURRENT);
  put_le32(h + ehdr::e_shoff, shoff);
  put_le32(h + ehdr::e_flags, EF_ARM_EABI_VER5);
  put_le16(h + ehdr::e_ehsize, ELF32_EHDR_SIZE);
  put_le16(h + ehdr::e_shentsize, ELF32_SHDR_SIZE);
  put_le16(h + ehdr::e_shnum, SECTIONS);
  // Index of the name table among the three sections; it must change if their order does.
  put_le16(h + ehdr::e_shstrndx, 2);

  std::memcpy(h + contents_off, contents.data(), contents.size());
  std::memcpy(h + shstrtab_off, shstrtab.data(), shstrtab.size());

  uint8_t* blob = h + shoff + ELF32_SHDR_SIZE;
  // Offset 1 skips the empty name at the start of the table.
  put_le32(blob + shdr::sh_name, 1);
  put_le32(blob + shdr::sh_type, SHT_PROGBITS);
  // Allocated but neither writable nor executable, so it is linked as read-only data.
  put_le32(blob + shdr::sh_flags, SHF_ALLOC);
  put_le32(blob + shdr::sh_offset, contents_off);
  put_le32(blob + shdr::sh_size, uint32_t(contents.size()));
  // Alignment 1 asks the linker for no padding in front of the blob.
  put_le32(blob + shdr::sh_addralign, 1);

  uint8_t* names = h + shoff + 2 * ELF32_SHDR_SIZE;
  // Skips the leading NUL, the section name and its terminator: for ".blob" that is 2 + 5 = 7,
  // where ".shstrtab" begins.
  put_le32(names + shdr::sh_name, uint32_t(2 + section_name.size()));
  put_le32(names + shdr::sh_type, SHT_STRTAB);
  put_le32(names + shdr::sh_offset, shstrtab_off);
  put_le32(names + shdr::sh_size, uint32_t(shstrtab.size()));
  put_le32(names + shdr::sh_addralign, 1);
  return out;
}

}  // namespace kimage
