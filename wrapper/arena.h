/* The boot wrapper's work arena: a bump allocator over the 64 KiB above the
 * start-up stack, from which the XZ decoder takes all of its memory. Plain C
 * declarations, because the decoder (C) includes this through xz_config.h. */
#ifndef KIRVO_WRAPPER_ARENA_H
#define KIRVO_WRAPPER_ARENA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block of at least size bytes, 4-byte aligned, or null when size is
 * negative or the block would reach arena_end. */
void *arena_alloc(int32_t size);

/* Gives one block back; the arena starts over when none is left. */
void arena_release(void *block);

#ifdef __cplusplus
}
#endif

#endif
