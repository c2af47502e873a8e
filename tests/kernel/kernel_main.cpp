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
//                       (NAME-table-K.bin, K from 0), and the initrd
//                       that /chosen bounds (NAME-initrd.bin); a line
//                       "KIRVO-KERNEL uefi systab=.. mmap=.. ..." first
#include <cstddef>
#include <cstdint>

#include "tests/kernel/kernel_report.h"
#include "tests/kernel/semihosting.h"

// Every symbol hidden: reached relative to the program counter, no GOT.
#pragma GCC visibility push(hidden)

char report_line[320];

namespace {

constexpr std::uint32_t ESF_HYP = 1;
constexpr std::uint32_t ESF_CNTPCT = 2;
constexpr std::uint32_t PAGE_DIRECTORY_BYTES = 0x4000;
constexpr std::uint32_t STATUS_OK = 0;
constexpr std::uint32_t STATUS_CHECKSUM_BAD = 2;
constexpr std::uint32_t STATUS_DUMP_FAILED = 3;

struct entry_state {
  std::uint32_t r0, r1, r2, cpsr, sctlr, hsctlr, addr, midr;
  std::uint32_t cntpct_lo, cntpct_hi, flags;
};
static_assert(sizeof(entry_state) == 44);

char cmdline[512];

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

}  // namespace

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

namespace {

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
      all_ok &= serve_uefi(out, st.r2, s + 5, n - 5);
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
