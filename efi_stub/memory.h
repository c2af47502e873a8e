// The EFI stub's layer over the firmware's memory map, page and
// configuration-table services. Nothing here prints: callers report
// failures in their own words. Every call goes through the system table
// saved in firmware_system_table.
#ifndef KIRVO_EFI_STUB_MEMORY_H
#define KIRVO_EFI_STUB_MEMORY_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"
#include "lib/byte_order.h"

// The top of the 32-bit address space: the ceiling of whatever the kernel
// and the boot wrapper reach with a 32-bit address.
constexpr uint32_t ADDRESS_SPACE_TOP = 0xFFFFFFFF;
constexpr uint64_t FOUR_GIB = 0x100000000ull;

// value rounded up to a power-of-two alignment, in 64 bits: 0 stays 0 and
// an aligned value stays as it is.
constexpr uint64_t round_up(uint64_t value, uint64_t alignment) {
  return ((value - 1) | (alignment - 1)) + 1;
}

// Whole pages for `size` bytes, in 32 bits without wrapping: 0x100000 for
// sizes just below 4 GiB.
constexpr uint32_t pages_for(uint32_t size) {
  return (size >> EFI_PAGE_SHIFT) + ((size & (EFI_PAGE_SIZE - 1)) != 0);
}

// Descriptors in the first buffer guess, at the descriptor size assumed
// for it (32 x 40 = 1280 bytes).
constexpr uint32_t INITIAL_MAP_DESCRIPTORS = 32;
constexpr uint32_t DEFAULT_DESCRIPTOR_SIZE = 40;
// Growth step in descriptors, and the spare descriptor slots a successful
// read must leave, so that the exit's re-read fits the same buffer.
constexpr uint32_t MAP_SLACK_DESCRIPTORS = 8;
// GetMemoryMap calls before a map that keeps outgrowing its buffer is
// given up. Sized from the latest answer, a buffer fits by the second or
// third pass unless the map grows meanwhile; eight leave room for that.
constexpr uint32_t MAP_READ_PASSES = 8;

// Six locations, owned by the caller, through which a map is read. One
// request can be shared by several routines (the exit from boot services
// and its callback see the same map). desc_version and map_key may be null
// except for a request handed to the exit, which needs all six.
struct memory_map_request {
  efi_memory_descriptor** map_slot;  // receives the descriptor buffer
  efi_uintn* map_size;     // in: bytes offered; out: bytes of the map
  efi_uintn* desc_size;    // stride between descriptors
  uint32_t* desc_version;  // may be null
  efi_uintn* map_key;      // may be null
  efi_uintn* buffer_size;  // bytes allocated for the buffer
};

// A walk over a map's descriptors at the firmware's stride, whole ones
// only: a ragged tail is no record. The stride must be nonzero (a map that
// read_memory_map returned has one).
//   for (map_walk w = walk_map(map, size, stride); w.left >= w.stride;
//        next_descriptor(w))
struct map_walk {
  uint8_t* at;      // the current descriptor
  efi_uintn left;   // bytes from it to the map's end
  efi_uintn stride;
};

inline map_walk walk_map(efi_memory_descriptor* map, efi_uintn map_size,
                         efi_uintn desc_size) {
  return {reinterpret_cast<uint8_t*>(map), map_size, desc_size};
}

inline void next_descriptor(map_walk& w) {
  w.at += w.stride;
  w.left -= w.stride;
}

// Descriptor fields, read and written a byte at a time: a stride that is
// not a multiple of 8 leaves the 64-bit fields unaligned, and the stub may
// run with alignment checking on.
inline uint32_t descriptor_type(const uint8_t* d) {
  return read_le32(d + offsetof(efi_memory_descriptor, Type));
}
inline uint64_t descriptor_physical_start(const uint8_t* d) {
  return read_le64(d + offsetof(efi_memory_descriptor, PhysicalStart));
}
inline uint64_t descriptor_pages(const uint8_t* d) {
  return read_le64(d + offsetof(efi_memory_descriptor, NumberOfPages));
}
inline uint64_t descriptor_attribute(const uint8_t* d) {
  return read_le64(d + offsetof(efi_memory_descriptor, Attribute));
}
inline void set_descriptor_virtual_start(uint8_t* d, uint64_t address) {
  write_le64(d + offsetof(efi_memory_descriptor, VirtualStart), address);
}

extern "C" {

// Reads the map into a new EfiLoaderData pool buffer with at least
// MAP_SLACK_DESCRIPTORS spare descriptor slots. On success the caller owns
// the buffer (FreePool); on failure nothing stays allocated and none of the
// request's locations may be used. EFI_BUFFER_TOO_SMALL when no buffer took
// the map in MAP_READ_PASSES passes, or it would need one of 4 GiB or more.
efi_status read_memory_map(const memory_map_request* request);

// EfiLoaderData pages whose last byte is at or below the ceiling; where
// below it is the firmware's choice. *address is written only on success.
efi_status allocate_pages_below(uint32_t size, uint32_t* address,
                                uint32_t ceiling);

// First fit in map order: the lowest place at or above `minimum`, aligned
// to `alignment` (a power of two; below 4 KiB counts as 4 KiB), inside one
// EfiConventionalMemory descriptor and below 4 GiB. EFI_NOT_FOUND when no
// descriptor takes the block. *address is written only on success.
efi_status allocate_pages_above(uint32_t size, uint32_t alignment,
                                uint32_t* address, uint32_t minimum);

// Releases the pages of an earlier allocation of `size` bytes. Size 0 makes
// no firmware call; the firmware's status is dropped.
void free_pages_of_size(uint32_t size, uint32_t address);

// The VendorTable of the first configuration table with this GUID, or null.
void* find_configuration_table(efi_guid guid);
}

#endif
