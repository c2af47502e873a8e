// The test kernel's uefi=NAME request: from the UEFI properties of the
// tree's /chosen, the memory map, the system table, its runtime-services
// table, the configuration-table array and each table it points to, dumped
// to the host. Only memory inside the map's regions is read.
#include <cstddef>
#include <cstdint>

#include "tests/kernel/kernel_report.h"

#pragma GCC visibility push(hidden)

namespace {

constexpr std::uint32_t FDT_BEGIN_NODE = 1, FDT_END_NODE = 2, FDT_PROP = 3, FDT_NOP = 4, FDT_END = 9;
// 32-bit UEFI: offsets in the system table and the memory descriptor.
constexpr std::uint32_t EFI_HEADER_SIZE_AT = 12;
constexpr std::uint32_t EFI_SYSTAB_RUNTIME_AT = 56;
constexpr std::uint32_t EFI_SYSTAB_COUNT_AT = 64;
constexpr std::uint32_t EFI_SYSTAB_CONFIG_AT = 68;
constexpr std::uint32_t EFI_CONFIG_ENTRY_SIZE = 20;   // GUID, then the table's address
constexpr std::uint32_t EFI_DESC_PHYS_AT = 8, EFI_DESC_VIRT_AT = 16, EFI_DESC_PAGES_AT = 24, EFI_DESC_ATTR_AT = 32;
constexpr std::uint32_t EFI_DESC_MIN_SIZE = 40;
constexpr std::uint32_t EFI_MEMORY_RUNTIME_HIGH = 0x80000000;   // bit 63 of the attribute
constexpr std::uint32_t EFI_PAGE = 4096;
// A table of unknown size is dumped up to this many bytes.
constexpr std::uint32_t TABLE_WINDOW = 256;
// Tables that say their own size in a leading u32: the TPM event log (12
// bytes besides the log) and the random seed (4 besides the seed); and the
// TCG2 final-events table, whose events are measured by the host, dumped
// in a larger window.
struct sized_table {
  std::uint8_t guid[16];
  std::uint32_t overhead;  // bytes besides the size word's count; 0: windowed
  std::uint32_t window;
};
constexpr sized_table SIZED_TABLES[] = {
    // {B7799CB0-ECA2-4943-9667-1FAE07B747FA}
    {{0xB0, 0x9C, 0x79, 0xB7, 0xA2, 0xEC, 0x43, 0x49, 0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA}, 12, 0},
    // {1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B}
    {{0xBC, 0xE5, 0xE1, 0x1C, 0xEB, 0x7C, 0xF2, 0x42, 0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}, 4, 0},
    // {1E2ED096-30E2-4254-BD89-863BBEF82325}
    {{0x96, 0xD0, 0x2E, 0x1E, 0xE2, 0x30, 0x54, 0x42, 0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}, 0, 0x4000},
};

std::uint32_t read_le32(std::uint32_t addr) {
  const auto *p = reinterpret_cast<const std::uint8_t *>(std::uintptr_t(addr));
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

bool same_text(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// A property of the root's "chosen" node, by a walk of the structure block
// within the header's bounds; null when absent or the tree is malformed.
const std::uint8_t *chosen_property(std::uint32_t tree_addr, const char *name, std::uint32_t *len) {
  const auto *tree = reinterpret_cast<const std::uint8_t *>(std::uintptr_t(tree_addr));
  if (tree_addr == 0 || (tree_addr & 3) || read_be32(tree) != FDT_MAGIC) return nullptr;
  std::uint32_t total = read_be32(tree + 4), off = read_be32(tree + 8), strings = read_be32(tree + 12);
  std::uint32_t end = off + read_be32(tree + 36);
  if (end > total || strings > total || end < off) return nullptr;
  int depth = 0;
  bool in_chosen = false;
  while (off + 4 <= end) {
    std::uint32_t token = read_be32(tree + off);
    off += 4;
    if (token == FDT_BEGIN_NODE) {
      const char *node = reinterpret_cast<const char *>(tree + off);
      std::uint32_t n = 0;
      while (off + n < end && node[n]) ++n;
      ++depth;
      if (depth == 2) in_chosen = same_text(node, "chosen");
      off = (off + n + 1 + 3) & ~3u;
    } else if (token == FDT_END_NODE) {
      if (depth == 2) in_chosen = false;
      --depth;
    } else if (token == FDT_PROP) {
      if (off + 8 > end) return nullptr;
      std::uint32_t plen = read_be32(tree + off), nameoff = read_be32(tree + off + 4);
      const std::uint8_t *value = tree + off + 8;
      if (plen > end - off - 8) return nullptr;
      off = (off + 8 + plen + 3) & ~3u;
      if (in_chosen && depth == 2 && strings + nameoff < total &&
          same_text(reinterpret_cast<const char *>(tree + strings + nameoff), name)) {
        *len = plen;
        return value;
      }
    } else if (token != FDT_NOP) {
      return nullptr;   // FDT_END or garbage
    }
  }
  return nullptr;
}

struct uefi_map {
  std::uint32_t addr, size, desc_size;
};

// The descriptor holding a physical address, or 0.
std::uint32_t map_descriptor_of(const uefi_map &m, std::uint32_t phys) {
  for (std::uint32_t at = 0; at + EFI_DESC_MIN_SIZE <= m.size; at += m.desc_size) {
    std::uint32_t d = m.addr + at;
    if (read_le32(d + EFI_DESC_PHYS_AT + 4) || read_le32(d + EFI_DESC_PAGES_AT + 4)) continue;
    std::uint32_t start = read_le32(d + EFI_DESC_PHYS_AT);
    std::uint64_t bytes = std::uint64_t(read_le32(d + EFI_DESC_PAGES_AT)) * EFI_PAGE;
    if (phys >= start && phys - start < bytes) return d;
  }
  return 0;
}

// A pointer the firmware may have converted to its runtime virtual layout
// (SetVirtualAddressMap), turned back into a physical address through the
// runtime descriptors; any other pointer is physical already.
std::uint32_t to_physical(const uefi_map &m, std::uint32_t ptr) {
  for (std::uint32_t at = 0; at + EFI_DESC_MIN_SIZE <= m.size; at += m.desc_size) {
    std::uint32_t d = m.addr + at;
    if (!(read_le32(d + EFI_DESC_ATTR_AT + 4) & EFI_MEMORY_RUNTIME_HIGH) || read_le32(d + EFI_DESC_VIRT_AT + 4)) continue;
    std::uint32_t virt = read_le32(d + EFI_DESC_VIRT_AT);
    std::uint64_t bytes = std::uint64_t(read_le32(d + EFI_DESC_PAGES_AT)) * EFI_PAGE;
    if (ptr >= virt && ptr - virt < bytes) return read_le32(d + EFI_DESC_PHYS_AT) + (ptr - virt);
  }
  return ptr;
}

// len, cut where the memory-map region holding addr ends: nothing past
// the map's memory is read (it may not exist). 0 outside the map.
std::uint32_t clip_to_map(const uefi_map &m, std::uint32_t addr, std::uint32_t len) {
  std::uint32_t d = map_descriptor_of(m, addr);
  if (d == 0) return 0;
  std::uint64_t end = read_le32(d + EFI_DESC_PHYS_AT) + std::uint64_t(read_le32(d + EFI_DESC_PAGES_AT)) * EFI_PAGE;
  return end - addr < len ? std::uint32_t(end - addr) : len;
}

// A dump whose file name is the request's NAME and a suffix.
bool serve_named_dump(line_writer &out, const char *name, std::size_t n, const char *suffix, std::uint32_t index,
                      bool indexed, std::uint32_t addr, std::uint32_t len) {
  char file[96];
  std::size_t k = 0;
  for (std::size_t i = 0; i < n && k + 1 < sizeof file; ++i) file[k++] = name[i];
  for (const char *s = suffix; *s && k + 1 < sizeof file; ++s) file[k++] = *s;
  if (indexed) {
    // Decimal without a division (ARMv4 has none); indexes stay below 10000.
    bool lead = true;
    constexpr std::uint32_t powers[] = {1000, 100, 10, 1};
    for (std::uint32_t p : powers) {
      char d = '0';
      while (index >= p) index -= p, ++d;
      if ((d != '0' || !lead || p == 1) && k + 1 < sizeof file) file[k++] = d, lead = false;
    }
  }
  for (const char *s = ".bin"; *s && k + 1 < sizeof file; ++s) file[k++] = *s;
  return serve_dump(out, file, k, addr, len);
}

bool chosen_u64(std::uint32_t tree, const char *name, std::uint32_t *out) {
  std::uint32_t len;
  const std::uint8_t *v = chosen_property(tree, name, &len);
  // The high word must be 0: memory past 4 GiB is out of this kernel's reach.
  if (v == nullptr || len != 8 || read_be32(v) != 0) return false;
  *out = read_be32(v + 4);
  return true;
}

bool chosen_u32(std::uint32_t tree, const char *name, std::uint32_t *out) {
  std::uint32_t len;
  const std::uint8_t *v = chosen_property(tree, name, &len);
  if (v == nullptr || len != 4) return false;
  *out = read_be32(v);
  return true;
}

// The uefi=NAME request: what the tree's /chosen says the firmware left.
}  // namespace

bool serve_uefi(line_writer &out, std::uint32_t tree, const char *name, std::size_t n) {
  std::uint32_t systab, ver;
  uefi_map m;
  if (!chosen_u64(tree, "kirvo,uefi-system-table", &systab) || !chosen_u64(tree, "kirvo,uefi-mmap-start", &m.addr) ||
      !chosen_u32(tree, "kirvo,uefi-mmap-size", &m.size) || !chosen_u32(tree, "kirvo,uefi-mmap-desc-size", &m.desc_size) ||
      !chosen_u32(tree, "kirvo,uefi-mmap-desc-ver", &ver)) {
    out.text("KIRVO-KERNEL uefi none");
    out.flush();
    return false;
  }
  out.text("KIRVO-KERNEL uefi");
  out.field("systab", systab);
  out.field("mmap", m.addr);
  out.field("mmap-size", m.size);
  out.field("desc-size", m.desc_size);
  out.field("desc-ver", ver);
  out.flush();
  bool ok = serve_named_dump(out, name, n, "-mmap", 0, false, m.addr, m.size);
  if (m.desc_size < EFI_DESC_MIN_SIZE || !ok) return false;
  std::uint32_t header = clip_to_map(m, systab, TABLE_WINDOW);
  if (header < EFI_SYSTAB_CONFIG_AT + 4) {
    out.text("KIRVO-KERNEL uefi system table outside the map");
    out.flush();
    return false;
  }
  std::uint32_t systab_size = read_le32(systab + EFI_HEADER_SIZE_AT);
  ok &= serve_named_dump(out, name, n, "-systab", 0, false, systab, systab_size < header ? systab_size : header);
  std::uint32_t runtime = to_physical(m, read_le32(systab + EFI_SYSTAB_RUNTIME_AT));
  std::uint32_t runtime_len = clip_to_map(m, runtime, TABLE_WINDOW);
  if (runtime_len > EFI_HEADER_SIZE_AT + 4 && read_le32(runtime + EFI_HEADER_SIZE_AT) < runtime_len)
    runtime_len = read_le32(runtime + EFI_HEADER_SIZE_AT);
  ok &= runtime_len != 0 && serve_named_dump(out, name, n, "-runtime", 0, false, runtime, runtime_len);
  std::uint32_t count = read_le32(systab + EFI_SYSTAB_COUNT_AT);
  std::uint32_t config = to_physical(m, read_le32(systab + EFI_SYSTAB_CONFIG_AT));
  std::uint32_t config_len = clip_to_map(m, config, count * EFI_CONFIG_ENTRY_SIZE);
  if (count > 0x1000 || config_len != count * EFI_CONFIG_ENTRY_SIZE) {
    out.text("KIRVO-KERNEL uefi configuration tables outside the map");
    out.flush();
    return false;
  }
  ok &= serve_named_dump(out, name, n, "-config", 0, false, config, config_len);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t table = to_physical(m, read_le32(config + i * EFI_CONFIG_ENTRY_SIZE + 16));
    std::uint32_t want = TABLE_WINDOW;
    std::uint32_t len = clip_to_map(m, table, 8);
    if (len == 8 && (table & 3) == 0 && read_be32(reinterpret_cast<const std::uint8_t *>(std::uintptr_t(table))) == FDT_MAGIC)
      want = read_be32(reinterpret_cast<const std::uint8_t *>(std::uintptr_t(table)) + 4);
    const auto *guid = reinterpret_cast<const std::uint8_t *>(std::uintptr_t(config + i * EFI_CONFIG_ENTRY_SIZE));
    for (const sized_table &t : SIZED_TABLES) {
      std::uint32_t b = 0;
      while (b < 16 && guid[b] == t.guid[b]) ++b;
      if (b < 16) continue;
      if (t.window) want = t.window;
      else if (len >= 4 && read_le32(table) < 0x1000000) want = read_le32(table) + t.overhead;
    }
    len = clip_to_map(m, table, want);
    // A table outside the map (in flash, say) is left out, and said so.
    if (len == 0) {
      out.text("KIRVO-KERNEL uefi table");
      out.field("index", i);
      out.field("addr", table);
      out.text(" outside the map");
      out.flush();
      continue;
    }
    ok &= serve_named_dump(out, name, n, "-table-", i, true, table, len);
  }
  // The initial RAM disk that /chosen bounds, when it names one.
  std::uint32_t initrd_start, initrd_end;
  if (chosen_u64(tree, "kirvo,initrd-start", &initrd_start) &&
      chosen_u64(tree, "kirvo,initrd-end", &initrd_end) && initrd_end > initrd_start)
    ok &= serve_named_dump(out, name, n, "-initrd", 0, false, initrd_start, initrd_end - initrd_start);
  return ok;
}

