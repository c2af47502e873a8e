/*
 * Checks that the linked ELF file can run at any address and turns it into the flat image.
 * check_relocations compares relocations with a list of place-relative types and a set of word
 * addresses where absolute ones are expected, and returns the offenders as text; the helpers above
 * it classify relocations and word those messages. flatten_image joins the file bytes of the three
 * allowed sections. The two share no state: the first collects its faults, while the second throws
 * refusal at the first problem.
 */
#include "linked_image.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "image/image_format.h"
#include "kirvo/layout.h"

namespace kimage {

namespace {

// Relocation types that are relative to the place (or a no-op): these keep
// code position independent. Every other type is absolute, GOT-, PLT- or
// static-base relative, or dynamic, and is refused outside the words
// allowed by design.
bool position_independent(uint32_t type) {
  // A type missing from this list is refused, so an unfamiliar relocation counts as a fault until
  // it is added here.
  switch (type) {
    case R_ARM_NONE:
    case R_ARM_PC24:
    case R_ARM_REL32:
    case R_ARM_LDR_PC_G0:
    case R_ARM_THM_CALL:
    case R_ARM_THM_PC8:
    case R_ARM_CALL:
    case R_ARM_JUMP24:
    case R_ARM_THM_JUMP24:
    case R_ARM_ALU_PCREL_7_0:
    case R_ARM_ALU_PCREL_15_8:
    case R_ARM_ALU_PCREL_23_15:
    case R_ARM_V4BX:  // a marker only
    case R_ARM_PREL31:
    case R_ARM_MOVW_PREL_NC:
    case R_ARM_MOVT_PREL:
    case R_ARM_THM_MOVW_PREL_NC:
    case R_ARM_THM_MOVT_PREL:
    case R_ARM_THM_JUMP19:
    case R_ARM_THM_JUMP6:
    case R_ARM_THM_ALU_PREL_11_0:
    case R_ARM_THM_PC12:
    case R_ARM_REL32_NOI:
    case R_ARM_THM_JUMP11:
    case R_ARM_THM_JUMP8:
      return true;
    default:
      // These types have consecutive numbers, so one range test covers them.
      return type >= R_ARM_ALU_PC_G0_NC && type <= R_ARM_LDC_PC_G2;
  }
}

std::string type_name(uint32_t type) {
  switch (type) {
// The # operator keeps the argument's spelling, so the message shows the name even where that name
// is a macro for a number.
#define NAME(r) \
  case r:       \
    return #r;
    NAME(R_ARM_ABS32)
    NAME(R_ARM_ABS16)
    NAME(R_ARM_ABS12)
    NAME(R_ARM_ABS8)
    NAME(R_ARM_SBREL32)
    NAME(R_ARM_GLOB_DAT)
    NAME(R_ARM_JUMP_SLOT)
    NAME(R_ARM_RELATIVE)
    NAME(R_ARM_GOTOFF32)
    NAME(R_ARM_BASE_PREL)
    NAME(R_ARM_GOT_BREL)
    NAME(R_ARM_PLT32)
    NAME(R_ARM_TARGET1)
    NAME(R_ARM_TARGET2)
    NAME(R_ARM_MOVW_ABS_NC)
    NAME(R_ARM_MOVT_ABS)
    NAME(R_ARM_THM_MOVW_ABS_NC)
    NAME(R_ARM_THM_MOVT_ABS)
    NAME(R_ARM_ABS32_NOI)
    NAME(R_ARM_GOT_ABS)
    NAME(R_ARM_GOT_PREL)
#undef NAME
    default:
      return "relocation type " + std::to_string(type);
  }
}

// "name+0x10" for the symbol that holds `addr` in section `shndx`.
std::string place_name(const elf_file& elf, uint32_t addr, uint32_t shndx) {
  const elf_symbol* best = nullptr;
  for (const elf_symbol& s : elf.symbols) {
    const uint8_t type = ELF32_ST_TYPE(s.info);
    if (s.name.empty() || s.shndx != shndx || type == STT_SECTION || type == STT_FILE) continue;
    if (s.value > addr || (s.name[0] == '$')) continue;  // skip ARM mapping symbols
    // A symbol with a size covers only its own bytes; one with size 0 has no known end and stays a
    // candidate.
    if (s.size && addr >= s.value + s.size) continue;
    // The nearest symbol at or below addr wins, and at equal addresses one with a size beats one
    // without. With unsized symbols at 0x100 and 0x140, address 0x150 is named after the second,
    // plus 0x10.
    if (!best || s.value > best->value || (s.value == best->value && s.size && !best->size)) best = &s;
  }
  const std::string section = shndx < elf.sections.size() ? elf.sections[shndx].name : "?";
  if (!best) return section + "+" + hex(addr - (shndx < elf.sections.size() ? elf.sections[shndx].addr : 0));
  return best->name + (addr == best->value ? "" : "+" + hex(addr - best->value)) + " in " + section;
}

std::string symbol_name(const elf_file& elf, uint32_t index) {
  if (index >= elf.symbols.size()) return "?";
  const elf_symbol& s = elf.symbols[index];
  // Section symbols usually have no name of their own, so the section's name stands in below.
  if (!s.name.empty()) return s.name;
  if (s.shndx < elf.sections.size()) return "section " + elf.sections[s.shndx].name;
  return "?";
}

}  // namespace

std::vector<std::string> check_relocations(const elf_file& elf) {
  std::vector<std::string> faults;
  for (const elf_section& s : elf.sections) {
    static const char* const banned[] = {".got", ".got.plt", ".plt", ".dynamic", ".rel.dyn", ".rela.dyn", ".interp"};
    for (const char* b : banned)
      if (s.name == b && s.size) faults.push_back("the linked image has a " + s.name + " section");
  }

  // Words that are link addresses (or link-time values) by design.
  std::set<uint32_t> allowed;
  // The header is linked at 0, so its file offsets are also its link addresses.
  for (uint32_t o = 0; o < PE_HEADER_END; o += 4) allowed.insert(o);
  auto allow = [&](const char* symbol, uint32_t words) {
    // A symbol that the file lacks allows nothing, so absolute relocations in its words would be
    // reported.
    if (auto at = elf.symbol(symbol))
      for (uint32_t i = 0; i < words; ++i) allowed.insert(*at + 4 * i);
  };
  allow("boot_tag_table", TAG_KLSZ_WORDS + 1);
  allow("image_layout_words", 5);
  allow("pointer_table", POINTER_TABLE_WORDS);

  for (const elf_reloc& r : elf.relocs) {
    // --emit-relocs also keeps relocations of sections that are not loaded, such as debug data;
    // absolute addresses there do not matter at run time.
    if (r.target >= elf.sections.size() || !(elf.sections[r.target].flags & SHF_ALLOC)) continue;
    if (position_independent(r.type)) continue;
    // The exemption is for R_ARM_ABS32 alone, and r.offset must be exactly the start of an allowed
    // word.
    if (r.type == R_ARM_ABS32 && allowed.count(r.offset)) continue;
    faults.push_back(type_name(r.type) + " at " + hex(r.offset) + " (" + place_name(elf, r.offset, r.target) +
                     ") against " + symbol_name(elf, r.symbol) +
                     ": the image must be position independent (no absolute or GOT relocation outside the "
                     "header, boot_tag_table, image_layout_words and pointer_table)");
  }
  return faults;
}

bytes flatten_image(const bytes& data, const elf_file& elf) {
  struct piece {
    uint32_t addr, offset, size;
    std::string name;
  };
  std::vector<piece> pieces;
  for (const elf_section& s : elf.sections) {
    if (!(s.flags & SHF_ALLOC) || s.type == SHT_NOBITS || s.size == 0) continue;
    if (s.name != ".head" && s.name != ".text" && s.name != ".data")
      throw refusal("the linked image has an unexpected loadable section " + s.name + " (" + hex(s.size) + " bytes)");
    pieces.push_back({s.addr, s.offset, s.size, s.name});
  }
  std::sort(pieces.begin(), pieces.end(), [](const piece& a, const piece& b) { return a.addr < b.addr; });
  // Empty sections were skipped above, so an empty .data is refused here as well.
  if (pieces.size() != 3 || pieces[0].name != ".head" || pieces[0].addr != 0)
    throw refusal("the linked image does not consist of .head at 0, .text and .data");
  bytes out;
  for (const piece& p : pieces) {
    // The address must equal the number of bytes gathered so far, which makes file offsets equal
    // to link addresses. If .head is 0x1000 bytes long, the next section must start at 0x1000; a
    // gap or an overlap is refused.
    if (p.addr != out.size())
      throw refusal("the linked image's section " + p.name + " at " + hex(p.addr) + " does not follow at " +
                    hex(out.size()));
    out.insert(out.end(), data.begin() + p.offset, data.begin() + p.offset + p.size);
  }
  return out;
}

}  // namespace kimage
