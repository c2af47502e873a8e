// Graphics output: the choice of output and mode, the mode list with its
// key wait, and the screen-information record.
#include "efi_stub/graphics.h"

#include "efi_stub/console.h"
#include "efi_stub/stub_globals.h"
#include "lib/string_routines.h"

namespace {

// A mode has a linear frame buffer when its format, taken as signed, is
// at most PixelBitMask.
bool usable(uint32_t pixel_format) {
  // Of the formats UEFI defines, only PixelBltOnly lies above PixelBitMask; it gives no frame
  // buffer to write to directly, so such a mode can't serve the record.
  return static_cast<int32_t>(pixel_format) <= static_cast<int32_t>(PixelBitMask);
}

// The fields of a mode that the choice and the list look at, copied out of
// the firmware's information block.
struct mode_fields {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  // Means something only when pixel_format is PixelBitMask; pixel_depth_of ignores it for the
  // other formats.
  efi_pixel_bitmask masks;
};

mode_fields fields_of(const efi_graphics_output_mode_information& info) {
  return {info.HorizontalResolution, info.VerticalResolution, info.PixelFormat,
          info.PixelInformation};
}

// Bytes of an information block that fields_of reads.
constexpr efi_uintn MODE_FIELDS_SIZE =
    offsetof(efi_graphics_output_mode_information, PixelInformation) + sizeof(efi_pixel_bitmask);

// QueryMode, with the block the firmware hands out freed once copied. A
// block too short for the fields read counts as a failed query.
efi_status query_mode(efi_graphics_output_protocol* gop, uint32_t mode,
                      mode_fields* out) {
  efi_uintn size = 0;
  efi_graphics_output_mode_information* info = nullptr;
  efi_status status = gop->QueryMode(gop, mode, &size, &info);
  if (status != EFI_SUCCESS) return status;
  if (size < MODE_FIELDS_SIZE) status = EFI_BAD_BUFFER_SIZE;
  else *out = fields_of(*info);
  efi_boot()->FreePool(info);
  return status;
}

// The output to use: the first usable one that is also the console's, else
// the first usable one; null when none is usable.
efi_graphics_output_protocol* choose_output(const efi_handle* handles,
                                            uint32_t count,
                                            const efi_guid* protocol) {
  efi_boot_services* bs = efi_boot();
  efi_graphics_output_protocol* first = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (bs->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS) continue;
    auto* gop = static_cast<efi_graphics_output_protocol*>(interface);
    // Tests the mode the output is in now, not the modes it could switch to. The mode choosers
    // rely on this: falling back to the current mode leaves a usable one.
    if (!usable(gop->Mode->Info->PixelFormat)) continue;
    void* console = nullptr;
    // Only the presence of the console protocol on the same handle counts; the interface returned
    // is not used. A match ends the search at once, even when an earlier usable output is already
    // held in first.
    if (bs->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
      return gop;
    if (first == nullptr) first = gop;
  }
  return first;
}

uint32_t mode_by_number(efi_graphics_output_protocol* gop, uint32_t current) {
  uint32_t requested = graphics_request.mode_or_width;
  // Nothing to validate or switch: the current mode already passed usable() in choose_output. Each
  // failure below also returns current, so a bad request costs a message and not the display.
  if (requested == current) return current;
  // Mode numbers run from 0 to MaxMode - 1, so with MaxMode 4 a request for 4 is refused before
  // the firmware is asked.
  if (requested >= gop->Mode->MaxMode) {
    stub_log(LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  mode_fields m;
  if (query_mode(gop, requested, &m) != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!usable(m.pixel_format)) {
    stub_log(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return requested;
}

// A negative pixel_format and a depth of 0 act as wildcards. The option 1024x768 accepts any
// format of that size; 1024x768-rgb sets format 0 and leaves the depth open; 1024x768-32 leaves
// the format open and takes rgb and bgr modes too, as pixel_depth_of gives 32 for both.
bool matches_resolution(const mode_fields& m) {
  const graphics_request_record& r = graphics_request;
  return m.width == r.mode_or_width && m.height == r.height &&
         (r.pixel_format < 0 || static_cast<uint32_t>(r.pixel_format) == m.pixel_format) &&
         (r.depth == 0 || r.depth == pixel_depth_of(m.pixel_format, m.masks));
}

uint32_t mode_by_resolution(efi_graphics_output_protocol* gop, uint32_t current) {
  // The current mode is tried first, so a match there avoids a mode switch even if a
  // lower-numbered mode would match as well.
  if (matches_resolution(fields_of(*gop->Mode->Info))) return current;
  uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t n = 0; n < max_mode; ++n) {
    mode_fields m;
    if (n == current || query_mode(gop, n, &m) != EFI_SUCCESS || !usable(m.pixel_format))
      continue;
    // Several modes can match when format or depth is open; the lowest number wins.
    if (matches_resolution(m)) return n;
  }
  stub_log(LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area wins, then the larger depth; ties keep the earlier mode.
uint32_t largest_mode(efi_graphics_output_protocol* gop, uint32_t current) {
  // The current mode seeds the comparison and is skipped in the loop. As a candidate must be
  // strictly better, a tie with the current mode causes no switch. m is reused for each candidate
  // afterwards.
  mode_fields m = fields_of(*gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = m.width * m.height;
  uint8_t best_depth = pixel_depth_of(m.pixel_format, m.masks);
  uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t n = 0; n < max_mode; ++n) {
    if (n == current || query_mode(gop, n, &m) != EFI_SUCCESS || !usable(m.pixel_format))
      continue;
    uint32_t area = m.width * m.height;
    uint8_t depth = pixel_depth_of(m.pixel_format, m.masks);
    // For example 1920x1080 (2073600 pixels) beats 1600x1200 (1920000) whatever their depths;
    // depth is compared only between equal areas.
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = n;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

void list_modes(efi_graphics_output_protocol* gop, uint32_t current) {
  uint32_t max_mode = gop->Mode->MaxMode;
  stub_log("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t n = 0; n < max_mode; ++n) {
    mode_fields m;
    if (query_mode(gop, n, &m) != EFI_SUCCESS) continue;
    const char* label = "xxx";
    // Stays 0 except for PixelBitMask. The precision in %.0hhu prints no digits for 0, so an rgb
    // mode ends in "-rgb", while a mask mode has an empty label and ends in its depth, such as
    // "-32".
    uint8_t depth = 0;
    switch (m.pixel_format) {
      case PixelRedGreenBlueReserved8BitPerColor: label = "rgb"; break;
      case PixelBlueGreenRedReserved8BitPerColor: label = "bgr"; break;
      case PixelBitMask:
        label = "";
        depth = pixel_depth_of(m.pixel_format, m.masks);
        break;
      case PixelBltOnly: label = "blt"; break;
      default: break;
    }
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", n,
             n == current ? '*' : ' ', usable(m.pixel_format) ? ' ' : '-',
             m.width, m.height, label, depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  efi_input_key key;
  efi_status status = wait_for_key_or_timeout(KEY_WAIT_MICROSECONDS, &key);
  // A key and a timeout both mean that the user had time to read. Any other status, such as
  // EFI_UNSUPPORTED without console input, may come back at once, so a plain delay keeps the list
  // on screen.
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_boot()->Stall(KEY_WAIT_MICROSECONDS);
  }
}

uint32_t choose_mode(efi_graphics_output_protocol* gop) {
  uint32_t current = gop->Mode->Mode;
  switch (graphics_request.kind) {
    case GRAPHICS_REQUEST_MODE: return mode_by_number(gop, current);
    case GRAPHICS_REQUEST_RESOLUTION: return mode_by_resolution(gop, current);
    case GRAPHICS_REQUEST_AUTO: return largest_mode(gop, current);
    // Listing changes no mode; the boot goes on in the current one.
    case GRAPHICS_REQUEST_LIST: list_modes(gop, current); return current;
    default: return current;
  }
}

// Reads the mode as it stands, so it must run after any SetMode. caps is only ORed into, which
// relies on the zeroed record from create_screen_info_table.
void fill_record(screen_info_record* r, const efi_graphics_output_protocol_mode& mode) {
  const efi_graphics_output_mode_information& info = *mode.Info;
  r->display_kind = DISPLAY_KIND_FIRMWARE_FB;
  r->fb_width = static_cast<uint16_t>(info.HorizontalResolution);
  r->fb_height = static_cast<uint16_t>(info.VerticalResolution);
  // The 64-bit base is split over two fields, and the capability bit is set only when the upper
  // half is in use.
  r->fb_base_high = static_cast<uint32_t>(mode.FrameBufferBase >> 32);
  r->fb_base_low = static_cast<uint32_t>(mode.FrameBufferBase);
  if (r->fb_base_high != 0) r->caps |= SCREEN_CAP_HIGH_BASE;
  r->page_count = 1;

  if (info.PixelFormat == PixelBitMask) {
    const efi_pixel_bitmask& m = info.PixelInformation;
    // Through locals: the record's fields are packed, so no pointers to them.
    uint8_t width[4], shift[4];
    // For a 5:6:5 layout, red 0xF800 gives shift 11 and width 5, green 0x07E0 gives 5 and 6, blue
    // 0x001F gives 0 and 5, and an empty reserved mask gives 0 and 0.
    mask_shift_and_width(m.RedMask, &shift[0], &width[0]);
    mask_shift_and_width(m.GreenMask, &shift[1], &width[1]);
    mask_shift_and_width(m.BlueMask, &shift[2], &width[2]);
    mask_shift_and_width(m.ReservedMask, &shift[3], &width[3]);
    r->red_width = width[0];
    r->red_shift = shift[0];
    r->green_width = width[1];
    r->green_shift = shift[1];
    r->blue_width = width[2];
    r->blue_shift = shift[2];
    r->pad_width = width[3];
    r->pad_shift = shift[3];
    r->fb_depth = static_cast<uint16_t>(width[0] + width[1] + width[2] + width[3]);
    // The stride is in bytes and comes from PixelsPerScanLine, which may exceed the visible width.
    // With 1024 pixels at depth 16 it is 1024 * 16 >> 3 = 2048.
    r->fb_stride = static_cast<uint16_t>((info.PixelsPerScanLine * r->fb_depth) >> 3);
  } else {
    bool rgb = info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
    r->red_width = 8;
    // The format names list the colours from the lowest byte up: RGB has red at bit 0 and blue at
    // bit 16, BGR the reverse. Green and the padding byte keep their places.
    r->red_shift = rgb ? 0 : 16;
    r->green_width = 8;
    r->green_shift = 8;
    r->blue_width = 8;
    r->blue_shift = rgb ? 16 : 0;
    r->pad_width = 8;
    r->pad_shift = 24;
    r->fb_depth = 32;
    r->fb_stride = static_cast<uint16_t>(info.PixelsPerScanLine * 4);
  }
  // The cast keeps the product unsigned; two 16-bit fields would otherwise be promoted to int,
  // which large values could overflow. A stride of 4096 and 768 lines give 3145728 bytes.
  r->fb_size = static_cast<uint32_t>(r->fb_stride) * r->fb_height;
  r->caps |= SCREEN_CAP_ALWAYS;
}

}  // namespace

extern "C" uint8_t mask_shift_and_width(uint32_t mask, uint8_t* shift, uint8_t* width) {
  // The count-zeros builtins are undefined for 0, so an empty mask has to leave here.
  if (mask == 0) {
    *shift = 0;
    *width = 0;
    return 0;
  }
  // For 0x07E0 low is 5 and high is 31 - 21 = 10, so the width is 10 + 1 - 5 = 6.
  uint32_t low = static_cast<uint32_t>(__builtin_ctz(mask));
  uint32_t high = 31 - static_cast<uint32_t>(__builtin_clz(mask));
  *shift = static_cast<uint8_t>(low);
  *width = static_cast<uint8_t>(high + 1 - low);
  return *width;
}

extern "C" uint8_t pixel_depth_of(uint32_t pixel_format, efi_pixel_bitmask masks) {
  if (pixel_format != PixelBitMask) return 32;
  uint8_t shift, width;
  // Colour masks covering bits 0 to 23 give 24 without a reserved mask, and 32 when the reserved
  // mask takes the top byte.
  return mask_shift_and_width(
      masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask, &shift,
      &width);
}

extern "C" screen_info_record* create_screen_info_table() {
  efi_boot_services* bs = efi_boot();
  void* block = nullptr;
  // Runtime-services data is kept across the exit from boot services, so the kernel can still read
  // the record.
  if (bs->AllocatePool(EfiRuntimeServicesData, sizeof(screen_info_record), &block) !=
      EFI_SUCCESS)
    return nullptr;
  LIB_NAME(memset)(block, 0, sizeof(screen_info_record));
  if (bs->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, block) != EFI_SUCCESS) {
    // The table was not installed, so nothing refers to the block and it can be freed.
    bs->FreePool(block);
    return nullptr;
  }
  return static_cast<screen_info_record*>(block);
}

extern "C" void destroy_screen_info_table(screen_info_record* record) {
  if (record == nullptr) return;
  efi_boot_services* bs = efi_boot();
  // A table the firmware would not remove still points at the record.
  if (bs->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, nullptr) == EFI_SUCCESS)
    bs->FreePool(record);
}

extern "C" efi_status setup_graphics_output(screen_info_record* record,
                                            const efi_guid* protocol,
                                            efi_uintn handle_buffer_size) {
  efi_boot_services* bs = efi_boot();
  void* buffer = nullptr;
  efi_status status = bs->AllocatePool(EfiLoaderData, handle_buffer_size, &buffer);
  if (status != EFI_SUCCESS) return status;
  efi_uintn size = handle_buffer_size;
  auto* handles = static_cast<efi_handle*>(buffer);
  status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    bs->FreePool(buffer);
    return status;
  }
  // Never more handles than the buffer holds, whatever the size says.
  if (size > handle_buffer_size) size = handle_buffer_size;
  efi_graphics_output_protocol* gop =
      choose_output(handles, size / sizeof(efi_handle), protocol);
  if (gop == nullptr) {
    bs->FreePool(buffer);
    return EFI_NOT_FOUND;
  }

  uint32_t mode = choose_mode(gop);
  if (mode != gop->Mode->Mode && gop->SetMode(gop, mode) != EFI_SUCCESS)
    stub_log(LOG_ERROR "ERROR: Failed to set requested mode\n");

  fill_record(record, *gop->Mode);
  bs->FreePool(buffer);
  return EFI_SUCCESS;
}

extern "C" efi_status wait_for_key_or_timeout(uint32_t microseconds, efi_input_key* key) {
  efi_simple_text_input_protocol* con_in = efi_firmware()->ConIn;
  if (con_in == nullptr) return EFI_UNSUPPORTED;
  efi_boot_services* bs = efi_boot();
  efi_event timer = nullptr;
  efi_status status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  // The timer counts in units of 100 ns, ten to the microsecond: 10000000 becomes 100000000.
  // Widening first keeps waits above 429496729 microseconds from wrapping in 32 bits.
  status = bs->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
  if (status == EFI_SUCCESS) {
    // The order matters: index 0 is the key and index 1 the timer. The firmware checks the events
    // from the front, so a key wins if both are signalled.
    efi_event events[2] = {con_in->WaitForKey, timer};
    efi_uintn index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS)
      status = index == 0 ? con_in->ReadKeyStroke(con_in, key) : EFI_TIMEOUT;
  }
  // Also when the timer could not be set: the event is ours to close.
  bs->CloseEvent(timer);
  return status;
}
