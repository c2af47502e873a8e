/* Decodes the benchmark's XZ stream with liblzma on bare-metal ARM and
 * prints the generic-timer reading at the entry and exit of the decode
 * call, for bench/run (QEMU with -icount shift=0). The stream and its
 * sizes are placed by QEMU's loader at fixed addresses (STREAM_*); the
 * output goes to OUTPUT, liblzma's memory comes from a bump heap. */
#include <stddef.h>
#include <stdint.h>

#include "lzma.h"

#define PARAMS ((const volatile uint32_t *)0x44000000) /* stream size, unpacked size */
#define STREAM ((const uint8_t *)0x44000010)
#define OUTPUT ((uint8_t *)0x46000000)

uint64_t clock_read(void);
uint32_t clock_frequency(void);
void put_text(const char *text);

extern char heap_start[];
static char *heap_next = heap_start;

void *malloc(size_t size) {
	char *p = heap_next;
	heap_next += (size + 15) & ~(size_t)15;
	return p;
}

void free(void *block) { (void)block; }

static void *bench_alloc(void *opaque, size_t nmemb, size_t size) {
	(void)opaque;
	return malloc(nmemb * size);
}

static void bench_free(void *opaque, void *block) {
	(void)opaque;
	free(block);
}

static char *put_hex(char *out, uint64_t value, int digits) {
	for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
		unsigned digit = (unsigned)(value >> shift) & 0xF;
		*out++ = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
	}
	return out;
}

static char *put(char *out, const char *text) {
	while (*text) *out++ = *text++;
	return out;
}

void bench_main(void) {
	const lzma_allocator allocator = {bench_alloc, bench_free, NULL};
	uint64_t memlimit = UINT64_MAX;
	size_t in_pos = 0, out_pos = 0;
	uint32_t in_size = PARAMS[0], out_size = PARAMS[1];
	uint64_t entry = clock_read();
	lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, &allocator, STREAM, &in_pos, in_size,
						 OUTPUT, &out_pos, out_size);
	uint64_t exit = clock_read();
	char line[96], *out = line;
	out = put(out, ret == LZMA_OK && out_pos == out_size ? "KIRVO-BENCH liblzma entry=" : "KIRVO-BENCH liblzma failed entry=");
	out = put_hex(out, entry, 16);
	out = put(out, " exit=");
	out = put_hex(out, exit, 16);
	out = put(out, " cntfrq=");
	out = put_hex(out, clock_frequency(), 8);
	out = put(out, "\n");
	*out = 0;
	put_text(line);
}
