// UEFI definitions for the EFI stub and its tests, written from the UEFI
// standard's layouts for a 32-bit ARM platform: UINTN and pointers are 4
// bytes, UINT64 fields are 8-byte aligned, and the calling convention is
// plain AAPCS (EFIAPI adds nothing on ARM). The same header is compiled by
// the stub's freestanding compiler and by the unit tests' hosted compiler;
// both use the same ABI, so the static_asserts below hold in both.
//
// Record names are lower snake case; fields, services and status names are
// spelled as the UEFI standard spells them. Enumerations the firmware reads
// are plain uint32_t constants, never C++ enums, so their width never
// depends on compiler options. A service that nothing here calls keeps its
// slot as a void* placeholder.
#ifndef KIRVO_EFI_STUB_EFI_H
#define KIRVO_EFI_STUB_EFI_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// Basic types

using efi_status = uint32_t;
using efi_uintn = uint32_t;
using efi_intn = int32_t;
using efi_boolean = uint8_t;
using efi_char16 = char16_t;
using efi_handle = void*;
using efi_event = void*;
using efi_tpl = efi_uintn;
using efi_physical_address = uint64_t;
using efi_virtual_address = uint64_t;
using efi_memory_type = uint32_t;
using efi_allocate_type = uint32_t;
using efi_locate_search_type = uint32_t;
using efi_timer_delay = uint32_t;

// Ties the firmware's size type to the pointer width. The offsets asserted further down count one
// 4-byte word per pointer, so a 64-bit build stops here instead of calling through the wrong
// slots.
static_assert(sizeof(efi_uintn) == sizeof(void*), "UINTN is pointer-sized");
static_assert(sizeof(efi_char16) == 2);
// Some 32-bit ABIs align 64-bit integers to 4 bytes only. There ImageSize in
// efi_loaded_image_protocol would slide from offset 40 to 36, right behind ImageBase, and the
// firmware's record would be misread.
static_assert(alignof(uint64_t) == 8, "UINT64 fields are 8-byte aligned");

// GUIDs are kept as their 16 bytes in memory order (Data1, Data2 and Data3
// little-endian), so a comparison is a byte comparison and the stub's own
// GUIDs in its initialised data share the type.
struct efi_guid {
  // A plain byte array gives the type an alignment of 1. That is what lets it sit at any address
  // inside a device path and fill a configuration-table entry without padding.
  uint8_t bytes[16];
};
static_assert(sizeof(efi_guid) == 16);

// Takes the parts in the order a GUID is printed and stores the first three low byte first.
// 0x5B1B31A1, 0x9562, 0x11D2 become A1 31 1B 5B 62 95 D2 11; b0 to b7 follow unchanged.
constexpr efi_guid make_efi_guid(uint32_t d1, uint16_t d2, uint16_t d3,
                                 uint8_t b0, uint8_t b1, uint8_t b2,
                                 uint8_t b3, uint8_t b4, uint8_t b5,
                                 uint8_t b6, uint8_t b7) {
  // Shifts give the same bytes whatever the compiler's host order and work in a constant
  // expression. The casts are required, since brace initialisation rejects a narrowing conversion.
  return efi_guid{{static_cast<uint8_t>(d1), static_cast<uint8_t>(d1 >> 8),
                   static_cast<uint8_t>(d1 >> 16),
                   static_cast<uint8_t>(d1 >> 24), static_cast<uint8_t>(d2),
                   static_cast<uint8_t>(d2 >> 8), static_cast<uint8_t>(d3),
                   static_cast<uint8_t>(d3 >> 8), b0, b1, b2, b3, b4, b5, b6,
                   b7}};
}

// Works on GUIDs at any address, in firmware tables as well as in the constants below.
constexpr bool efi_guid_equal(const efi_guid& a, const efi_guid& b) {
  // Byte loads matter for GUIDs read from the configuration-table array: entries are 20 bytes
  // apart, so entry 1 starts at offset 20, which is not a multiple of 8.
  for (int i = 0; i < 16; ++i) {
    if (a.bytes[i] != b.bytes[i]) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Status codes. Errors have the top bit of the 32-bit UINTN set.

constexpr efi_status EFI_ERROR_BIT = 0x80000000u;
// Looks at the top bit alone, so a non-zero warning status is not an error here. Code that
// compares with EFI_SUCCESS, as exit_boot_services_with_map does, treats a warning as a failure;
// the two tests are not interchangeable.
constexpr bool efi_error(efi_status s) { return (s & EFI_ERROR_BIT) != 0; }

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
// Carries a second meaning when ExitBootServices returns it: the map key is stale.
// exit_boot_services_with_map retries on this value alone and hands every other status straight
// back.
constexpr efi_status EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr efi_status EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr efi_status EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
// From GetMemoryMap, GetVariable or GetInfo this is also the normal answer to a size query: the
// size argument then holds the bytes needed. build_runtime_map returns it when the runtime
// descriptors do not fit the output buffer.
constexpr efi_status EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr efi_status EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr efi_status EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr efi_status EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
constexpr efi_status EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr efi_status EFI_VOLUME_CORRUPTED = EFI_ERROR_BIT | 10;
constexpr efi_status EFI_VOLUME_FULL = EFI_ERROR_BIT | 11;
constexpr efi_status EFI_NO_MEDIA = EFI_ERROR_BIT | 12;
constexpr efi_status EFI_MEDIA_CHANGED = EFI_ERROR_BIT | 13;
constexpr efi_status EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr efi_status EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
constexpr efi_status EFI_NO_RESPONSE = EFI_ERROR_BIT | 16;
constexpr efi_status EFI_NO_MAPPING = EFI_ERROR_BIT | 17;
constexpr efi_status EFI_TIMEOUT = EFI_ERROR_BIT | 18;
constexpr efi_status EFI_NOT_STARTED = EFI_ERROR_BIT | 19;
constexpr efi_status EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
constexpr efi_status EFI_ABORTED = EFI_ERROR_BIT | 21;
// Each code is written out, so the gap after 21 shifts nothing. A code added later needs the
// number the standard assigns to it, not the next free one.
constexpr efi_status EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 24;
constexpr efi_status EFI_INCOMPATIBLE_VERSION = EFI_ERROR_BIT | 25;
constexpr efi_status EFI_SECURITY_VIOLATION = EFI_ERROR_BIT | 26;
constexpr efi_status EFI_CRC_ERROR = EFI_ERROR_BIT | 27;
constexpr efi_status EFI_END_OF_MEDIA = EFI_ERROR_BIT | 28;
constexpr efi_status EFI_END_OF_FILE = EFI_ERROR_BIT | 31;

// Spot checks of the composed values against their hexadecimal form: decimal 14 must give
// 0x8000000E and decimal 18 must give 0x80000012.
static_assert(EFI_LOAD_ERROR == 0x80000001u);
static_assert(EFI_BUFFER_TOO_SMALL == 0x80000005u);
static_assert(EFI_OUT_OF_RESOURCES == 0x80000009u);
static_assert(EFI_NOT_FOUND == 0x8000000Eu);
static_assert(EFI_TIMEOUT == 0x80000012u);

// ---------------------------------------------------------------------------
// Memory

constexpr efi_memory_type EfiReservedMemoryType = 0;
constexpr efi_memory_type EfiLoaderCode = 1;
// Pool of this type holds the command line and the processor-state record. The firmware does not
// reclaim it at ExitBootServices; the operating system decides when to reuse it.
constexpr efi_memory_type EfiLoaderData = 2;
constexpr efi_memory_type EfiBootServicesCode = 3;
constexpr efi_memory_type EfiBootServicesData = 4;
// The type does not decide what goes into the runtime map. build_runtime_map tests the
// EFI_MEMORY_RUNTIME attribute, so a memory-mapped I/O region carrying that bit is laid out as
// well.
constexpr efi_memory_type EfiRuntimeServicesCode = 5;
constexpr efi_memory_type EfiRuntimeServicesData = 6;
constexpr efi_memory_type EfiConventionalMemory = 7;
constexpr efi_memory_type EfiUnusableMemory = 8;
constexpr efi_memory_type EfiACPIReclaimMemory = 9;
constexpr efi_memory_type EfiACPIMemoryNVS = 10;
constexpr efi_memory_type EfiMemoryMappedIO = 11;
constexpr efi_memory_type EfiMemoryMappedIOPortSpace = 12;
constexpr efi_memory_type EfiPalCode = 13;
constexpr efi_memory_type EfiPersistentMemory = 14;
constexpr efi_memory_type EfiUnacceptedMemoryType = 15;
// One past the last standard type, so it can size a table indexed by type. A map may still hold
// larger values from the ranges left to vendors and loaders; check before indexing.
constexpr efi_memory_type EfiMaxMemoryType = 16;

constexpr efi_allocate_type AllocateAnyPages = 0;
// The request type decides what AllocatePages reads from *Memory: nothing for AllocateAnyPages,
// the highest acceptable address for this one, the exact start for AllocateAddress. On success
// *Memory holds the address obtained.
constexpr efi_allocate_type AllocateMaxAddress = 1;
constexpr efi_allocate_type AllocateAddress = 2;
constexpr efi_allocate_type MaxAllocateType = 3;

// The cacheability bits state what a region supports, not how it is mapped now, so several of them
// can be set in one descriptor.
constexpr uint64_t EFI_MEMORY_UC = 0x1;
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
// Bit 63, hence the ull suffix and the full 64-bit read in descriptor_u64. An Attribute value cut
// to 32 bits would lose the bit, and build_runtime_map would then find no runtime region at all.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr uint32_t EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr uint32_t EFI_PAGE_SIZE = 4096;
// Must stay the base-2 logarithm of EFI_PAGE_SIZE. build_runtime_map shifts the 64-bit page count
// by it: 512 pages << 12 is 0x200000, exactly the size from which a region can count as large.
constexpr uint32_t EFI_PAGE_SHIFT = 12;

// The record as the standard defines it. Firmware may hand out a larger
// descriptor size: walk a map by that size, never by sizeof this record.
struct efi_memory_descriptor {
  uint32_t Type;
  // Spells out the hole that the 8-byte alignment of PhysicalStart creates after the 32-bit Type.
  uint32_t Pad;
  efi_physical_address PhysicalStart;
  // build_runtime_map writes this field in the firmware's own map first and then copies the
  // descriptor, so both copies carry the same address.
  efi_virtual_address VirtualStart;
  // Counts 4 KiB pages whatever page size the kernel uses.
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
// This size is also the smallest stride build_runtime_map accepts. With a stride of 48, record 1
// starts at byte 48, where map[1] would point to byte 40; the 8 extra bytes are copied along with
// each record.
static_assert(sizeof(efi_memory_descriptor) == 40);
// These offsets are used as plain byte offsets by descriptor_u64 and set_descriptor_u64, which do
// not go through the struct's fields.
static_assert(offsetof(efi_memory_descriptor, PhysicalStart) == 8);
static_assert(offsetof(efi_memory_descriptor, VirtualStart) == 16);
static_assert(offsetof(efi_memory_descriptor, NumberOfPages) == 24);
static_assert(offsetof(efi_memory_descriptor, Attribute) == 32);

// ---------------------------------------------------------------------------
// Table header and configuration tables

struct efi_table_header {
  uint64_t Signature;
  uint32_t Revision;
  // Size in bytes of the whole table that starts with this header, not of the header alone.
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
// The header ends at 24, so the first service slot in both service tables lies at 0x18.
static_assert(sizeof(efi_table_header) == 24);

constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;

struct efi_configuration_table {
  efi_guid VendorGuid;
  // The firmware keeps this pointer and does not copy the record behind it. The entry therefore
  // has to be removed before its memory is freed, the order check_processor_support follows for a
  // processor it refuses.
  void* VendorTable;
};
// The system table's array is walked in steps of 20 bytes; padding in this record would misplace
// every entry after the first.
static_assert(sizeof(efi_configuration_table) == 20);
static_assert(offsetof(efi_configuration_table, VendorTable) == 16);

// The UEFI properties table and the runtime-services properties table,
// found among the configuration tables.
struct efi_properties_table {
  // 32 bits wide here but 16 bits in efi_rt_properties_table. Reading one table through the
  // other's type would merge or split Version and Length.
  uint32_t Version;
  uint32_t Length;
  uint64_t MemoryProtectionAttribute;
};
static_assert(sizeof(efi_properties_table) == 16);
static_assert(offsetof(efi_properties_table, MemoryProtectionAttribute) == 8);

constexpr uint32_t EFI_PROPERTIES_TABLE_VERSION = 0x00010000;
constexpr uint64_t EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

struct efi_rt_properties_table {
  uint16_t Version;
  uint16_t Length;
  // A set bit means the service still works after ExitBootServices. The bits do not follow the
  // slot order of efi_runtime_services: SetVirtualAddressMap is bit 7 here but the fifth slot
  // there, so neither can be derived from the other.
  uint32_t RuntimeServicesSupported;
};
static_assert(sizeof(efi_rt_properties_table) == 8);
static_assert(offsetof(efi_rt_properties_table, RuntimeServicesSupported) == 4);

constexpr uint16_t EFI_RT_PROPERTIES_TABLE_VERSION = 0x1;
constexpr uint32_t EFI_RT_SUPPORTED_GET_TIME = 0x0001;
constexpr uint32_t EFI_RT_SUPPORTED_SET_TIME = 0x0002;
constexpr uint32_t EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
constexpr uint32_t EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
constexpr uint32_t EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
constexpr uint32_t EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
constexpr uint32_t EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
constexpr uint32_t EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr uint32_t EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
constexpr uint32_t EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
constexpr uint32_t EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
constexpr uint32_t EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
constexpr uint32_t EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
constexpr uint32_t EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;
// Fourteen flags, bits 0 to 13: (1 << 14) - 1 is 0x3FFF. This matches the fourteen slots of
// efi_runtime_services.
constexpr uint32_t EFI_RT_SUPPORTED_ALL = 0x3FFF;

// ---------------------------------------------------------------------------
// Device paths

struct efi_device_path_protocol {
  uint8_t Type;
  uint8_t SubType;
  // Kept as two bytes because nodes are packed and may start at an odd address. The value is
  // Length[0] | Length[1] << 8 and includes this 4-byte header, so a walk that accepted less than
  // 4 could stand still or land inside the node.
  uint8_t Length[2];  // little-endian, whole node in bytes
};
static_assert(sizeof(efi_device_path_protocol) == 4);

constexpr uint8_t MEDIA_DEVICE_PATH = 0x04;
constexpr uint8_t MEDIA_VENDOR_DP = 0x03;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F;
// Only this subtype ends the whole path. The instance subtype below ends one path of several, and
// another node follows it.
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr uint8_t END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// A node identified by a GUID. For a bare node of this type Header.Length covers header and GUID,
// 4 + 16 = 20, stored as the bytes 0x14, 0x00.
struct efi_vendor_device_path {
  efi_device_path_protocol Header;
  efi_guid Guid;
};
static_assert(sizeof(efi_vendor_device_path) == 20);

// ---------------------------------------------------------------------------
// Simple Text Input and Output

struct efi_input_key {
  uint16_t ScanCode;
  efi_char16 UnicodeChar;
};
static_assert(sizeof(efi_input_key) == 4);

struct efi_simple_text_input_protocol {
  efi_status (*Reset)(efi_simple_text_input_protocol* This,
                      efi_boolean ExtendedVerification);
  // Does not wait: with no key pending it returns EFI_NOT_READY. To block, pass WaitForKey to
  // WaitForEvent first.
  efi_status (*ReadKeyStroke)(efi_simple_text_input_protocol* This,
                              efi_input_key* Key);
  efi_event WaitForKey;
};
static_assert(sizeof(efi_simple_text_input_protocol) == 12);
static_assert(offsetof(efi_simple_text_input_protocol, WaitForKey) == 8);

struct efi_simple_text_output_mode {
  int32_t MaxMode;
  int32_t Mode;
  int32_t Attribute;
  int32_t CursorColumn;
  int32_t CursorRow;
  // One byte at offset 20; three bytes of tail padding bring the record to 24.
  efi_boolean CursorVisible;
};
static_assert(sizeof(efi_simple_text_output_mode) == 24);

// The first argument of each service is the protocol instance itself, which is why
// console_output_string passes out to its own member.
struct efi_simple_text_output_protocol {
  efi_status (*Reset)(efi_simple_text_output_protocol* This,
                      efi_boolean ExtendedVerification);
  // Expects NUL-terminated UTF-16. A line feed alone does not return to the first column, so
  // console_write_utf8 puts a carriage return in front of each one.
  efi_status (*OutputString)(efi_simple_text_output_protocol* This,
                             const efi_char16* String);
  efi_status (*TestString)(efi_simple_text_output_protocol* This,
                           const efi_char16* String);
  efi_status (*QueryMode)(efi_simple_text_output_protocol* This,
                          efi_uintn ModeNumber, efi_uintn* Columns,
                          efi_uintn* Rows);
  efi_status (*SetMode)(efi_simple_text_output_protocol* This,
                        efi_uintn ModeNumber);
  efi_status (*SetAttribute)(efi_simple_text_output_protocol* This,
                             efi_uintn Attribute);
  efi_status (*ClearScreen)(efi_simple_text_output_protocol* This);
  efi_status (*SetCursorPosition)(efi_simple_text_output_protocol* This,
                                  efi_uintn Column, efi_uintn Row);
  efi_status (*EnableCursor)(efi_simple_text_output_protocol* This,
                             efi_boolean Visible);
  // Data owned by the firmware, which keeps it up to date. It follows nine service pointers: 9 * 4
  // = 36.
  efi_simple_text_output_mode* Mode;
};
static_assert(sizeof(efi_simple_text_output_protocol) == 40);
static_assert(offsetof(efi_simple_text_output_protocol, OutputString) == 4);
static_assert(offsetof(efi_simple_text_output_protocol, Mode) == 36);

// ---------------------------------------------------------------------------
// Runtime services

struct efi_time {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  // Year and the five single bytes end at offset 7; this byte brings Nanosecond to its aligned
  // offset 8.
  uint8_t Pad1;
  uint32_t Nanosecond;
  // Signed, in minutes from UTC; 2047 means that no zone is given.
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(efi_time) == 16);

constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
// A variable with this bit but without the runtime bit can no longer be read once ExitBootServices
// has succeeded.
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

struct efi_runtime_services {
  efi_table_header Hdr;
  efi_status (*GetTime)(efi_time* Time, void* Capabilities);
  void* SetTime;
  void* GetWakeupTime;
  void* SetWakeupTime;
  // Takes a map of runtime descriptors such as build_runtime_map produces. MemoryMapSize is in
  // bytes, count times the descriptor size, and DescriptorSize must be the firmware's own stride
  // because the copies keep it. It is called after ExitBootServices and can succeed only once.
  efi_status (*SetVirtualAddressMap)(efi_uintn MemoryMapSize,
                                     efi_uintn DescriptorSize,
                                     uint32_t DescriptorVersion,
                                     efi_memory_descriptor* VirtualMap);
  efi_status (*ConvertPointer)(efi_uintn DebugDisposition, void** Address);
  // DataSize is the buffer's capacity on entry and the variable's size on return, also when the
  // buffer was too small.
  efi_status (*GetVariable)(const efi_char16* VariableName,
                            const efi_guid* VendorGuid, uint32_t* Attributes,
                            efi_uintn* DataSize, void* Data);
  void* GetNextVariableName;
  void* SetVariable;
  void* GetNextHighMonotonicCount;
  void* ResetSystem;
  void* UpdateCapsule;
  void* QueryCapsuleCapabilities;
  void* QueryVariableInfo;
};
// Checks: the fifth slot is at 24 + 4 * 4 = 40, or 0x28, and the seventh at 24 + 6 * 4 = 48, or
// 0x30.
static_assert(sizeof(efi_runtime_services) == 24 + 14 * 4);
static_assert(offsetof(efi_runtime_services, SetVirtualAddressMap) == 0x28);
static_assert(offsetof(efi_runtime_services, GetVariable) == 0x30);

// ---------------------------------------------------------------------------
// Boot services

constexpr efi_locate_search_type AllHandles = 0;
constexpr efi_locate_search_type ByRegisterNotify = 1;
// With this search type LocateHandle matches on Protocol and ignores SearchKey.
constexpr efi_locate_search_type ByProtocol = 2;

constexpr efi_timer_delay TimerCancel = 0;
constexpr efi_timer_delay TimerPeriodic = 1;
constexpr efi_timer_delay TimerRelative = 2;

constexpr uint32_t EVT_TIMER = 0x80000000u;
constexpr uint32_t EVT_RUNTIME = 0x40000000u;
constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;
// A complete event type and not a flag to combine: it already contains EVT_NOTIFY_SIGNAL (0x200),
// and its low bits select the event.
constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

constexpr efi_tpl TPL_APPLICATION = 4;
constexpr efi_tpl TPL_CALLBACK = 8;
constexpr efi_tpl TPL_NOTIFY = 16;
// Larger numbers run first: code at one level is interrupted only by notifications of a higher
// level.
constexpr efi_tpl TPL_HIGH_LEVEL = 31;

using efi_event_notify = void (*)(efi_event Event, void* Context);

// The slot order is the binary interface, so an entry can be retyped but not moved or dropped.
// Once ExitBootServices has succeeded, no pointer in this table may be called.
struct efi_boot_services {
  efi_table_header Hdr;
  // Task priority
  efi_tpl (*RaiseTPL)(efi_tpl NewTpl);
  // Takes the value the matching RaiseTPL returned, so nested raises unwind in reverse order.
  void (*RestoreTPL)(efi_tpl OldTpl);
  // Memory
  efi_status (*AllocatePages)(efi_allocate_type Type,
                              efi_memory_type MemoryType, efi_uintn Pages,
                              efi_physical_address* Memory);
  // Memory is a 64-bit address passed by value, unlike in AllocatePages, which takes a pointer to
  // one. Pages must count the same 4 KiB units as the allocation.
  efi_status (*FreePages)(efi_physical_address Memory, efi_uintn Pages);
  // MemoryMapSize holds the buffer's capacity on entry and the bytes used on return. That is why
  // exit_boot_services_with_map sets it back to the full buffer size before its second read: left
  // at the first map's size, a map grown by a single descriptor would no longer fit. MapKey names
  // this exact state of the map.
  efi_status (*GetMemoryMap)(efi_uintn* MemoryMapSize,
                             efi_memory_descriptor* MemoryMap,
                             efi_uintn* MapKey, efi_uintn* DescriptorSize,
                             uint32_t* DescriptorVersion);
  // Size is in bytes. An allocation can change the memory map and so make an earlier MapKey stale,
  // which is why nothing may be allocated between the final GetMemoryMap and ExitBootServices.
  efi_status (*AllocatePool)(efi_memory_type PoolType, efi_uintn Size,
                             void** Buffer);
  // Takes the pointer AllocatePool returned. Like an allocation it can make the map key stale.
  efi_status (*FreePool)(void* Buffer);
  // Events and timers
  efi_status (*CreateEvent)(uint32_t Type, efi_tpl NotifyTpl,
                            efi_event_notify NotifyFunction,
                            void* NotifyContext, efi_event* Event);
  // TriggerTime counts units of 100 ns, so one second is 10,000,000. Stall counts microseconds;
  // the same number means a tenfold longer time there.
  efi_status (*SetTimer)(efi_event Event, efi_timer_delay Type,
                         uint64_t TriggerTime);
  // Blocks until one of the events is signalled and stores that event's position in the array
  // through Index. It has to be called at TPL_APPLICATION.
  efi_status (*WaitForEvent)(efi_uintn NumberOfEvents, efi_event* Event,
                             efi_uintn* Index);
  efi_status (*SignalEvent)(efi_event Event);
  efi_status (*CloseEvent)(efi_event Event);
  // The variant that does not block: EFI_NOT_READY means the event is not signalled yet.
  efi_status (*CheckEvent)(efi_event Event);
  // Protocol handlers
  void* InstallProtocolInterface;
  void* ReinstallProtocolInterface;
  void* UninstallProtocolInterface;
  efi_status (*HandleProtocol)(efi_handle Handle, const efi_guid* Protocol,
                               void** Interface);
  // Must stay although it has no function: without it LocateHandle would move from 0x64 to 0x60,
  // and the slots after it would move with it.
  void* Reserved;
  void* RegisterProtocolNotify;
  // BufferSize is in bytes, not handles, and is updated on return: 12 bytes stand for three
  // handles. Too small a buffer gives EFI_BUFFER_TOO_SMALL and the size needed.
  efi_status (*LocateHandle)(efi_locate_search_type SearchType,
                             const efi_guid* Protocol, void* SearchKey,
                             efi_uintn* BufferSize, efi_handle* Buffer);
  // Moves *DevicePath on to the part of the path that the found device does not cover. Pass a copy
  // of the pointer if the start is still needed.
  efi_status (*LocateDevicePath)(const efi_guid* Protocol,
                                 efi_device_path_protocol** DevicePath,
                                 efi_handle* Device);
  // Adds an entry, replaces the one with the same GUID, or removes it when Table is null.
  // check_processor_support uses the last form to withdraw its record before freeing it.
  efi_status (*InstallConfigurationTable)(const efi_guid* Guid, void* Table);
  // Images
  void* LoadImage;
  void* StartImage;
  void* Exit;
  void* UnloadImage;
  // Succeeds only with the key of the current memory map. A failed call may already have shut down
  // part of the firmware, so afterwards only GetMemoryMap and another attempt are in order.
  efi_status (*ExitBootServices)(efi_handle ImageHandle, efi_uintn MapKey);
  // Miscellaneous
  void* GetNextMonotonicCount;
  efi_status (*Stall)(efi_uintn Microseconds);
  // Timeout is in seconds and 0 switches the watchdog off. The 64-bit WatchdogCode must keep its
  // type: AAPCS passes it in an even register pair, so a 32-bit parameter would misplace the ones
  // after it.
  efi_status (*SetWatchdogTimer)(efi_uintn Timeout, uint64_t WatchdogCode,
                                 efi_uintn DataSize,
                                 const efi_char16* WatchdogData);
  // Driver support
  void* ConnectController;
  // A null DriverImageHandle disconnects all drivers that manage the controller, and a null
  // ChildHandle all its children.
  efi_status (*DisconnectController)(efi_handle ControllerHandle,
                                     efi_handle DriverImageHandle,
                                     efi_handle ChildHandle);
  // Open and close protocol
  void* OpenProtocol;
  void* CloseProtocol;
  void* OpenProtocolInformation;
  // Library
  void* ProtocolsPerHandle;
  void* LocateHandleBuffer;
  // Returns the first instance found, which is enough for a protocol that exists once. Use
  // LocateHandle with HandleProtocol to reach several instances.
  efi_status (*LocateProtocol)(const efi_guid* Protocol, void* Registration,
                               void** Interface);
  void* InstallMultipleProtocolInterfaces;
  void* UninstallMultipleProtocolInterfaces;
  // 32-bit CRC
  void* CalculateCrc32;
  // Miscellaneous
  void* CopyMem;
  void* SetMem;
  void* CreateEventEx;
};
// Checks on the slots above. ExitBootServices at 0x80, for example, has (0x80 - 0x18) / 4 = 26
// slots in front of it. A slot added or lost shifts the later offsets and fails the build.
static_assert(offsetof(efi_boot_services, RaiseTPL) == 0x18);
static_assert(offsetof(efi_boot_services, AllocatePages) == 0x20);
static_assert(offsetof(efi_boot_services, FreePages) == 0x24);
static_assert(offsetof(efi_boot_services, GetMemoryMap) == 0x28);
static_assert(offsetof(efi_boot_services, AllocatePool) == 0x2C);
static_assert(offsetof(efi_boot_services, FreePool) == 0x30);
static_assert(offsetof(efi_boot_services, CreateEvent) == 0x34);
static_assert(offsetof(efi_boot_services, SetTimer) == 0x38);
static_assert(offsetof(efi_boot_services, WaitForEvent) == 0x3C);
static_assert(offsetof(efi_boot_services, CloseEvent) == 0x44);
static_assert(offsetof(efi_boot_services, HandleProtocol) == 0x58);
static_assert(offsetof(efi_boot_services, LocateHandle) == 0x64);
static_assert(offsetof(efi_boot_services, LocateDevicePath) == 0x68);
static_assert(offsetof(efi_boot_services, InstallConfigurationTable) == 0x6C);
static_assert(offsetof(efi_boot_services, ExitBootServices) == 0x80);
static_assert(offsetof(efi_boot_services, Stall) == 0x88);
static_assert(offsetof(efi_boot_services, DisconnectController) == 0x94);
static_assert(offsetof(efi_boot_services, LocateProtocol) == 0xAC);
static_assert(offsetof(efi_boot_services, CreateEventEx) == 0xC4);
// The header plus 44 slots: 0x18 + 44 * 4 = 0xC8.
static_assert(sizeof(efi_boot_services) == 0xC8);

// ---------------------------------------------------------------------------
// System table

struct efi_system_table {
  efi_table_header Hdr;
  const efi_char16* FirmwareVendor;
  uint32_t FirmwareRevision;
  efi_handle ConsoleInHandle;
  efi_simple_text_input_protocol* ConIn;
  efi_handle ConsoleOutHandle;
  // May be null on firmware without a console; console_output_string checks it on each call.
  efi_simple_text_output_protocol* ConOut;
  efi_handle StandardErrorHandle;
  efi_simple_text_output_protocol* StdErr;
  efi_runtime_services* RuntimeServices;
  // Valid only until ExitBootServices succeeds. RuntimeServices is the table that outlives it.
  efi_boot_services* BootServices;
  // Number of entries in the ConfigurationTable array. Read both fields afresh after
  // InstallConfigurationTable, which can change them.
  efi_uintn NumberOfTableEntries;
  efi_configuration_table* ConfigurationTable;
};
static_assert(offsetof(efi_system_table, FirmwareVendor) == 24);
static_assert(offsetof(efi_system_table, ConIn) == 36);
static_assert(offsetof(efi_system_table, ConOut) == 44);
static_assert(offsetof(efi_system_table, RuntimeServices) == 56);
static_assert(offsetof(efi_system_table, BootServices) == 60);
static_assert(offsetof(efi_system_table, NumberOfTableEntries) == 64);
static_assert(offsetof(efi_system_table, ConfigurationTable) == 68);
static_assert(sizeof(efi_system_table) == 72);

// ---------------------------------------------------------------------------
// Loaded Image

struct efi_loaded_image_protocol {
  uint32_t Revision;
  efi_handle ParentHandle;
  efi_system_table* SystemTable;
  // The device the image was loaded from, the handle on which to look for its file system.
  efi_handle DeviceHandle;
  efi_device_path_protocol* FilePath;
  void* Reserved;
  // load_options_to_command_line halves this to get UTF-16 units, so an odd last byte is ignored:
  // 9 bytes give 4 units.
  uint32_t LoadOptionsSize;  // bytes
  // No terminator is promised, so a reader must also stop at LoadOptionsSize; measure_line ends at
  // whichever of NUL, line feed and unit count comes first.
  void* LoadOptions;
  void* ImageBase;
  // ImageBase ends at offset 36, so four bytes of padding lie in front of this field.
  uint64_t ImageSize;
  efi_memory_type ImageCodeType;
  efi_memory_type ImageDataType;
  efi_status (*Unload)(efi_handle ImageHandle);
};
static_assert(offsetof(efi_loaded_image_protocol, DeviceHandle) == 12);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 24);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptions) == 28);
static_assert(offsetof(efi_loaded_image_protocol, ImageBase) == 32);
static_assert(offsetof(efi_loaded_image_protocol, ImageSize) == 40);
static_assert(offsetof(efi_loaded_image_protocol, Unload) == 56);
// Unload ends at 60; the 8-byte alignment of ImageSize rounds the record up to 64.
static_assert(sizeof(efi_loaded_image_protocol) == 64);

// ---------------------------------------------------------------------------
// Graphics Output

constexpr uint32_t PixelRedGreenBlueReserved8BitPerColor = 0;
// The name gives the byte order in memory, blue at the lowest address. Read as a little-endian
// word, a pixel is 0x00RRGGBB when the reserved byte is zero.
constexpr uint32_t PixelBlueGreenRedReserved8BitPerColor = 1;
// Only in this format does PixelInformation describe the pixels; otherwise its masks carry no
// meaning.
constexpr uint32_t PixelBitMask = 2;
// The mode has no frame buffer the processor can write to, so FrameBufferBase must not be used.
constexpr uint32_t PixelBltOnly = 3;
constexpr uint32_t PixelFormatMax = 4;

struct efi_pixel_bitmask {
  uint32_t RedMask;
  uint32_t GreenMask;
  uint32_t BlueMask;
  uint32_t ReservedMask;
};
static_assert(sizeof(efi_pixel_bitmask) == 16);

struct efi_graphics_output_mode_information {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  uint32_t PixelFormat;  // compare as signed where the road asks for it
  efi_pixel_bitmask PixelInformation;
  // Can exceed HorizontalResolution, and rows are spaced by this value. At 1376 pixels per line
  // and 4 bytes each, the next row starts 5504 bytes on even if only 1366 pixels are visible.
  uint32_t PixelsPerScanLine;
};
static_assert(sizeof(efi_graphics_output_mode_information) == 36);
static_assert(offsetof(efi_graphics_output_mode_information, PixelFormat) ==
              12);
static_assert(offsetof(efi_graphics_output_mode_information,
                       PixelsPerScanLine) == 32);

struct efi_graphics_output_protocol_mode {
  // Mode numbers run from 0 to MaxMode - 1.
  uint32_t MaxMode;
  uint32_t Mode;
  efi_graphics_output_mode_information* Info;
  efi_uintn SizeOfInfo;
  // 64 bits even on this 32-bit platform; narrowing it to a pointer loses the upper half of an
  // address above 4 GiB.
  efi_physical_address FrameBufferBase;
  efi_uintn FrameBufferSize;
};
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferBase) ==
              16);
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferSize) ==
              24);
// The last field ends at 28 and tail padding makes it 32.
static_assert(sizeof(efi_graphics_output_protocol_mode) == 32);

struct efi_graphics_output_protocol {
  // Info comes back in a pool block the firmware allocated, and the caller releases it with
  // FreePool.
  efi_status (*QueryMode)(efi_graphics_output_protocol* This,
                          uint32_t ModeNumber, efi_uintn* SizeOfInfo,
                          efi_graphics_output_mode_information** Info);
  // Changes what Mode describes, frame buffer included, so values read from it earlier must be
  // read again.
  efi_status (*SetMode)(efi_graphics_output_protocol* This,
                        uint32_t ModeNumber);
  void* Blt;
  efi_graphics_output_protocol_mode* Mode;
};
static_assert(sizeof(efi_graphics_output_protocol) == 16);
static_assert(offsetof(efi_graphics_output_protocol, Mode) == 12);

// ---------------------------------------------------------------------------
// Simple File System and File

constexpr uint64_t EFI_FILE_MODE_READ = 0x1;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x2;
// Valid only together with both the read and the write bit. Like the open mode itself it needs 64
// bits.
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

struct efi_file_protocol {
  uint64_t Revision;
  // FileName is resolved relative to This, with backslashes between directories. Each handle
  // returned needs its own Close.
  efi_status (*Open)(efi_file_protocol* This, efi_file_protocol** NewHandle,
                     const efi_char16* FileName, uint64_t OpenMode,
                     uint64_t Attributes);
  efi_status (*Close)(efi_file_protocol* This);
  // Closes the handle in every case, even when the file could not be deleted, so no Close may
  // follow.
  efi_status (*Delete)(efi_file_protocol* This);
  // BufferSize is the request on entry and the bytes read on return. At the end of the file the
  // call succeeds with 0, so a read loop has to test the size as well as the status.
  efi_status (*Read)(efi_file_protocol* This, efi_uintn* BufferSize,
                     void* Buffer);
  efi_status (*Write)(efi_file_protocol* This, efi_uintn* BufferSize,
                      const void* Buffer);
  efi_status (*GetPosition)(efi_file_protocol* This, uint64_t* Position);
  efi_status (*SetPosition)(efi_file_protocol* This, uint64_t Position);
  // Usually called twice: the first call with too small a buffer returns the size needed, which
  // depends on the length of the file name.
  efi_status (*GetInfo)(efi_file_protocol* This,
                        const efi_guid* InformationType,
                        efi_uintn* BufferSize, void* Buffer);
  void* SetInfo;
  void* Flush;
  // This slot and the three after it exist only from the protocol's second revision on; check
  // Revision before calling any of them.
  void* OpenEx;
  void* ReadEx;
  void* WriteEx;
  void* FlushEx;
};
static_assert(offsetof(efi_file_protocol, Open) == 8);
static_assert(offsetof(efi_file_protocol, Close) == 12);
static_assert(offsetof(efi_file_protocol, Read) == 20);
static_assert(offsetof(efi_file_protocol, GetInfo) == 36);
static_assert(sizeof(efi_file_protocol) == 64);

struct efi_simple_file_system_protocol {
  uint64_t Revision;
  // Hands out a handle on the root directory, which the caller closes like any other file.
  efi_status (*OpenVolume)(efi_simple_file_system_protocol* This,
                           efi_file_protocol** Root);
};
static_assert(offsetof(efi_simple_file_system_protocol, OpenVolume) == 8);
static_assert(sizeof(efi_simple_file_system_protocol) == 16);

// EFI_FILE_INFO; FileName runs to the end of the record (Size bytes).
struct efi_file_info {
  // Bytes in this record, name included. The length of the file's contents is FileSize.
  uint64_t Size;
  uint64_t FileSize;
  uint64_t PhysicalSize;
  efi_time CreateTime;
  efi_time LastAccessTime;
  efi_time ModificationTime;
  uint64_t Attribute;
  // Declared with one element, but the name runs on behind the struct, so copying the struct by
  // value would cut it off.
  efi_char16 FileName[1];
};
static_assert(offsetof(efi_file_info, FileSize) == 8);
static_assert(offsetof(efi_file_info, PhysicalSize) == 16);
static_assert(offsetof(efi_file_info, CreateTime) == 24);
static_assert(offsetof(efi_file_info, LastAccessTime) == 40);
static_assert(offsetof(efi_file_info, ModificationTime) == 56);
static_assert(offsetof(efi_file_info, Attribute) == 72);
static_assert(offsetof(efi_file_info, FileName) == 80);
constexpr uint32_t EFI_FILE_INFO_HEADER_SIZE = 80;
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;  // in Attribute

// ---------------------------------------------------------------------------
// Load File 2

struct efi_load_file2_protocol {
  // BootPolicy must be false for this protocol. A call with a null Buffer returns
  // EFI_BUFFER_TOO_SMALL and stores the size needed; a second call then loads the data.
  efi_status (*LoadFile)(efi_load_file2_protocol* This,
                         efi_device_path_protocol* FilePath,
                         efi_boolean BootPolicy, efi_uintn* BufferSize,
                         void* Buffer);
};
static_assert(sizeof(efi_load_file2_protocol) == 4);

// ---------------------------------------------------------------------------
// RNG

struct efi_rng_protocol {
  efi_status (*GetInfo)(efi_rng_protocol* This,
                        efi_uintn* RNGAlgorithmListSize,
                        efi_guid* RNGAlgorithmList);
  // A null RNGAlgorithm selects the firmware's default generator. RNGValueLength is in bytes.
  efi_status (*GetRNG)(efi_rng_protocol* This, const efi_guid* RNGAlgorithm,
                       efi_uintn RNGValueLength, uint8_t* RNGValue);
};
static_assert(offsetof(efi_rng_protocol, GetRNG) == 4);

// ---------------------------------------------------------------------------
// TCG2

using efi_tcg2_event_log_format = uint32_t;
// The older format records SHA-1 digests only, while format 2 can carry several digests per event,
// so one parser does not fit both.
constexpr efi_tcg2_event_log_format EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr efi_tcg2_event_log_format EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct efi_tcg2_protocol {
  void* GetCapability;
  // EventLogLastEntry is the start of the last event, not the end of the log. The log's size
  // follows only after parsing that event and adding its length.
  efi_status (*GetEventLog)(efi_tcg2_protocol* This,
                            efi_tcg2_event_log_format EventLogFormat,
                            efi_physical_address* EventLogLocation,
                            efi_physical_address* EventLogLastEntry,
                            efi_boolean* EventLogTruncated);
  void* HashLogExtendEvent;
  void* SubmitCommand;
  void* GetActivePcrBanks;
  void* SetActivePcrBanks;
  void* GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(efi_tcg2_protocol, GetEventLog) == 4);
static_assert(sizeof(efi_tcg2_protocol) == 28);

// ---------------------------------------------------------------------------
// PCI I/O

using efi_pci_io_protocol_width = uint32_t;
// For these four values the access size is 1 << width bytes: 2 stands for 4 bytes.
constexpr efi_pci_io_protocol_width EfiPciIoWidthUint8 = 0;
constexpr efi_pci_io_protocol_width EfiPciIoWidthUint16 = 1;
constexpr efi_pci_io_protocol_width EfiPciIoWidthUint32 = 2;
constexpr efi_pci_io_protocol_width EfiPciIoWidthUint64 = 3;

using efi_pci_io_protocol_attribute_operation = uint32_t;
constexpr efi_pci_io_protocol_attribute_operation EfiPciIoAttributeOperationGet = 0;
// Set replaces the whole attribute state, whereas Enable and Disable touch only the bits passed
// in.
constexpr efi_pci_io_protocol_attribute_operation EfiPciIoAttributeOperationSet = 1;
constexpr efi_pci_io_protocol_attribute_operation EfiPciIoAttributeOperationEnable = 2;
constexpr efi_pci_io_protocol_attribute_operation EfiPciIoAttributeOperationDisable = 3;
constexpr efi_pci_io_protocol_attribute_operation EfiPciIoAttributeOperationSupported = 4;

// Declared ahead because the configuration-access record names this type in its signatures and is
// itself a member of it.
struct efi_pci_io_protocol;

struct efi_pci_io_protocol_config_access {
  // Count is in elements of Width, not bytes: EfiPciIoWidthUint16 with a count of 2 fills 4 bytes
  // of Buffer.
  efi_status (*Read)(efi_pci_io_protocol* This,
                     efi_pci_io_protocol_width Width, uint32_t Offset,
                     efi_uintn Count, void* Buffer);
  efi_status (*Write)(efi_pci_io_protocol* This,
                      efi_pci_io_protocol_width Width, uint32_t Offset,
                      efi_uintn Count, void* Buffer);
};

// Keeps the two words of each access pair. Two poll slots and two such pairs, 8 + 16 bytes, put
// Pci at offset 24.
struct efi_pci_io_protocol_access {
  void* Read;
  void* Write;
};

struct efi_pci_io_protocol {
  void* PollMem;
  void* PollIo;
  efi_pci_io_protocol_access Mem;
  efi_pci_io_protocol_access Io;
  efi_pci_io_protocol_config_access Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  efi_status (*GetLocation)(efi_pci_io_protocol* This,
                            efi_uintn* SegmentNumber, efi_uintn* BusNumber,
                            efi_uintn* DeviceNumber,
                            efi_uintn* FunctionNumber);
  // Result receives a value for the Get and Supported operations; for the others it may be null.
  efi_status (*Attributes)(efi_pci_io_protocol* This,
                           efi_pci_io_protocol_attribute_operation Operation,
                           uint64_t Attributes, uint64_t* Result);
  void* GetBarAttributes;
  void* SetBarAttributes;
  uint64_t RomSize;
  void* RomImage;
};
static_assert(offsetof(efi_pci_io_protocol, Pci) == 24);
static_assert(offsetof(efi_pci_io_protocol, GetLocation) == 56);
static_assert(offsetof(efi_pci_io_protocol, Attributes) == 60);
static_assert(offsetof(efi_pci_io_protocol, RomSize) == 72);
// RomImage ends at 84; the alignment of RomSize rounds the record up to 88.
static_assert(sizeof(efi_pci_io_protocol) == 88);

// ---------------------------------------------------------------------------
// GUIDs of the UEFI standard
//
// The type itself is byte-aligned so that it can describe GUIDs inside
// packed firmware data (device paths), but a GUID this side hands to the
// firmware must sit on the 64-bit boundary the standard promises: firmware
// may compare GUIDs with word or doubleword loads, which fault on ARM when
// unaligned. Hence alignas(8) on every constant.
//
// Not inline: an inline variable is a weak symbol that the image's
// position-independent code would reach through a GOT, which the image
// link refuses. A namespace-scope constexpr has internal linkage, so each
// file that takes an address gets its own PC-relative copy.

alignas(8) constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = make_efi_guid(
    0x5B1B31A1, 0x9562, 0x11D2, 0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
alignas(8) constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = make_efi_guid(
    0x09576E91, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
alignas(8) constexpr efi_guid EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = make_efi_guid(
    0x387477C1, 0x69C7, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
// Differs from the input protocol's GUID in the last digit of the first part. That part is stored
// low byte first, so the two arrays differ in byte 0 alone.
alignas(8) constexpr efi_guid EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = make_efi_guid(
    0x387477C2, 0x69C7, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
alignas(8) constexpr efi_guid EFI_CONSOLE_OUT_DEVICE_GUID = make_efi_guid(
    0xD3B36F2C, 0xD551, 0x11D4, 0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D);
alignas(8) constexpr efi_guid EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = make_efi_guid(
    0x9042A9DE, 0x23DC, 0x4A38, 0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A);
alignas(8) constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = make_efi_guid(
    0x964E5B22, 0x6459, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
// Not a protocol: it is the InformationType that makes GetInfo return an efi_file_info.
alignas(8) constexpr efi_guid EFI_FILE_INFO_ID = make_efi_guid(
    0x09576E92, 0x6D3F, 0x11D2, 0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B);
alignas(8) constexpr efi_guid EFI_LOAD_FILE2_PROTOCOL_GUID = make_efi_guid(
    0x4006C0C1, 0xFCB3, 0x403E, 0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D);
alignas(8) constexpr efi_guid EFI_RNG_PROTOCOL_GUID = make_efi_guid(
    0x3152BCA5, 0xEADE, 0x433D, 0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44);
// Passed as RNGAlgorithm to GetRNG to ask for raw entropy in place of the default generator's
// output.
alignas(8) constexpr efi_guid EFI_RNG_ALGORITHM_RAW = make_efi_guid(
    0xE43176D7, 0xB6E8, 0x4827, 0xB7, 0x84, 0x7F, 0xFD, 0xC4, 0xB6, 0x85, 0x61);
alignas(8) constexpr efi_guid EFI_TCG2_PROTOCOL_GUID = make_efi_guid(
    0x607F766C, 0x7455, 0x42BE, 0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F);
// Names a configuration table, not a protocol. It collects the events logged after GetEventLog was
// first called, which the log fetched by that call lacks.
alignas(8) constexpr efi_guid EFI_TCG2_FINAL_EVENTS_TABLE_GUID = make_efi_guid(
    0x1E2ED096, 0x30E2, 0x4254, 0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25);
alignas(8) constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = make_efi_guid(
    0x4CF5B200, 0x68B8, 0x4CA5, 0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A);
// The VendorGuid for GetVariable when reading the variables the standard itself defines.
alignas(8) constexpr efi_guid EFI_GLOBAL_VARIABLE = make_efi_guid(
    0x8BE4DF61, 0x93CA, 0x11D2, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C);
// Looked up by comparing it with the VendorGuid of each configuration-table entry; VendorTable
// then points to the device tree.
alignas(8) constexpr efi_guid EFI_DTB_TABLE_GUID = make_efi_guid(
    0xB1B621D5, 0xF19C, 0x41A5, 0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0);
alignas(8) constexpr efi_guid EFI_PROPERTIES_TABLE_GUID = make_efi_guid(
    0x880AACA3, 0x4ADC, 0x4A04, 0x90, 0x79, 0xB7, 0x47, 0x34, 0x08, 0x25, 0xE5);
// Pairs with efi_rt_properties_table, the GUID above with efi_properties_table. The GUID alone
// tells which layout applies, so the two must not be swapped.
alignas(8) constexpr efi_guid EFI_RT_PROPERTIES_TABLE_GUID = make_efi_guid(
    0xEB66918A, 0x7EEF, 0x402A, 0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9);

// GUIDs of other parties and of this system's own tables and paths (the
// processor-state and screen-information GUIDs are initialised data, in
// stub_globals).
alignas(8) constexpr efi_guid MOK_VARIABLE_GUID = make_efi_guid(
    0x605DAB50, 0xE046, 0x4300, 0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23);
alignas(8) constexpr efi_guid MEMRESERVE_TABLE_GUID = make_efi_guid(
    0x888EB0C6, 0x8EDE, 0x4FF5, 0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2);
alignas(8) constexpr efi_guid RANDOM_SEED_TABLE_GUID = make_efi_guid(
    0x1CE1E5BC, 0x7CEB, 0x42F2, 0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B);
alignas(8) constexpr efi_guid TPM_EVENT_LOG_TABLE_GUID = make_efi_guid(
    0xB7799CB0, 0xECA2, 0x4943, 0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA);
alignas(8) constexpr efi_guid KIRVO_EFI_INITRD_MEDIA_GUID = make_efi_guid(
    0x5568E427, 0x68FC, 0x4F3D, 0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68);

#endif
