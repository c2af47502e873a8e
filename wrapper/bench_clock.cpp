// kit-bench's clock hooks: the generic timer read at both ends of the
// stretch, the report made after the exit reading so that none of it is
// counted.
#include "wrapper/bench_clock.h"

#include "wrapper/halt.h"

extern "C" {
// CNTPCT and CNTFRQ (bench_clock.S); 0 on a processor without the generic
// timer.
uint64_t bench_clock_read();
uint32_t bench_clock_frequency();
}

namespace {
char* put_hex(char* out, uint64_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    uint32_t digit = static_cast<uint32_t>(value >> shift) & 0xF;
    *out++ = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}
}  // namespace

extern "C" uint64_t bench_clock_begin() { return bench_clock_read(); }

extern "C" void bench_clock_end(const char* what, uint64_t entry) {
  uint64_t exit = bench_clock_read();
  char line[112];
  char* out = put_text(line, "KIRVO-BENCH ");
  out = put_text(out, what);
  out = put_text(out, " entry=");
  out = put_hex(out, entry, 16);
  out = put_text(out, " exit=");
  out = put_hex(out, exit, 16);
  out = put_text(out, " cntfrq=");
  out = put_hex(out, bench_clock_frequency(), 8);
  out = put_text(out, "\n");
  *out = '\0';
  emit_text(line);
}
