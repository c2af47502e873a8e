#include "lib/division.h"

// No '/' or '%' anywhere in this file: the compiler would turn them into
// calls to the routines defined here.

namespace {

// Dividend and divisor are unsigned; divisor is not 0.
template <typename U>
U divide_unsigned(U n, U d, U& remainder) {
  constexpr U top_bit = static_cast<U>(1) << (sizeof(U) * 8 - 1);
  // Line the divisor up under the dividend's highest bits, then take it off
  // one bit position at a time.
  U bit = 1;
  while (d < n && (d & top_bit) == 0) {
    d <<= 1;
    bit <<= 1;
  }
  U q = 0;
  while (bit != 0) {
    if (n >= d) {
      n -= d;
      q |= bit;
    }
    d >>= 1;
    bit >>= 1;
  }
  remainder = n;
  return q;
}

// Truncating signed division on magnitudes; the remainder takes the
// dividend's sign. The most negative value divided by -1 gives itself, as a
// hardware divider does, since the magnitudes are unsigned.
template <typename S, typename U>
S divide_signed(S n, S d, S& remainder) {
  const bool n_negative = n < 0;
  const bool d_negative = d < 0;
  const U un = n_negative ? static_cast<U>(0) - static_cast<U>(n) : static_cast<U>(n);
  const U ud = d_negative ? static_cast<U>(0) - static_cast<U>(d) : static_cast<U>(d);
  U ur;
  U uq = divide_unsigned<U>(un, ud, ur);
  if (n_negative != d_negative) uq = static_cast<U>(0) - uq;
  if (n_negative) ur = static_cast<U>(0) - ur;
  remainder = static_cast<S>(ur);
  return static_cast<S>(uq);
}

uint64_t pack_pair(uint32_t low, uint32_t high) {
  return static_cast<uint64_t>(high) << 32 | low;
}

}  // namespace

extern "C" {

uint32_t LIB_NAME(__aeabi_uidiv)(uint32_t dividend, uint32_t divisor) {
  if (divisor == 0) report_division_by_zero();
  uint32_t r;
  return divide_unsigned<uint32_t>(dividend, divisor, r);
}

uint64_t LIB_NAME(__aeabi_uidivmod)(uint32_t dividend, uint32_t divisor) {
  if (divisor == 0) report_division_by_zero();
  uint32_t r;
  const uint32_t q = divide_unsigned<uint32_t>(dividend, divisor, r);
  return pack_pair(q, r);
}

int32_t LIB_NAME(__aeabi_idiv)(int32_t dividend, int32_t divisor) {
  if (divisor == 0) report_division_by_zero();
  int32_t r;
  return divide_signed<int32_t, uint32_t>(dividend, divisor, r);
}

uint64_t LIB_NAME(__aeabi_idivmod)(int32_t dividend, int32_t divisor) {
  if (divisor == 0) report_division_by_zero();
  int32_t r;
  const int32_t q = divide_signed<int32_t, uint32_t>(dividend, divisor, r);
  return pack_pair(static_cast<uint32_t>(q), static_cast<uint32_t>(r));
}

uint64_t udivmod64(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  if (divisor == 0) report_division_by_zero();
  return divide_unsigned<uint64_t>(dividend, divisor, *remainder);
}

int64_t sdivmod64(int64_t dividend, int64_t divisor, int64_t* remainder) {
  if (divisor == 0) report_division_by_zero();
  return divide_signed<int64_t, uint64_t>(dividend, divisor, *remainder);
}

int LIB_NAME(__aeabi_idiv0)(int) { report_division_by_zero(); }

long long LIB_NAME(__aeabi_ldiv0)(long long) { report_division_by_zero(); }

// Register contract of the 64-bit pairs (run-time ABI): in r0:r1 dividend,
// r2:r3 divisor; out r0:r1 quotient, r2:r3 remainder; r4-r11 and sp kept,
// r12 and lr clobbered; needs 16 bytes of stack (kept 8-byte aligned).
// The remainder goes through a stack slot whose address is the C routine's
// fifth argument word.
#define DIVMOD64_ENTRY(c_routine)          \
  "stmfd sp!, {r4, lr}\n\t"                \
  "sub sp, sp, #16\n\t"                    \
  "add r12, sp, #8\n\t"                    \
  "str r12, [sp]\n\t"                      \
  "bl " #c_routine "\n\t"                  \
  "ldr r2, [sp, #8]\n\t"                   \
  "ldr r3, [sp, #12]\n\t"                  \
  "add sp, sp, #16\n\t"                    \
  "ldmfd sp!, {r4, pc}\n\t"

[[gnu::naked]] void LIB_NAME(__aeabi_uldivmod)(void) { asm(DIVMOD64_ENTRY(udivmod64)); }

[[gnu::naked]] void LIB_NAME(__aeabi_ldivmod)(void) { asm(DIVMOD64_ENTRY(sdivmod64)); }

}  // extern "C"
