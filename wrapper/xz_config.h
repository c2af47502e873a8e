/* Build configuration of the XZ decoder for the boot wrapper: single-call
 * mode only, the ARM branch converter as the one filter, CRC-32 as the one
 * check, and all memory from the work arena. Found by the decoder's sources
 * through their own #include "xz_config.h". */
#ifndef KIRVO_XZ_CONFIG_H
#define KIRVO_XZ_CONFIG_H

#define XZ_DEC_SINGLE
#define XZ_DEC_ARM

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "xz.h"
#include "wrapper/arena.h"

/* Function attributes the decoder's sources name. */
#define XZ_FUNC
#define NOINLINE __attribute__((noinline))
#define noinline_for_stack __attribute__((noinline))
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif

/* Memory: everything comes from the arena. In single-call mode the output
 * buffer is the history, so the dictionary routines are never reached; they
 * are mapped onto the arena too, which would refuse a dictionary anyway. */
#define GFP_KERNEL 0
#define kmalloc(size, flags) arena_alloc((int32_t)(size))
#define kfree(block) arena_release(block)
#define vmalloc(size) arena_alloc((int32_t)(size))
#define vfree(block) arena_release(block)

#define memeq(a, b, size) (memcmp((a), (b), (size)) == 0)
#define memzero(buf, size) memset((buf), 0, (size))

#undef min
#undef min_t
#define min(x, y) ((x) < (y) ? (x) : (y))
#define min_t(type, x, y) min((type)(x), (type)(y))

/* Byte-wise accessors: the wrapper's code may run with alignment checking
 * on and on cores without unaligned loads. */
static inline uint32_t get_unaligned_le32(const uint8_t *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8)
		| ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline uint32_t get_unaligned_be32(const uint8_t *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16)
		| ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

static inline void put_unaligned_le32(uint32_t value, uint8_t *p)
{
	p[0] = (uint8_t)value;
	p[1] = (uint8_t)(value >> 8);
	p[2] = (uint8_t)(value >> 16);
	p[3] = (uint8_t)(value >> 24);
}

static inline void put_unaligned_be32(uint32_t value, uint8_t *p)
{
	p[0] = (uint8_t)(value >> 24);
	p[1] = (uint8_t)(value >> 16);
	p[2] = (uint8_t)(value >> 8);
	p[3] = (uint8_t)value;
}

#define get_le32 get_unaligned_le32

#endif
