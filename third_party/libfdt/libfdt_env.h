/* What libfdt expects from its environment: fixed-width types, the
 * big-endian cell types and their conversions, and the string routines. */
#ifndef KIRVO_LIBFDT_ENV_H
#define KIRVO_LIBFDT_ENV_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "lib/string_routines.h"
#ifdef KIRVO_UNIT_WORLD
/* Our routines carry prefixed names in the unit tests; libfdt calls the
 * standard ones there. */
#include <string.h>
#endif

/* Values as stored in the tree: big-endian. Plain integers here; the
 * conversions below make the byte order explicit at each use. */
typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

/* The device tree is big-endian and every ARM we run on is little-endian. */
#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "byte-order helpers assume a little-endian processor"
#endif
static inline uint16_t fdt16_to_cpu(fdt16_t x) {
  return (uint16_t)((x >> 8) | (x << 8));
}
/* Two rotations, a mask and an exclusive OR: fewer instructions than four
 * masked shifts on the processors without REV that libfdt is built for. */
static inline uint32_t fdt32_to_cpu(fdt32_t x) {
  uint32_t t = x ^ ((x >> 16) | (x << 16));
  t &= ~0xFF0000u;
  return ((x >> 8) | (x << 24)) ^ (t >> 8);
}
static inline uint64_t fdt64_to_cpu(fdt64_t x) {
  return ((uint64_t)fdt32_to_cpu((uint32_t)x) << 32) | fdt32_to_cpu((uint32_t)(x >> 32));
}
#define cpu_to_fdt16(x) fdt16_to_cpu(x)
#define cpu_to_fdt32(x) fdt32_to_cpu(x)
#define cpu_to_fdt64(x) fdt64_to_cpu(x)

#endif
