/* Integer division for the compiler's run-time calls (ARM run-time ABI),
 * shift and subtract, no divide or count-leading-zeros instruction, so it
 * runs on ARMv4. A zero divisor ends in report_division_by_zero. */
#ifndef KIRVO_DIVISION_H
#define KIRVO_DIVISION_H

#include <stdint.h>

#include "lib/lib_name.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Not lib's own: whoever links lib defines it, and it must not return. In
 * the image that is the boot wrapper's halt code ("Attempting division by
 * 0!"); the EFI stub, which runs under the firmware where that halt would
 * be silent, calls no division routine (the build checks its objects). */
__attribute__((noreturn)) void report_division_by_zero(void);

uint32_t LIB_NAME(__aeabi_uidiv)(uint32_t dividend, uint32_t divisor);
int32_t LIB_NAME(__aeabi_idiv)(int32_t dividend, int32_t divisor);
/* Quotient in r0, remainder in r1: returned as one 64-bit value whose low
 * word is the quotient. */
uint64_t LIB_NAME(__aeabi_uidivmod)(uint32_t dividend, uint32_t divisor);
uint64_t LIB_NAME(__aeabi_idivmod)(int32_t dividend, int32_t divisor);
/* Dividend in r0:r1, divisor in r2:r3; quotient back in r0:r1, remainder
 * in r2:r3. No C type is returned that way, so these are declared only for
 * their names; C code calls udivmod64 and sdivmod64, which compute the same. */
void LIB_NAME(__aeabi_uldivmod)(void);
void LIB_NAME(__aeabi_ldivmod)(void);
uint64_t udivmod64(uint64_t dividend, uint64_t divisor, uint64_t* remainder);
int64_t sdivmod64(int64_t dividend, int64_t divisor, int64_t* remainder);

/* The run-time ABI's division-by-zero hooks: they do not return. */
int LIB_NAME(__aeabi_idiv0)(int value);
long long LIB_NAME(__aeabi_ldiv0)(long long value);

#ifdef __cplusplus
}
#endif

#endif
