// PCI bus-master shutdown. Two passes over the PCI I/O handles: all
// driver disconnections first, so that no driver still bound to a device
// behind a bridge sees its bridge stop forwarding, then the bridges'
// Command registers.
#include "efi_stub/pci.h"

#include "efi_stub/console.h"
#include "efi_stub/stub_globals.h"

namespace {

// Works from one snapshot of the PCI I/O handles, fetched by a sizing call and a filling call, and
// hands the same array to both passes. Each pass looks the protocol up again per handle and skips
// a handle whose lookup or configuration read fails, so one bad device does not end the pass. The
// array is freed after the second pass.
efi_pci_io_protocol* pci_io_of(efi_boot_services* bs, efi_handle handle) {
  void* interface = nullptr;
  if (bs->HandleProtocol(handle, &EFI_PCI_IO_PROTOCOL_GUID, &interface) !=
      EFI_SUCCESS)
    return nullptr;
  return static_cast<efi_pci_io_protocol*>(interface);
}

// *value may be used only when this returns true.
bool read_config16(efi_pci_io_protocol* pci, uint32_t offset,
                   uint16_t* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) ==
         EFI_SUCCESS;
}

void disconnect_devices_off_bus_0(efi_boot_services* bs,
                                  const efi_handle* handles,
                                  efi_uintn count) {
  for (efi_uintn i = 0; i < count; ++i) {
    efi_pci_io_protocol* pci = pci_io_of(bs, handles[i]);
    if (pci == nullptr) continue;
    efi_uintn segment, bus, device, function;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) !=
        EFI_SUCCESS)
      continue;
    // The segment is not looked at, so bus 0 of each segment keeps its drivers.
    if (bus == 0) continue;
    uint16_t class_word;
    // Configuration space is little-endian: the sub-class at 0x0A is the low byte and the base
    // class at 0x0B the high one, so a VGA controller reads 0x0300.
    if (!read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word)) continue;
    // The display stays: the kernel may keep using the firmware's frame
    // buffer.
    if (class_word == PCI_CLASS_DISPLAY_VGA) continue;
    // A null driver and a null child ask for all drivers to be disconnected from the handle.
    bs->DisconnectController(handles[i], nullptr, nullptr);
  }
}

void clear_bridge_bus_masters(efi_boot_services* bs, const efi_handle* handles,
                              efi_uintn count) {
  for (efi_uintn i = 0; i < count; ++i) {
    efi_pci_io_protocol* pci = pci_io_of(bs, handles[i]);
    if (pci == nullptr) continue;
    uint16_t class_word;
    if (!read_config16(pci, PCI_CLASS_WORD_OFFSET, &class_word)) continue;
    // The programming interface byte is not part of this word, so subtractive-decode bridges match
    // too.
    if (class_word != PCI_CLASS_BRIDGE_PCI) continue;
    uint16_t command;
    if (!read_config16(pci, PCI_COMMAND_OFFSET, &command)) continue;
    if ((command & PCI_COMMAND_BUS_MASTER) == 0) continue;
    // Only bit 2 goes: 0x0007 becomes 0x0003, leaving I/O and memory decoding on.
    command = uint16_t(command & ~PCI_COMMAND_BUS_MASTER);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1,
                       &command) != EFI_SUCCESS)
      stub_log(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

extern "C" void disable_bridge_bus_mastering() {
  efi_boot_services* bs = efi_boot();
  efi_uintn size = 0;
  // With no room offered, EFI_BUFFER_TOO_SMALL is the useful answer and brings the size needed.
  efi_status status = bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID,
                                       nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  void* buffer = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, &buffer) != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  auto* pci_handle = static_cast<efi_handle*>(buffer);
  if (bs->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &size,
                       pci_handle) != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    bs->FreePool(pci_handle);
    return;
  }

  // size now holds the bytes the second call filled in, not the first estimate: 24 bytes of 4-byte
  // handles make 6.
  efi_uintn count = size / sizeof(efi_handle);
  disconnect_devices_off_bus_0(bs, pci_handle, count);
  clear_bridge_bus_masters(bs, pci_handle, count);
  bs->FreePool(pci_handle);
}
