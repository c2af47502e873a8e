// The EFI stub's initialised globals. In the image they sit in .data right
// after pointer_table at fixed offsets (include/kirvo/fixed_globals.h); the stub
// reaches them relative to the program counter and the start-up road never
// touches them.
#ifndef KIRVO_EFI_STUB_STUB_GLOBALS_H
#define KIRVO_EFI_STUB_STUB_GLOBALS_H

#include <cstddef>
#include <cstdint>

#include "efi_stub/efi.h"
#include "kirvo/fixed_globals.h"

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

// The processor-state configuration table the kernel reads: the program
// status and system control registers on entry and after ExitBootServices.
struct cpu_state_record {
  uint32_t cpsr_before_exit;
  uint32_t sctlr_before_exit;
  uint32_t cpsr_after_exit;
  uint32_t sctlr_after_exit;
};
static_assert(sizeof(cpu_state_record) == 16);
static_assert(offsetof(cpu_state_record, cpsr_after_exit) == 8);

// runtime_virtual_base as built: the first virtual address handed out.
constexpr uint64_t DEFAULT_RUNTIME_VIRTUAL_BASE = 0x20000000;

// The globals themselves: kirvo/fixed_globals.h lists them.
extern "C" {
#define KIRVO_DECLARE_STUB_GLOBAL(name, offset, size, type) extern type name;
STUB_GLOBALS(KIRVO_DECLARE_STUB_GLOBAL)
#undef KIRVO_DECLARE_STUB_GLOBAL
}

// The firmware the stub runs under.
inline efi_system_table* efi_firmware() { return firmware_system_table; }
inline efi_boot_services* efi_boot() { return firmware_system_table->BootServices; }

#endif
