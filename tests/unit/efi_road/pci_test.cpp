// PCI bus-master shutdown against fake PCI I/O devices with configuration
// space.
#include "efi_stub/pci.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_protocols.h"

namespace {

const char LOCATE_FAILED[] = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const char ALLOC_FAILED[] =
    "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";
const char WRITE_FAILED[] = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";

// Looks the device's handle up in the firmware's list of disconnected handles.
bool disconnected(const fake_firmware& fw, const fake_pci_device& d) {
  const auto& v = fw.disconnected();
  return std::find(v.begin(), v.end(), d.handle) != v.end();
}

TEST(PciShutdown, NoPciHandlesDoesNothing) {
  fake_firmware fw;
  disable_bridge_bus_mastering();
  // The first LocateHandle call only asks for the buffer size. With no handles there is nothing to
  // allocate, and no second call follows.
  EXPECT_EQ(fw.calls("LocateHandle"), 1u);
  EXPECT_EQ(fw.calls("AllocatePool"), 0u);
  EXPECT_EQ(fw.output_ascii(), "");
}

// One machine with every rule of both passes in it.
struct device_case {
  const char* what;
  uint32_t bus;
  // Base class in the high byte, subclass in the low one: 0x0604 is a PCI-to-PCI bridge, 0x0300 a
  // VGA display.
  uint16_t class_word;
  // Bit 2, value 0x0004, is the bus master enable.
  uint16_t command;
  bool disconnected;
  uint16_t command_after;
  bool written;
};

// Pass 1 disconnects whatever is neither on bus 0 nor a VGA display. Pass 2 clears the bus master
// bit of class 0x0604 on any bus: 0xFFFF becomes 0xFFFB and the other bits stay. A bridge with the
// bit already clear is not written at all, and other kinds of bridge keep theirs.
const device_case DEVICES[] = {
    {"network on bus 0", 0, 0x0200, 0x0007, false, 0x0007, false},
    {"VGA display on bus 0", 0, 0x0300, 0x0007, false, 0x0007, false},
    {"VGA display on bus 2", 2, 0x0300, 0x0007, false, 0x0007, false},
    {"network on bus 2", 2, 0x0200, 0x0007, true, 0x0007, false},
    {"other display on bus 2", 2, 0x0380, 0x0006, true, 0x0006, false},
    {"bridge on bus 0, master on", 0, 0x0604, 0x0007, false, 0x0003, true},
    {"bridge on bus 1, master on", 1, 0x0604, 0xFFFF, true, 0xFFFB, true},
    {"bridge on bus 1, master off", 1, 0x0604, 0x0003, true, 0x0003, false},
    {"host bridge on bus 0", 0, 0x0600, 0x0007, false, 0x0007, false},
    {"ISA bridge on bus 3", 3, 0x0601, 0x0007, true, 0x0007, false},
};

TEST(PciShutdown, PassRulesByBusAndClass) {
  fake_firmware fw;
  // Held by pointer so that each device keeps its address while the vector grows.
  std::vector<std::unique_ptr<fake_pci_device>> devices;
  for (const device_case& c : DEVICES)
    devices.push_back(std::make_unique<fake_pci_device>(fw, c.bus, c.class_word, c.command));
  fw.new_handle();  // a handle without PCI I/O is never looked at

  disable_bridge_bus_mastering();

  for (size_t i = 0; i < std::size(DEVICES); ++i) {
    const device_case& c = DEVICES[i];
    SCOPED_TRACE(c.what);
    EXPECT_EQ(disconnected(fw, *devices[i]), c.disconnected);
    EXPECT_EQ(devices[i]->command(), c.command_after);
    ASSERT_EQ(devices[i]->writes.size(), c.written ? 1u : 0u);
    if (c.written) {
      // The width matters: the Status register follows Command in the same 32-bit word, and some
      // of its bits are cleared by writing ones to them.
      EXPECT_EQ(devices[i]->writes[0].width, EfiPciIoWidthUint16);
      EXPECT_EQ(devices[i]->writes[0].offset, PCI_COMMAND_OFFSET);
    }
  }
  EXPECT_EQ(fw.output_ascii(), "");
  EXPECT_TRUE(fw.pool_blocks().empty());

  // Every disconnection comes before the first Command register write.
  const auto& log = fw.call_log();
  auto first_write = std::find(log.begin(), log.end(), "PciIo.Pci.Write");
  auto last_disconnect = std::find(log.rbegin(), log.rend(), "DisconnectController");
  ASSERT_NE(first_write, log.end());
  ASSERT_NE(last_disconnect, log.rend());
  // base() of a reverse iterator points one past the element found. With the last disconnection at
  // index 20 the left side is 21, so the first write must be at 22 or later.
  EXPECT_LT(last_disconnect.base() - log.begin(), first_write - log.begin());
}

// The failure table: what is said, whether the walk happened, what is left.
struct failure_case {
  const char* service;
  // Counts the calls of that one service from 1; LocateHandle 2 is the call that fetches the
  // handles after the size is known.
  unsigned nth;
  efi_status status;
  const char* message;
  bool walked;
};

// A size query that reports success or not found means no devices and stays silent; another error
// is reported. Only the write failure comes after the walk has begun.
const failure_case FAILURES[] = {
    {"LocateHandle", 1, EFI_SUCCESS, "", false},
    {"LocateHandle", 1, EFI_NOT_FOUND, "", false},
    {"LocateHandle", 1, EFI_DEVICE_ERROR, LOCATE_FAILED, false},
    {"AllocatePool", 1, EFI_OUT_OF_RESOURCES, ALLOC_FAILED, false},
    {"LocateHandle", 2, EFI_DEVICE_ERROR, LOCATE_FAILED, false},
    {"PciIo.Pci.Write", 1, EFI_DEVICE_ERROR, WRITE_FAILED, true},
};

TEST(PciShutdown, FailureTable) {
  for (const failure_case& c : FAILURES) {
    SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth) + " fails");
    fake_firmware fw;
    fake_pci_device nic(fw, 2, 0x0200, 0x0007);
    // Made before bridge2, so the first Command write, the one that fails in the last row, is for
    // this bridge.
    fake_pci_device bridge1(fw, 0, 0x0604, 0x0007);
    fake_pci_device bridge2(fw, 1, 0x0604, 0x0007);
    fw.fail(c.service, c.nth, c.status);

    disable_bridge_bus_mastering();

    EXPECT_EQ(fw.output_ascii(), c.message);
    EXPECT_TRUE(fw.pool_blocks().empty());
    // A failed AllocatePool is still counted as a call but leaves nothing to free, so the
    // comparison takes off 1 in that row: 1 - 1 = 0 frees.
    EXPECT_EQ(fw.calls("FreePool"), fw.calls("AllocatePool") -
                                        (c.service == std::string("AllocatePool")));
    EXPECT_EQ(disconnected(fw, nic), c.walked);
    // A failed write leaves that bridge alone and the walk goes on.
    EXPECT_EQ(bridge2.command(), c.walked ? 0x0003 : 0x0007);
    // Unchanged in every row: either the walk never started or this bridge's write was refused.
    EXPECT_EQ(bridge1.command(), 0x0007);
    EXPECT_TRUE(fw.unfired_plans().empty());
  }
}

// A device that cannot be asked about is skipped in that pass only, and
// silently.
struct skip_case {
  const char* service;
  unsigned nth;  // the nic is the first handle: call 1 is in pass 1
  bool nic_disconnected;
  uint16_t bridge_command;
};

// Configuration reads are counted over both passes: 1 and 2 are the class words in pass 1, 3 and 4
// those in pass 2, and 5 is the bridge's Command register. A nic skipped in pass 1 stays
// connected, yet the bridge is still switched off in pass 2.
const skip_case SKIPS[] = {
    {"HandleProtocol", 1, false, 0x0003},
    {"PciIo.GetLocation", 1, false, 0x0003},
    {"PciIo.Pci.Read", 1, false, 0x0003},
    // Pass 2: handle 1 (nic) then handle 2 (bridge); calls 3 and 4.
    {"HandleProtocol", 4, true, 0x0007},
    {"PciIo.Pci.Read", 4, true, 0x0007},  // the bridge's class word
    {"PciIo.Pci.Read", 5, true, 0x0007},  // its Command register
};

TEST(PciShutdown, PerDeviceFailuresSkipTheDevice) {
  for (const skip_case& c : SKIPS) {
    SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth) + " fails");
    fake_firmware fw;
    fake_pci_device nic(fw, 2, 0x0200, 0x0007);
    fake_pci_device bridge(fw, 1, 0x0604, 0x0007);
    fw.fail(c.service, c.nth, EFI_DEVICE_ERROR);

    disable_bridge_bus_mastering();

    EXPECT_EQ(disconnected(fw, nic), c.nic_disconnected);
    EXPECT_EQ(bridge.command(), c.bridge_command);
    EXPECT_EQ(fw.output_ascii(), "");
    EXPECT_TRUE(fw.pool_blocks().empty());
    EXPECT_TRUE(fw.unfired_plans().empty());
  }
}

TEST(PciShutdown, NullInterfaceIsSkipped) {
  fake_firmware fw;
  efi_handle h = fw.new_handle();
  // The protocol is present but its interface pointer is null, so both passes must test the
  // pointer before they call through it.
  fw.add_protocol(h, EFI_PCI_IO_PROTOCOL_GUID, nullptr);
  fake_pci_device bridge(fw, 0, 0x0604, 0x0005);
  disable_bridge_bus_mastering();
  // Only bit 2 goes, 0x0005 to 0x0001, which also shows that the walk went on past the null
  // interface. The bridge is on bus 0, so nothing is disconnected.
  EXPECT_EQ(bridge.command(), 0x0001);
  EXPECT_TRUE(fw.disconnected().empty());
}

}  // namespace
