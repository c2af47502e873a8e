// Test kernel body: reports over semihosting what it was handed, checks its
// own image against the checksum the build embedded, serves the dump
// requests the harness passes on the semihosting command line, and exits
// QEMU with a status (0: checksum good, 2: checksum bad, 3: a request
// failed or the command line was unreadable).
//
// Report line (one line, fields in this order; bracketed ones only when
// they apply):
//   KIRVO-KERNEL r0=.. r1=.. r2=.. cpsr=.. sctlr=.. [hsctlr=..] midr=..
//     addr=.. size=.. bss=.. checksum=ok|BAD [cntpct=<16 hex>] [atr2=..]
// Command-line words (anything else is ignored):
//   dump=ADDR:LEN:FILE  write LEN bytes at ADDR to the host file FILE
//   pgdir=FILE          the 16 KiB page directory below the kernel address
//   dtb=FILE            the device tree at r2 (its header's total size)
//   uefi=NAME           from the UEFI properties of the tree's /chosen: the
//                       memory map (NAME-mmap.bin), the system table
//                       (NAME-systab.bin), its runtime-services table
//                       (NAME-runtime.bin), the configuration-table array
//                       (NAME-config.bin) and each table it points to
//                       (NAME-table-K.bin, K from 0); a line
//                       "KIRVO-KERNEL uefi systab=.. mmap=.. ..." first
#include <cstddef>
#include <cstdint>

#include "tests/kernel/semihosting.h"

// Every symbol hidden: reached relative to the program counter, no GOT.
#pragma GCC visibility push(hidden)

namespace {

constexpr std::uint32_t ESF_HYP = 1;
constexpr std::uint32_t ESF_CNTPCT = 2;
constexpr std::uint32_t PAGE_DIRECTORY_BYTES = 0x4000;
constexpr std::uint32_t FDT_MAGIC = 0xD00DFEED;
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
constexpr std::uint32_t STATUS_OK = 0;
constexpr std::uint32_t STATUS_CHECKSUM_BAD = 2;
constexpr std::uint32_t STATUS_DUMP_FAILED = 3;

struct entry_state {
  std::uint32_t r0, r1, r2, cpsr, sctlr, hsctlr, addr, midr;
  std::uint32_t cntpct_lo, cntpct_hi, flags;
};
static_assert(sizeof(entry_state) == 44);

char line[320];
char cmdline[512];

struct line_writer {
  std::size_t n = 0;
  void put(char c) {
    if (n + 1 < sizeof line) line[n++] = c;
  }
  void text(const char *s) {
    while (*s) put(*s++);
  }
  void hex(std::uint32_t v) {
    for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(v >> shift) & 0xF]);
  }
  void field(const char *name, std::uint32_t v) {
    put(' ');
    text(name);
    put('=');
    hex(v);
  }
  void flush() {
    put('\n');
    line[n] = 0;
    semihost_call(SH_SYS_WRITE0, line);
    n = 0;
  }
};

// The run-time address of an object. Through the empty asm the compiler
// cannot fold it into a constant initialiser, which would hold the link
// address.
std::uint32_t address_of(const void *p) {
  auto v = std::uint32_t(reinterpret_cast<std::uintptr_t>(p));
  asm("" : "+r"(v));
  return v;
}

std::uint32_t read_be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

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

// Fletcher-style sums over 32-bit words: the second sum weights each word
// by its position, so a moved or swapped block changes it.
void image_checksum(const std::uint32_t *w, const std::uint32_t *end, std::uint32_t out[2]) {
  std::uint32_t a = 0, b = 0;
  for (; w != end; ++w) {
    a += *w;
    b += a;
  }
  out[0] = a;
  out[1] = b;
}

bool starts_with(const char *s, const char *prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

// Hexadecimal with an optional 0x; stops at the first non-digit.
const char *parse_hex(const char *s, std::uint32_t *out) {
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  std::uint32_t v = 0;
  for (;; ++s) {
    char c = *s;
    std::uint32_t d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v << 4 | d;
  }
  *out = v;
  return s;
}

std::size_t word_length(const char *s) {
  std::size_t n = 0;
  while (s[n] && s[n] != ' ') ++n;
  return n;
}

// Writes [addr, addr + len) to a host file; name is not NUL-terminated.
bool dump_to_host(const char *name, std::size_t name_len, std::uint32_t addr, std::uint32_t len) {
  char path[128];
  if (name_len == 0 || name_len >= sizeof path) return false;
  for (std::size_t i = 0; i < name_len; ++i) path[i] = name[i];
  path[name_len] = 0;
  std::uint32_t open_block[3] = {address_of(path), SH_OPEN_MODE_WB, std::uint32_t(name_len)};
  std::uint32_t handle = semihost_call(SH_SYS_OPEN, open_block);
  if (handle == 0xFFFFFFFF) return false;
  std::uint32_t write_block[3] = {handle, addr, len};
  std::uint32_t left = semihost_call(SH_SYS_WRITE, write_block);
  std::uint32_t close_block[1] = {handle};
  semihost_call(SH_SYS_CLOSE, close_block);
  return left == 0;
}

bool serve_dump(line_writer &out, const char *word, std::size_t n, std::uint32_t addr, std::uint32_t len) {
  bool ok = dump_to_host(word, n, addr, len);
  out.text("KIRVO-KERNEL dump ");
  for (std::size_t i = 0; i < n; ++i) out.put(word[i]);
  out.field("addr", addr);
  out.field("len", len);
  out.text(ok ? " ok" : " FAILED");
  out.flush();
  return ok;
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
bool serve_uefi(line_writer &out, const entry_state &st, const char *name, std::size_t n) {
  std::uint32_t systab, ver;
  uefi_map m;
  if (!chosen_u64(st.r2, "kirvo,uefi-system-table", &systab) || !chosen_u64(st.r2, "kirvo,uefi-mmap-start", &m.addr) ||
      !chosen_u32(st.r2, "kirvo,uefi-mmap-size", &m.size) || !chosen_u32(st.r2, "kirvo,uefi-mmap-desc-size", &m.desc_size) ||
      !chosen_u32(st.r2, "kirvo,uefi-mmap-desc-ver", &ver)) {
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
  return ok;
}

// Serves every request word; returns false when a dump failed.
bool serve_requests(line_writer &out, const entry_state &st) {
  std::uint32_t block[2] = {address_of(cmdline), sizeof cmdline - 1};
  std::uint32_t rc = semihost_call(SH_SYS_GET_CMDLINE, block);
  if (rc != 0) {
    // Only a line longer than the buffer fails (an empty one reads fine):
    // requests would go unserved unseen.
    out.text("KIRVO-KERNEL cmdline unreadable");
    out.flush();
    return false;
  }
  cmdline[block[1] < sizeof cmdline ? block[1] : sizeof cmdline - 1] = 0;
  bool all_ok = true;
  for (const char *s = cmdline; *s;) {
    while (*s == ' ') ++s;
    std::size_t n = word_length(s);
    if (starts_with(s, "dump=")) {
      std::uint32_t addr, len;
      const char *p = parse_hex(s + 5, &addr);
      if (*p == ':') p = parse_hex(p + 1, &len);
      if (*p == ':') {
        ++p;
        all_ok &= serve_dump(out, p, n - std::size_t(p - s), addr, len);
      } else {
        all_ok = false;
      }
    } else if (starts_with(s, "pgdir=")) {
      std::uint32_t base = (st.addr - PAGE_DIRECTORY_BYTES) & ~(PAGE_DIRECTORY_BYTES - 1);
      all_ok &= serve_dump(out, s + 6, n - 6, base, PAGE_DIRECTORY_BYTES);
    } else if (starts_with(s, "dtb=")) {
      const auto *tree = reinterpret_cast<const std::uint8_t *>(std::uintptr_t(st.r2));
      if (st.r2 != 0 && (st.r2 & 3) == 0 && read_be32(tree) == FDT_MAGIC) {
        all_ok &= serve_dump(out, s + 4, n - 4, st.r2, read_be32(tree + 4));
      } else {
        out.text("KIRVO-KERNEL dtb none");
        out.flush();
        all_ok = false;
      }
    } else if (starts_with(s, "uefi=")) {
      all_ok &= serve_uefi(out, st, s + 5, n - 5);
    }
    s += n;
  }
  return all_ok;
}

}  // namespace

// Linker-script symbols: the two checksum words end the loaded image; the
// zero-initialised tail follows.
extern "C" const std::uint32_t kernel_check_words[2];
extern "C" const char kernel_image_end[];
extern "C" const char kernel_bss_end[];

extern "C" [[noreturn]] void kernel_main(const entry_state *st) {
  const auto *first = reinterpret_cast<const std::uint32_t *>(std::uintptr_t(st->addr));
  std::uint32_t sums[2];
  image_checksum(first, kernel_check_words, sums);
  bool checksum_ok = sums[0] == kernel_check_words[0] && sums[1] == kernel_check_words[1];

  line_writer out;
  out.text("KIRVO-KERNEL");
  out.field("r0", st->r0);
  out.field("r1", st->r1);
  out.field("r2", st->r2);
  out.field("cpsr", st->cpsr);
  out.field("sctlr", st->sctlr);
  if (st->flags & ESF_HYP) out.field("hsctlr", st->hsctlr);
  out.field("midr", st->midr);
  out.field("addr", st->addr);
  out.field("size", std::uint32_t(kernel_image_end - reinterpret_cast<const char *>(first)));
  out.field("bss", std::uint32_t(kernel_bss_end - kernel_image_end));
  out.text(checksum_ok ? " checksum=ok" : " checksum=BAD");
  if (st->flags & ESF_CNTPCT) {
    out.text(" cntpct=");
    out.hex(st->cntpct_hi);
    out.hex(st->cntpct_lo);
  }
  if (st->r2 != 0 && (st->r2 & 3) == 0) out.field("atr2", *reinterpret_cast<const std::uint32_t *>(std::uintptr_t(st->r2)));
  out.flush();

  bool dumps_ok = serve_requests(out, *st);
  std::uint32_t status = !checksum_ok ? STATUS_CHECKSUM_BAD : !dumps_ok ? STATUS_DUMP_FAILED : STATUS_OK;
  out.text("KIRVO-KERNEL end");
  out.field("status", status);
  out.flush();
  std::uint32_t exit_block[2] = {SH_STOPPED_APP_EXIT, status};
  semihost_call(SH_SYS_EXIT_EXTENDED, exit_block);
  for (;;) {
  }
}
