#include "elf32.h"

#include <cstring>

namespace kimage {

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
    if (offset > data.size() || length > data.size() - offset)
      throw refusal(what + ": truncated ELF file (" + item + " at " + hex(offset) + ", " +
                    hex(length) + " bytes, lies past the end of the " + hex(data.size()) +
                    "-byte file)");
  }
  uint16_t u16(uint64_t o) const { return le16(&data[o]); }
  uint32_t u32(uint64_t o) const { return le32(&data[o]); }
};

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
  r.need(0, 52, "ELF header");
  if (data[4] != 1)
    throw refusal(what + ": not a 32-bit ELF file (class " + std::to_string(data[4]) + ")");
  if (data[5] != 1)
    throw refusal(what + ": not a little-endian ELF file (data encoding " + std::to_string(data[5]) + ")");
  elf_file elf;
  elf.type = r.u16(16);
  const uint16_t machine = r.u16(18);
  if (machine != EM_ARM)
    throw refusal(what + ": ELF machine " + std::to_string(machine) + " is not ARM (40)");

  const uint32_t phoff = r.u32(28), shoff = r.u32(32);
  const uint16_t phentsize = r.u16(42), phnum = r.u16(44);
  const uint16_t shentsize = r.u16(46), shnum = r.u16(48);
  if (phnum) {
    if (phentsize < 32) throw refusal(what + ": malformed ELF file (program header size " + std::to_string(phentsize) + ")");
    r.need(phoff, uint64_t(phnum) * phentsize, "program headers");
    for (uint16_t i = 0; i < phnum; ++i) {
      const uint64_t o = phoff + uint64_t(i) * phentsize;
      elf.segments.push_back({r.u32(o), r.u32(o + 4), r.u32(o + 8), r.u32(o + 12), r.u32(o + 16), r.u32(o + 20)});
    }
  }
  if (!with_sections) return elf;

  if (shnum) {
    if (shentsize < 40) throw refusal(what + ": malformed ELF file (section header size " + std::to_string(shentsize) + ")");
    r.need(shoff, uint64_t(shnum) * shentsize, "section headers");
    for (uint16_t i = 0; i < shnum; ++i) {
      const uint64_t o = shoff + uint64_t(i) * shentsize;
      elf_section s{};
      s.name = std::to_string(r.u32(o));  // replaced below
      s.type = r.u32(o + 4);
      s.flags = r.u32(o + 8);
      s.addr = r.u32(o + 12);
      s.offset = r.u32(o + 16);
      s.size = r.u32(o + 20);
      s.link = r.u32(o + 24);
      s.info = r.u32(o + 28);
      s.entsize = r.u32(o + 36);
      if (s.type != SHT_NOBITS && s.type != 0) r.need(s.offset, s.size, "section contents");
      elf.sections.push_back(s);
    }
    const uint16_t shstrndx = r.u16(50);
    for (uint16_t i = 0; i < shnum; ++i) {
      const uint32_t name_index = r.u32(shoff + uint64_t(i) * shentsize);
      elf.sections[i].name = shstrndx < shnum ? string_at(data, elf.sections[shstrndx], name_index) : "";
    }
  }

  // Symbols, then relocations (which index them).
  for (const elf_section& s : elf.sections) {
    if (s.type != SHT_SYMTAB) continue;
    if (s.link >= elf.sections.size()) throw refusal(what + ": malformed ELF file (symbol string table)");
    const elf_section& strtab = elf.sections[s.link];
    for (uint32_t o = s.offset; o + 16 <= s.offset + s.size; o += 16)
      elf.symbols.push_back({string_at(data, strtab, r.u32(o)), r.u32(o + 4), r.u32(o + 8), data[o + 12], r.u16(o + 14)});
    break;
  }
  for (const elf_section& s : elf.sections) {
    if (s.type != SHT_REL && s.type != SHT_RELA) continue;
    const uint32_t step = s.type == SHT_REL ? 8 : 12;
    for (uint32_t o = s.offset; o + step <= s.offset + s.size; o += step) {
      const uint32_t info = r.u32(o + 4);
      elf.relocs.push_back({r.u32(o), info & 0xFF, info >> 8, s.info});
    }
  }
  return elf;
}

bytes make_blob_object(const std::string& section_name, const bytes& contents) {
  // Layout: ELF header, contents, section name table, section headers.
  const std::string shstrtab = std::string("\0", 1) + section_name + std::string("\0.shstrtab\0", 11);
  const uint32_t contents_off = 52;
  const uint32_t shstrtab_off = contents_off + uint32_t(contents.size());
  const uint32_t shoff = uint32_t(align_up(shstrtab_off + shstrtab.size(), 4));
  bytes out(shoff + 3 * 40, 0);

  uint8_t* h = out.data();
  const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0};
  std::memcpy(h, ident, sizeof ident);
  put_le16(h + 16, 1);  // ET_REL
  put_le16(h + 18, EM_ARM);
  put_le32(h + 20, 1);  // EV_CURRENT
  put_le32(h + 32, shoff);
  put_le32(h + 36, EF_ARM_EABI_VER5);
  put_le16(h + 40, 52);
  put_le16(h + 46, 40);
  put_le16(h + 48, 3);
  put_le16(h + 50, 2);

  std::memcpy(h + contents_off, contents.data(), contents.size());
  std::memcpy(h + shstrtab_off, shstrtab.data(), shstrtab.size());

  uint8_t* blob = h + shoff + 40;
  put_le32(blob + 0, 1);  // name
  put_le32(blob + 4, SHT_PROGBITS);
  put_le32(blob + 8, SHF_ALLOC);
  put_le32(blob + 16, contents_off);
  put_le32(blob + 20, uint32_t(contents.size()));
  put_le32(blob + 32, 1);  // alignment

  uint8_t* names = h + shoff + 80;
  put_le32(names + 0, uint32_t(2 + section_name.size()));
  put_le32(names + 4, 3);  // SHT_STRTAB
  put_le32(names + 16, shstrtab_off);
  put_le32(names + 20, uint32_t(shstrtab.size()));
  put_le32(names + 32, 1);
  return out;
}

}  // namespace kimage
