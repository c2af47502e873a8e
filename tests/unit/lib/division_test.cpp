/*
 * Tests the 32-bit and 64-bit division routines on ARM, where quotient and remainder come back
 * packed in registers. Tables of fixed operands cover signs and extremes, and a pseudo-random run
 * compares the results with the compiler's own operators. Zero divisors are tested by replacing
 * the report function with one that counts and jumps back into reports_made_by, which must have
 * set the jump target first.
 */
#include "lib/division.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdint>
#include <functional>

namespace {

// Filled by setjmp in reports_made_by and valid only while that call is still running, so a zero
// divisor must not be passed outside it.
std::jmp_buf division_by_zero_exit;
int division_by_zero_reports = 0;

}  // namespace

// The halt's report, replaced so that a test gets control back.
extern "C" [[noreturn]] void report_division_by_zero() {
  // Counted before the jump, because nothing after longjmp runs.
  ++division_by_zero_reports;
  std::longjmp(division_by_zero_exit, 1);
}

namespace {

// The quotient is rebuilt from r0 and r1, the remainder from r2 and r3, low word first in each
// pair.
struct pair64 {
  uint64_t quotient;
  uint64_t remainder;
};

// The 64-bit entry points return in r0-r3, which no C type does: call them
// from assembly. They must keep r4-r11 like any AAPCS routine; that is left
// to the compiler here, which assumes it.
#define CALL_DIVMOD64(entry, n, d)                                                     \
  [](uint64_t dividend, uint64_t divisor) {                                            \
    register uint32_t r0 asm("r0") = static_cast<uint32_t>(dividend);                  \
    register uint32_t r1 asm("r1") = static_cast<uint32_t>(dividend >> 32);            \
    register uint32_t r2 asm("r2") = static_cast<uint32_t>(divisor);                   \
    register uint32_t r3 asm("r3") = static_cast<uint32_t>(divisor >> 32);             \
    asm volatile("bl " #entry                                                          \
                 : "+r"(r0), "+r"(r1), "+r"(r2), "+r"(r3)                              \
                 :                                                                     \
                 : "r12", "lr", "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5",    \
                   "d6", "d7");                                                        \
    return pair64{uint64_t{r1} << 32 | r0, uint64_t{r3} << 32 | r2};                   \
  }(n, d)

// The entry name is turned into text for the bl instruction, so it must be the exact linker
// symbol. A dividend of 0x100000000 goes in as r0 = 0 and r1 = 1.
pair64 uldivmod(uint64_t n, uint64_t d) { return CALL_DIVMOD64(kirvo___aeabi_uldivmod, n, d); }
pair64 ldivmod(int64_t n, int64_t d) {
  // The casts keep the bit pattern: -1 travels as 0xFFFFFFFF in both halves. Callers cast the
  // results back to signed.
  return CALL_DIVMOD64(kirvo___aeabi_ldivmod, static_cast<uint64_t>(n), static_cast<uint64_t>(d));
}

// Quotient in the low word, remainder in the high word (r0, r1).
uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Each row satisfies n = q * d + r with r below d: 0x80000000 is 3 * 0x2AAAAAAA + 2.
struct u32_case {
  uint32_t n, d, q, r;
};

const u32_case u32_cases[] = {
    {0, 1, 0, 0},
    {7, 2, 3, 1},
    {100, 7, 14, 2},
    {1, 0xFFFFFFFF, 0, 1},
    {0xFFFFFFFF, 1, 0xFFFFFFFF, 0},
    {0xFFFFFFFF, 0xFFFFFFFF, 1, 0},
    {0xFFFFFFFE, 0xFFFFFFFF, 0, 0xFFFFFFFE},
    {0x80000000, 0x80000001, 0, 0x80000000},
    {0xFFFFFFFF, 0x80000000, 1, 0x7FFFFFFF},
    {0xFFFFFFFF, 0x10000, 0xFFFF, 0xFFFF},
    {0x80000000, 3, 0x2AAAAAAA, 2},
};

TEST(division, unsigned_32) {
  for (const u32_case& c : u32_cases) {
    EXPECT_EQ(kirvo___aeabi_uidiv(c.n, c.d), c.q) << c.n << " / " << c.d;
    const uint64_t qr = kirvo___aeabi_uidivmod(c.n, c.d);
    EXPECT_EQ(low(qr), c.q) << c.n << " / " << c.d;
    EXPECT_EQ(high(qr), c.r) << c.n << " % " << c.d;
  }
}

struct s32_case {
  int32_t n, d, q, r;
};

// Truncation toward zero; the remainder has the dividend's sign.
const s32_case s32_cases[] = {
    {7, 2, 3, 1},
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {-7, -2, 3, -1},
    {0, -5, 0, 0},
    {INT32_MIN, 1, INT32_MIN, 0},
    {INT32_MIN, -1, INT32_MIN, 0},  // overflows: gives itself, as a divider does
    {INT32_MIN, INT32_MIN, 1, 0},
    {INT32_MAX, INT32_MIN, 0, INT32_MAX},
    {-1, INT32_MIN, 0, -1},
    {INT32_MIN, 3, -715827882, -2},
};

TEST(division, signed_32) {
  for (const s32_case& c : s32_cases) {
    EXPECT_EQ(kirvo___aeabi_idiv(c.n, c.d), c.q) << c.n << " / " << c.d;
    const uint64_t qr = kirvo___aeabi_idivmod(c.n, c.d);
    // The halves are unsigned words, so they are cast back before comparing: for -7 / 2 the low
    // word 0xFFFFFFFD reads as -3 and the high word 0xFFFFFFFF as -1.
    EXPECT_EQ(static_cast<int32_t>(low(qr)), c.q) << c.n << " / " << c.d;
    EXPECT_EQ(static_cast<int32_t>(high(qr)), c.r) << c.n << " % " << c.d;
  }
}

struct s64_case {
  int64_t n, d, q, r;
};

const s64_case s64_cases[] = {
    {7, 2, 3, 1},
    {-7, 2, -3, -1},
    {7, -2, -3, 1},
    {-7, -2, 3, -1},
    {INT64_MIN, -1, INT64_MIN, 0},
    {INT64_MIN, INT64_MAX, -1, -1},
    {INT64_MAX, INT64_MIN, 0, INT64_MAX},
    {-0x100000000LL, 0x10000, -0x10000, 0},
    {0x123456789ABCDEF0LL, -0x12345LL, -0x123456789ABCDEF0LL / 0x12345LL,
     0x123456789ABCDEF0LL % 0x12345LL},
};

TEST(division, signed_64_in_r0_to_r3) {
  for (const s64_case& c : s64_cases) {
    const pair64 qr = ldivmod(c.n, c.d);
    EXPECT_EQ(static_cast<int64_t>(qr.quotient), c.q) << c.n << " / " << c.d;
    EXPECT_EQ(static_cast<int64_t>(qr.remainder), c.r) << c.n << " % " << c.d;
    int64_t r = 0;
    // The same operands go through the C-callable form, which hands the remainder back through a
    // pointer and must agree with the register form.
    EXPECT_EQ(sdivmod64(c.n, c.d, &r), c.q);
    EXPECT_EQ(r, c.r);
  }
}

// Against the compiler's own division, over operands of every width so that
// both small and near-equal divisors come up.
TEST(division, agrees_with_compiler_on_random_operands) {
  // Must not be zero, since the shifts and XORs below would then yield zero forever. Being fixed,
  // it gives the same operands on each run.
  uint64_t state = 0x9E3779B97F4A7C15u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    // The random shift varies the operand width: a shift of 60 leaves at most 4 significant bits.
    const uint64_t n64 = next() >> (next() & 63);
    uint64_t d64 = next() >> (next() & 63);
    if (d64 == 0) d64 = 1;
    const uint32_t n32 = static_cast<uint32_t>(n64 >> (next() & 31));
    uint32_t d32 = static_cast<uint32_t>(d64 >> (next() & 31));
    // Needed even though d64 is nonzero: 1 shifted right by one, or 0x100000000 cut to its low 32
    // bits, gives zero.
    if (d32 == 0) d32 = 3;

    const uint64_t u = kirvo___aeabi_uidivmod(n32, d32);
    ASSERT_EQ(low(u), n32 / d32) << n32 << " / " << d32;
    ASSERT_EQ(high(u), n32 % d32) << n32 << " % " << d32;
    const auto sn = static_cast<int32_t>(n32), sd = static_cast<int32_t>(d32);
    // INT32_MIN / -1 overflows, which is undefined for the compiler's operators used as the
    // reference here; the fixed table covers that pair.
    if (!(sn == INT32_MIN && sd == -1)) {
      const uint64_t s = kirvo___aeabi_idivmod(sn, sd);
      ASSERT_EQ(static_cast<int32_t>(low(s)), sn / sd) << sn << " / " << sd;
      ASSERT_EQ(static_cast<int32_t>(high(s)), sn % sd) << sn << " % " << sd;
    }
    const pair64 uq = uldivmod(n64, d64);
    ASSERT_EQ(uq.quotient, n64 / d64) << n64 << " / " << d64;
    ASSERT_EQ(uq.remainder, n64 % d64) << n64 << " % " << d64;
    // Only the lowest random bit survives the shift by 63, so the XOR flips the sign bit or leaves
    // it. Narrow dividends such as 5 thus also turn up as large negative numbers.
    const auto ln = static_cast<int64_t>(n64 ^ (next() << 63)), ld = static_cast<int64_t>(d64);
    if (!(ln == INT64_MIN && ld == -1)) {
      const pair64 sq = ldivmod(ln, ld);
      ASSERT_EQ(static_cast<int64_t>(sq.quotient), ln / ld) << ln << " / " << ld;
      ASSERT_EQ(static_cast<int64_t>(sq.remainder), ln % ld) << ln << " % " << ld;
    }
  }
}

// Runs call and says how many reports it made before control came back.
int reports_made_by(const std::function<void()>& call) {
  // Reset so that the result counts this call's reports alone.
  division_by_zero_reports = 0;
  // setjmp gives 0 when first called and 1 when the replaced report jumps back, which skips the
  // branch.
  if (setjmp(division_by_zero_exit) == 0) {
    call();
    return -1;  // returned: no report
  }
  // The counter is a global, so its value is reliable after the jump; a local changed since setjmp
  // might not be.
  return division_by_zero_reports;
}

struct zero_case {
  const char* entry;
  std::function<void()> call;
};

TEST(division, zero_divisor_reaches_the_report) {
  // longjmp abandons these calls without unwinding, so they must not hold locals that need a
  // destructor.
  const zero_case cases[] = {
      {"uidiv", [] { kirvo___aeabi_uidiv(5, 0); }},
      {"uidiv 0/0", [] { kirvo___aeabi_uidiv(0, 0); }},
      {"uidivmod", [] { kirvo___aeabi_uidivmod(5, 0); }},
      {"idiv", [] { kirvo___aeabi_idiv(-5, 0); }},
      {"idivmod", [] { kirvo___aeabi_idivmod(INT32_MIN, 0); }},
      {"uldivmod", [] { uldivmod(0x100000000u, 0); }},
      {"ldivmod", [] { ldivmod(-1, 0); }},
      {"udivmod64", [] { uint64_t r; udivmod64(1, 0, &r); }},
      {"sdivmod64", [] { int64_t r; sdivmod64(1, 0, &r); }},
      {"idiv0", [] { kirvo___aeabi_idiv0(1); }},
      {"ldiv0", [] { kirvo___aeabi_ldiv0(1); }},
  };
  for (const zero_case& c : cases) EXPECT_EQ(reports_made_by(c.call), 1) << c.entry;
}

}  // namespace
