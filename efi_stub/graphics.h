// Graphics output and the screen-information table the kernel finds its
// boot-time frame buffer through.
#ifndef KIRVO_EFI_STUB_GRAPHICS_H
#define KIRVO_EFI_STUB_GRAPHICS_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"

constexpr uint8_t DISPLAY_KIND_FIRMWARE_FB = 0x70;
constexpr uint32_t SCREEN_CAP_ALWAYS = 1u << 0;
constexpr uint32_t SCREEN_CAP_HIGH_BASE = 1u << 1;

// How long the mode list waits for a key, and the pause when no key can be
// read.
constexpr uint32_t KEY_WAIT_MICROSECONDS = 10000000;

// The 64-byte record the kernel reads, little-endian and packed: caps and
// fb_base_high sit at offsets that are not multiples of their width. It
// lives in pool memory, which is 8-byte aligned, so the aligned fields are
// stored as whole words rather than byte by byte.
struct __attribute__((packed, aligned(4))) screen_info_record {
  uint8_t reserved_00[15];
  uint8_t display_kind;
  uint8_t reserved_10[2];
  uint16_t fb_width;
  uint16_t fb_height;
  uint16_t fb_depth;
  uint32_t fb_base_low;
  uint32_t fb_size;
  uint8_t reserved_20[4];
  uint16_t fb_stride;
  uint8_t red_width;
  uint8_t red_shift;
  uint8_t green_width;
  uint8_t green_shift;
  uint8_t blue_width;
  uint8_t blue_shift;
  uint8_t pad_width;
  uint8_t pad_shift;
  uint8_t reserved_2e[4];
  uint16_t page_count;
  uint8_t reserved_34[2];
  uint32_t caps;
  uint32_t fb_base_high;
  uint8_t reserved_3e[2];
};
static_assert(sizeof(screen_info_record) == 64);
static_assert(offsetof(screen_info_record, display_kind) == 0x0F);
static_assert(offsetof(screen_info_record, fb_width) == 0x12);
static_assert(offsetof(screen_info_record, fb_height) == 0x14);
static_assert(offsetof(screen_info_record, fb_depth) == 0x16);
static_assert(offsetof(screen_info_record, fb_base_low) == 0x18);
static_assert(offsetof(screen_info_record, fb_size) == 0x1C);
static_assert(offsetof(screen_info_record, fb_stride) == 0x24);
static_assert(offsetof(screen_info_record, red_width) == 0x26);
static_assert(offsetof(screen_info_record, red_shift) == 0x27);
static_assert(offsetof(screen_info_record, green_width) == 0x28);
static_assert(offsetof(screen_info_record, green_shift) == 0x29);
static_assert(offsetof(screen_info_record, blue_width) == 0x2A);
static_assert(offsetof(screen_info_record, blue_shift) == 0x2B);
static_assert(offsetof(screen_info_record, pad_width) == 0x2C);
static_assert(offsetof(screen_info_record, pad_shift) == 0x2D);
static_assert(offsetof(screen_info_record, page_count) == 0x32);
static_assert(offsetof(screen_info_record, caps) == 0x36);
static_assert(offsetof(screen_info_record, fb_base_high) == 0x3A);

extern "C" {

// A zeroed record in runtime-services-data pool, already installed under
// SCREEN_INFO_TABLE_GUID, or null (nothing left behind). Prints nothing.
screen_info_record* create_screen_info_table();

// Chooses the graphics output (the console's if it has a usable mode, else
// the first usable one), applies graphics_request and fills the record
// from the mode then current. handle_buffer_size: the bytes a LocateHandle
// size probe for `protocol` reported. 0 when the record was filled.
efi_status setup_graphics_output(screen_info_record* record,
                                 const efi_guid* protocol,
                                 efi_uintn handle_buffer_size);

// Removes the table and frees the record; null does nothing. A record whose
// table the firmware will not remove stays allocated.
void destroy_screen_info_table(screen_info_record* record);

// Waits for a key on ConIn at most `microseconds`: 0 with the key read,
// EFI_TIMEOUT, EFI_UNSUPPORTED without console input, or the status of a
// failing firmware call.
efi_status wait_for_key_or_timeout(uint32_t microseconds, efi_input_key* key);

// Bits per pixel: 32 for every format but PixelBitMask, whose depth is the
// span of the four masks ORed together.
uint8_t pixel_depth_of(uint32_t pixel_format, efi_pixel_bitmask masks);

// Lowest set bit as the shift, span from lowest to highest set bit as the
// width (both 0 for 0); returns the width.
uint8_t mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width);
}

#endif
