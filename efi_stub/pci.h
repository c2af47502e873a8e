// Shutting off PCI bus mastering before the exit from boot services, so
// that no device keeps writing into memory the kernel is about to take.
#ifndef KIRVO_EFI_STUB_PCI_H
#define KIRVO_EFI_STUB_PCI_H

#include <cstdint>

// Configuration header offsets and values read through PCI I/O.
constexpr uint32_t PCI_COMMAND_OFFSET = 0x04;
constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
constexpr uint32_t PCI_CLASS_WORD_OFFSET = 0x0A;  // sub-class, base class
constexpr uint16_t PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr uint16_t PCI_CLASS_BRIDGE_PCI = 0x0604;

extern "C" {
// Disconnects the drivers of every PCI device off bus 0 other than a VGA
// display controller, then clears the bus-master bit of every PCI-to-PCI
// bridge. Failures are reported on the console at most; none stops the
// boot, so there is no result.
void disable_bridge_bus_mastering();
}

#endif
