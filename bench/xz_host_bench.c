/* Host decode throughput of the boot wrapper's XZ decoder configuration
 * (wrapper/xz_config.h, single-call mode): decodes one .xz stream N times
 * and prints "bytes seconds". The arena and the CRC-32 routines are plain
 * host stand-ins here. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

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

uint32_t xz_crc32(const uint8_t *buf, size_t size, uint32_t crc) {
	crc = ~crc;
	while (size--) crc = crc_table[*buf++ ^ (crc & 0xFF)] ^ (crc >> 8);
	return ~crc;
}

int main(int argc, char **argv) {
	if (argc != 4) {
		fprintf(stderr, "usage: %s STREAM UNPACKED_SIZE ROUNDS\n", argv[0]);
		return 2;
	}
	FILE *f = fopen(argv[1], "rb");
	if (!f) return 2;
	fseek(f, 0, SEEK_END);
	long in_size = ftell(f);
	fseek(f, 0, SEEK_SET);
	uint8_t *in = malloc((size_t)in_size);
	if (fread(in, 1, (size_t)in_size, f) != (size_t)in_size) return 2;
	fclose(f);
	size_t out_size = strtoul(argv[2], NULL, 0);
	int rounds = atoi(argv[3]);
	uint8_t *out = malloc(out_size);
	xz_crc32_init();
	struct timespec t0, t1;
	clock_gettime(CLOCK_MONOTONIC, &t0);
	for (int i = 0; i < rounds; ++i) {
		struct xz_dec *s = xz_dec_init(XZ_SINGLE, 0);
		struct xz_buf b = {in, 0, (size_t)in_size, out, 0, out_size};
		enum xz_ret ret = xz_dec_run(s, &b);
		xz_dec_end(s);
		if (ret != XZ_STREAM_END || b.out_pos != out_size) {
			fprintf(stderr, "decode failed: %d\n", (int)ret);
			return 1;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &t1);
	printf("%zu %f\n", out_size * (size_t)rounds,
	       (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9);
	return 0;
}
