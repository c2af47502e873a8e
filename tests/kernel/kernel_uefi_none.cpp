// The uefi= request in a kernel too small to carry kernel_uefi.cpp.
#include "tests/kernel/kernel_report.h"

bool serve_uefi(line_writer &out, std::uint32_t, const char *, std::size_t) {
  out.text("KIRVO-KERNEL uefi unsupported in this kernel");
  out.flush();
  return false;
}
