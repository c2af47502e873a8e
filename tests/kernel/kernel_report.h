// What the test kernel's parts share: its report line and the host dump.
#ifndef KIRVO_TEST_KERNEL_REPORT_H
#define KIRVO_TEST_KERNEL_REPORT_H

#include <cstddef>
#include <cstdint>

#include "tests/kernel/semihosting.h"

#pragma GCC visibility push(hidden)

constexpr std::uint32_t FDT_MAGIC = 0xD00DFEED;

extern char report_line[320];

// One report line, written over semihosting by flush().
struct line_writer {
  std::size_t n = 0;
  void put(char c) {
    if (n + 1 < sizeof report_line) report_line[n++] = c;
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
    report_line[n] = 0;
    semihost_call(SH_SYS_WRITE0, report_line);
    n = 0;
  }
};

// The run-time address of an object. Through the empty asm the compiler
// cannot fold it into a constant initialiser, which would hold the link
// address.
inline std::uint32_t address_of(const void *p) {
  auto v = std::uint32_t(reinterpret_cast<std::uintptr_t>(p));
  asm("" : "+r"(v));
  return v;
}

inline std::uint32_t read_be32(const std::uint8_t *p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// Writes LEN bytes at ADDR to the host file named by the n bytes at word,
// with a "KIRVO-KERNEL dump" line; false when it failed.
bool serve_dump(line_writer &out, const char *word, std::size_t n, std::uint32_t addr, std::uint32_t len);

// The uefi=NAME request for the tree at `tree` (kernel_uefi.cpp; a kernel
// built without it reports the request unserved).
bool serve_uefi(line_writer &out, std::uint32_t tree, const char *name, std::size_t n);

#pragma GCC visibility pop

#endif
