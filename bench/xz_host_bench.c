/* Host decode throughput of one .xz stream with XZ Embedded (the boot
 * wrapper's configuration, wrapper/xz_config.h, single-call mode) or with
 * liblzma (lzma_stream_buffer_decode). Both are timed the same way: around
 * the decode call alone, into the same output buffer, with the C library's
 * memcpy. Prints "bytes seconds" for the fastest of ROUNDS decodes. The
 * arena is a host stand-in, the CRC-32 the boot wrapper's loop over a
 * plain table. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <lzma.h>

#include "xz.h"

void *arena_alloc(int32_t size) { return size < 0 ? NULL : malloc((size_t)size); }
void arena_release(void *block) { free(block); }

static uint32_t crc_table[256];

void xz_crc32_init(void) {
	for (uint32_t i = 0; i < 256; ++i) {
		uint32_t r = i;
		for (int k = 0; k < 8; ++k) r = (r >> 1) ^ (0xEDB88320u & -(r & 1));
		crc_table[i] = r;
	}
}

/* The boot wrapper's loop (wrapper/unpack.cpp): bytes up to a word
 * boundary, two aligned little-endian words per round, the last bytes. */
#define CRC_BYTE(crc, b) (crc_table[((crc) ^ (b)) & 0xFF] ^ ((crc) >> 8))
typedef uint32_t __attribute__((may_alias)) buffer_word;

static uint32_t crc32_word(uint32_t crc, uint32_t word) {
	crc ^= word;
	for (int k = 0; k < 4; ++k) crc = CRC_BYTE(crc, 0);
	return crc;
}

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc) {
	crc = ~crc;
	while (size && ((uintptr_t)buf & 3)) {
		crc = CRC_BYTE(crc, *buf++);
		--size;
	}
	const buffer_word *words = (const buffer_word *)buf;
	for (; size >= 8; size -= 8, words += 2) {
		crc = crc32_word(crc, words[0]);
		crc = crc32_word(crc, words[1]);
	}
	buf = (const uint8_t *)words;
	while (size--) crc = CRC_BYTE(crc, *buf++);
	return ~crc;
}

static double now(void) {
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int decode_xz_embedded(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size, double *secs) {
	double t0 = now();
	xz_crc32_init();
	struct xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
	struct xz_buf b = {in, 0, in_size, out, 0, out_size};
	enum xz_ret ret = xz_dec_run(s, &b);
	xz_dec_end(s);
	*secs = now() - t0;
	return ret == XZ_STREAM_END && b.out_pos == out_size ? 0 : (int)ret;
}

static int decode_liblzma(const uint8_t *in, size_t in_size, uint8_t *out, size_t out_size, double *secs) {
	uint64_t memlimit = UINT64_MAX;
	size_t in_pos = 0, out_pos = 0;
	double t0 = now();
	lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, NULL, in, &in_pos, in_size, out, &out_pos, out_size);
	*secs = now() - t0;
	return ret == LZMA_OK && out_pos == out_size ? 0 : (int)ret;
}

int main(int argc, char **argv) {
	if (argc != 5 || (strcmp(argv[1], "xz-embedded") && strcmp(argv[1], "liblzma"))) {
		fprintf(stderr, "usage: %s xz-embedded|liblzma STREAM UNPACKED_SIZE ROUNDS\n", argv[0]);
		return 2;
	}
	FILE *f = fopen(argv[2], "rb");
	if (!f) return 2;
	fseek(f, 0, SEEK_END);
	long in_size = ftell(f);
	fseek(f, 0, SEEK_SET);
	uint8_t *in = malloc((size_t)in_size);
	if (fread(in, 1, (size_t)in_size, f) != (size_t)in_size) return 2;
	fclose(f);
	size_t out_size = strtoul(argv[3], NULL, 0);
	int rounds = atoi(argv[4]);
	uint8_t *out = malloc(out_size);
	memset(out, 0, out_size); /* every page mapped before the first timed decode */
	int (*decode)(const uint8_t *, size_t, uint8_t *, size_t, double *) =
		strcmp(argv[1], "liblzma") ? decode_xz_embedded : decode_liblzma;
	double best = 0;
	for (int i = 0; i < rounds; ++i) {
		double secs;
		int ret = decode(in, (size_t)in_size, out, out_size, &secs);
		if (ret) {
			fprintf(stderr, "decode failed: %d\n", ret);
			return 1;
		}
		if (i == 0 || secs < best) best = secs;
	}
	printf("%zu %f\n", out_size, best);
	return 0;
}
