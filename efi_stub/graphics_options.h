// The graphics items of a "video=efifb:" option value, read into
// graphics_request (efi_stub/stub_globals.h).
#ifndef KIRVO_EFI_STUB_GRAPHICS_OPTIONS_H
#define KIRVO_EFI_STUB_GRAPHICS_OPTIONS_H

#include <cstdint>

extern "C" {
// text: the value behind "efifb:", a comma-separated list of items:
// mode=N, WxH with an optional -rgb, -bgr or -DEPTH, auto, list. Items of
// no known form are skipped; the last accepted item decides the request.
void parse_graphics_options(const char* text);
}

#endif
