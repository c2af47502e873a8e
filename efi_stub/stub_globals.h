// The EFI stub's initialised globals. In the image they sit in .data right
// after pointer_table at fixed offsets (include/kirvo/layout.h); the stub
// reaches them relative to the program counter and the start-up road never
// touches them.
#ifndef KIRVO_EFI_STUB_STUB_GLOBALS_H
#define KIRVO_EFI_STUB_STUB_GLOBALS_H

#include <cstdint>

struct efi_guid_bytes {
  uint8_t bytes[16];
};

enum : uint32_t {
  GRAPHICS_REQUEST_NONE = 0,
  GRAPHICS_REQUEST_MODE = 1,
  GRAPHICS_REQUEST_RESOLUTION = 2,
  GRAPHICS_REQUEST_AUTO = 3,
  GRAPHICS_REQUEST_LIST = 4,
};

struct graphics_request_record {
  uint32_t kind;
  uint32_t mode_or_width;
  uint32_t height;
  int32_t pixel_format;
  uint8_t depth;
};
static_assert(sizeof(graphics_request_record) == 20);

extern "C" {
extern uint64_t runtime_virtual_base;
extern void* firmware_system_table;  // the saved EFI system table
extern uint8_t flat_runtime_mapping;
extern graphics_request_record graphics_request;
extern const efi_guid_bytes CPU_STATE_TABLE_GUID;
extern const efi_guid_bytes SCREEN_INFO_TABLE_GUID;
extern void* entry_cpu_state;
extern int32_t log_level;
extern uint8_t opt_nokaslr;
extern uint8_t opt_nosoftreserve;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nochunk;
extern uint8_t opt_novamap;
extern uint8_t opt_disable_pci_dma;
}

#endif
