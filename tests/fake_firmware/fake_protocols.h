// Ready-made fakes of the protocols the EFI stub uses, on top of the
// current fake_firmware. Each one installs itself on a handle when it is
// constructed (create it after the fake_firmware, in the same scope), counts
// its members under "<Owner>.<Member>" in the firmware's call log and
// honours its faults:
//
//   fake_firmware fw;
//   fake_graphics_output gop(fw, {{1024, 768, PixelBlueGreenRedReserved8BitPerColor},
//                                 {800, 600, PixelBitMask, {0xF800, 0x07E0, 0x1F, 0}}},
//                            /*current=*/0, /*frame_buffer=*/0x90000000);
//   fw.fail("Gop.SetMode", 1, EFI_DEVICE_ERROR);
//
// Names: "Gop.QueryMode", "Gop.SetMode", "Fs.OpenVolume", "File.Open",
// "File.Close", "File.Read", "File.GetInfo", "LoadFile2.LoadFile",
// "Rng.GetRNG", "Tcg2.GetEventLog", "PciIo.GetLocation", "PciIo.Pci.Read",
// "PciIo.Pci.Write", "PciIo.Attributes".
//
// Each fake keeps its protocol record as its first member, so the
// protocol's This pointer leads back to the fake.
#ifndef KIRVO_TESTS_FAKE_PROTOCOLS_H
#define KIRVO_TESTS_FAKE_PROTOCOLS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

// ----- Graphics Output

struct fake_graphics_mode {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  efi_pixel_bitmask masks;
  uint32_t pixels_per_scan_line;  // 0: the width
};

struct fake_graphics_output {
  efi_graphics_output_protocol protocol;
  efi_graphics_output_protocol_mode mode;
  efi_graphics_output_mode_information info;  // the current mode's
  std::vector<fake_graphics_mode> modes;
  std::vector<uint32_t> set_mode_calls;
  // Mode -> the SizeOfInfo QueryMode reports for it, with a block of only
  // that many bytes (by default the whole record).
  std::map<uint32_t, uint32_t> info_sizes;
  efi_handle handle;

  // Installs the protocol on a new handle; with console_out, the handle
  // also carries EFI_CONSOLE_OUT_DEVICE_GUID.
  fake_graphics_output(fake_firmware& fw, std::vector<fake_graphics_mode> modes,
                       uint32_t current, uint64_t frame_buffer,
                       bool console_out = false);
  void make_current(uint32_t mode_number);
};

// ----- Simple File System and File

struct fake_file_system;

struct fake_file {
  efi_file_protocol protocol;
  fake_file_system* fs;
  bool volume;
  std::u16string name;
  uint64_t position;
};

struct fake_file_system {
  efi_simple_file_system_protocol protocol;
  std::map<std::u16string, std::vector<uint8_t>> files;
  uint32_t read_chunk = 0;            // most bytes one Read delivers; 0: all
  uint32_t read_over_report = 0;      // a Read that delivers reports this many more
  // What GetInfo reports instead of the truth: a FileSize (a Read past the
  // data then succeeds with no bytes, as at a file's end), and a FileName
  // (by default the last component of the opened path, as FAT answers).
  std::map<std::u16string, uint64_t> info_sizes;
  std::map<std::u16string, uint64_t> info_attributes;  // Attribute, else 0
  std::map<std::u16string, std::u16string> info_names;
  std::vector<std::u16string> opened;  // names given to Open, in order
  int open_handles = 0;                // volume and files not closed yet

  // Installs the protocol on `device` (the loaded image's DeviceHandle
  // unless told otherwise).
  explicit fake_file_system(fake_firmware& fw, efi_handle device = nullptr);
  ~fake_file_system();
};

// ----- Load File 2

struct fake_load_file2_call {
  const void* file_path;
  efi_boolean boot_policy;
  uint32_t size_in;
  bool with_buffer;
};

struct fake_load_file2 {
  efi_load_file2_protocol protocol;
  std::vector<uint8_t> data;
  std::vector<uint8_t> device_path;
  std::vector<fake_load_file2_call> calls;
  efi_handle handle;

  // On a new handle whose device path is `path` (by default the vendor
  // media path of KIRVO_EFI_INITRD_MEDIA_GUID).
  fake_load_file2(fake_firmware& fw, std::vector<uint8_t> data,
                  std::vector<uint8_t> path = {});
};

// ----- RNG

struct fake_rng_call {
  bool raw;       // asked for EFI_RNG_ALGORITHM_RAW (else null: default)
  uint32_t length;
};

struct fake_rng {
  efi_rng_protocol protocol;
  bool raw_supported = true;
  uint8_t next_byte = 1;  // bytes handed out count up from here
  std::vector<fake_rng_call> calls;
  efi_handle handle;

  explicit fake_rng(fake_firmware& fw);
};

// ----- TCG2

struct fake_tcg2 {
  efi_tcg2_protocol protocol;
  // Log format -> first and last entry addresses; absent formats answer
  // EFI_INVALID_PARAMETER.
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> logs;
  std::vector<uint32_t> formats_asked;
  efi_handle handle;

  explicit fake_tcg2(fake_firmware& fw);
};

// ----- PCI I/O

struct fake_pci_write {
  uint32_t width;
  uint32_t offset;
  uint32_t value;
};

struct fake_pci_device {
  efi_pci_io_protocol protocol;
  uint32_t segment, bus, device, function;
  uint8_t config[256];
  std::vector<fake_pci_write> writes;
  efi_handle handle;

  // A device of class word `class_word` (base class << 8 | sub-class) with
  // the given Command register, on a new handle.
  fake_pci_device(fake_firmware& fw, uint32_t bus, uint16_t class_word,
                  uint16_t command, uint32_t device = 0);
  uint16_t command() const { return uint16_t(config[4] | config[5] << 8); }
};

#endif
