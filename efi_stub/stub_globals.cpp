// Definitions of the EFI stub's initialised globals, in the order of
// STUB_GLOBALS (kirvo/fixed_globals.h). Each sits in its own section; the
// image's linker script lays the sections out in name order behind
// pointer_table and asserts every offset and where the last one ends. The
// GUIDs are in .data too (not .rodata) because that is where the image
// format keeps them.
#include "efi_stub/stub_globals.h"

#define STUB_GLOBAL(order) __attribute__((section(".data.stub." #order), used))

extern "C" {
STUB_GLOBAL(00) alignas(8) uint64_t runtime_virtual_base = DEFAULT_RUNTIME_VIRTUAL_BASE;
STUB_GLOBAL(01) efi_system_table* firmware_system_table = nullptr;
STUB_GLOBAL(02) alignas(4) uint8_t flat_runtime_mapping = 0;
STUB_GLOBAL(03) alignas(4) graphics_request_record graphics_request = {};
// {EF79E4AA-3C3D-4989-B902-07A943E550D2}
STUB_GLOBAL(04) alignas(4) const efi_guid CPU_STATE_TABLE_GUID = {
    {0xAA, 0xE4, 0x79, 0xEF, 0x3D, 0x3C, 0x89, 0x49,
     0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2}};
// {E03FC20A-85DC-406E-B90E-4AB502371D95}
STUB_GLOBAL(05) alignas(4) const efi_guid SCREEN_INFO_TABLE_GUID = {
    {0x0A, 0xC2, 0x3F, 0xE0, 0xDC, 0x85, 0x6E, 0x40,
     0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95}};
STUB_GLOBAL(06) cpu_state_record* entry_cpu_state = nullptr;
STUB_GLOBAL(07) int32_t log_level = 7;
STUB_GLOBAL(08) uint8_t opt_nokaslr = 1;
STUB_GLOBAL(09) uint8_t opt_nosoftreserve = 0;
STUB_GLOBAL(10) uint8_t opt_noinitrd = 0;
STUB_GLOBAL(11) uint8_t opt_nochunk = 0;
STUB_GLOBAL(12) uint8_t opt_novamap = 0;
STUB_GLOBAL(13) uint8_t opt_disable_pci_dma = 0;
}

#define KIRVO_STUB_GLOBAL_FITS(name, offset, size, type) \
  static_assert(sizeof(name) <= size, #name " outgrows its place in STUB_GLOBALS");
STUB_GLOBALS(KIRVO_STUB_GLOBAL_FITS)
