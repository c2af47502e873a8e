// The benchmark kit's clock report, made after the exit reading so that
// none of it is counted.
#include "wrapper/bench_clock.h"

#include "wrapper/halt.h"

namespace {
char* put_hex(char* out, uint64_t value) {
  for (int shift = 60; shift >= 0; shift -= 4) {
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

extern "C" void bench_clock_report(const char* what, uint64_t entry, uint64_t exit) {
  char line[96];
  char* out = put_text(line, "KIRVO-BENCH ");
  out = put_text(out, what);
  out = put_text(out, " entry=");
  out = put_hex(out, entry);
  out = put_text(out, " exit=");
  out = put_hex(out, exit);
  out = put_text(out, "\n");
  *out = '\0';
  emit_text(line);
}
