// Random bytes from the firmware's RNG protocol: a few for the main
// sequence, and the seed table handed to the kernel.
#ifndef KIRVO_EFI_STUB_RANDOM_SEED_H
#define KIRVO_EFI_STUB_RANDOM_SEED_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"

// Fresh bytes in a new seed table, and the largest seed of an earlier boot
// stage that is carried over behind them.
constexpr uint32_t RANDOM_SEED_SIZE = 32;
constexpr uint32_t MAX_INHERITED_SEED = 512;

// The table's layout: a u32 count, then that many seed bytes.
struct random_seed_record {
  uint32_t size;
  uint8_t bytes[];
};
static_assert(offsetof(random_seed_record, size) == 0);
static_assert(offsetof(random_seed_record, bytes) == 4);

extern "C" {
// `count` bytes of the firmware's default algorithm into `buffer`; the
// LocateProtocol status when there is no RNG protocol (buffer untouched).
efi_status rng_fill(uint32_t count, void* buffer);

// Installs a seed table of 32 fresh bytes followed by a previous table's
// seed of at most 512 bytes, which is then wiped and freed. Warns on
// failure; the previous table then stays as it was.
efi_status install_random_seed_table();
}

#endif
