// The runtime map's layout and the exit from boot services with its
// retry, against the fake firmware.
#include "efi_stub/boot_exit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_protocols.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

constexpr uint64_t MIB = 0x100000;
constexpr uint64_t RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
constexpr uint64_t FIRMWARE_VIRTUAL = 0xDEAD0000;
constexpr uint8_t CANARY = 0xC5;

struct region {
  uint64_t physical;
  uint64_t pages;
  uint64_t attribute;
};

// A firmware-style map with the given stride (the tail of each record
// filled with a pattern), and a runtime map of `capacity` bytes followed
// by canary bytes.
struct map_fixture {
  uint32_t stride;
  std::vector<uint8_t> map;
  std::vector<uint8_t> runtime;
  uint32_t capacity;
  uint32_t count = 0xFFFFFFFF;

  map_fixture(const std::vector<region>& regions, uint32_t desc_size,
              uint32_t runtime_slots)
      : stride(desc_size),
        map(regions.size() * desc_size, 0xA7),
        runtime(runtime_slots * desc_size + 64, CANARY),
        capacity(runtime_slots * desc_size) {
    for (size_t i = 0; i < regions.size(); ++i) {
      efi_memory_descriptor d{};
      d.Type = regions[i].attribute & EFI_MEMORY_RUNTIME ? EfiRuntimeServicesData
                                                         : EfiConventionalMemory;
      d.PhysicalStart = regions[i].physical;
      d.VirtualStart = FIRMWARE_VIRTUAL;
      d.NumberOfPages = regions[i].pages;
      d.Attribute = regions[i].attribute;
      std::memcpy(&map[i * stride], &d, sizeof d);
    }
  }
  efi_status build() {
    return build_runtime_map(reinterpret_cast<efi_memory_descriptor*>(map.data()),
                             map.size(), stride,
                             reinterpret_cast<efi_memory_descriptor*>(runtime.data()),
                             capacity, &count);
  }
  efi_memory_descriptor at(const std::vector<uint8_t>& bytes, size_t i) const {
    efi_memory_descriptor d;
    std::memcpy(&d, &bytes[i * stride], sizeof d);
    return d;
  }
  uint64_t virtual_start(size_t i) const { return at(map, i).VirtualStart; }
  bool canary_intact() const {
    for (size_t i = capacity; i < runtime.size(); ++i)
      if (runtime[i] != CANARY) return false;
    return true;
  }
};

// ----- build_runtime_map

struct layout_case {
  const char* name;
  uint64_t base;
  std::vector<region> regions;
  std::vector<uint64_t> virtual_starts;  // per region, after the pass
};

using RuntimeLayoutRows = stub_test_with_param<layout_case>;
using RuntimeLayout = stub_test;

TEST_P(RuntimeLayoutRows, PlacesRegionsUpwardInMapOrder) {
  const layout_case& c = GetParam();
  for (uint32_t stride : {40u, 44u, 48u}) {
    SCOPED_TRACE("descriptor size " + std::to_string(stride));
    runtime_virtual_base = c.base;
    map_fixture m(c.regions, stride, c.regions.size());
    ASSERT_EQ(m.build(), EFI_SUCCESS);

    unsigned copies = 0;
    for (size_t i = 0; i < c.regions.size(); ++i) {
      SCOPED_TRACE("region " + std::to_string(i));
      EXPECT_EQ(m.virtual_start(i), c.virtual_starts[i]);
      if (!(c.regions[i].attribute & EFI_MEMORY_RUNTIME)) continue;
      // The copy is the whole record, the firmware's tail bytes included.
      EXPECT_EQ(0, std::memcmp(&m.runtime[copies * stride], &m.map[i * stride], stride));
      ++copies;
    }
    EXPECT_EQ(m.count, copies);
    EXPECT_TRUE(m.canary_intact());
  }
}

constexpr uint64_t B = 0x20000000;

INSTANTIATE_TEST_SUITE_P(
    Rows, RuntimeLayoutRows,
    testing::Values(
        // A 2 MiB region on a 2 MiB boundary, then 3 pages 4 KiB past a
        // 64 KiB frame, then a 4 MiB region: B, B + 2M + 4K, B + 4M, and the
        // base is left at B + 8M for the next one.
        layout_case{"large_small_large",
                    B,
                    {{0x40000000, 512, RT},
                     {0x41001000, 3, RT},
                     {0x42000000, 1024, RT},
                     {0x43000000, 1, RT}},
                    {B, B + 2 * MIB + 0x1000, B + 4 * MIB, B + 8 * MIB}},
        // A 2 MiB-aligned region under 2 MiB and a 2 MiB region off the
        // 2 MiB grid both take the 64 KiB rule.
        layout_case{"64k_rule",
                    B,
                    {{0x40000000, 1, RT},
                     {0x40200000, 256, RT},
                     {0x40410000, 512, RT}},
                    {B, B + 0x10000, B + 0x110000}},
        // The span counts the offset inside the 64 KiB frame: 2 pages at
        // 60 KiB into a frame run 4 KiB into the next one, so the region
        // after them starts a frame further on.
        layout_case{"offset_runs_into_next_frame",
                    B,
                    {{0x4100F000, 2, RT}, {0x41100000, 1, RT}},
                    {B + 0xF000, B + 0x20000}},
        // The base is rounded only at a region's start.
        layout_case{"unaligned_base",
                    0x30001000,
                    {{0x40000000, 512, RT}, {0x40400000, 2, RT}},
                    {0x30200000, 0x30400000}},
        // Descriptors without the runtime bit keep the firmware's value and
        // are not copied; their size takes no room in the layout.
        layout_case{"non_runtime_untouched",
                    B,
                    {{0x40000000, 512, EFI_MEMORY_WB},
                     {0x40600000, 4, RT},
                     {0x40800000, 16, EFI_MEMORY_WB}},
                    {FIRMWARE_VIRTUAL, B, FIRMWARE_VIRTUAL}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeLayout, FlatMappingKeepsPhysicalAddressesAndStillCopies) {
  flat_runtime_mapping = 1;
  map_fixture m({{0x40000000, 512, RT}, {0x41001000, 3, RT}, {0x42000000, 4, EFI_MEMORY_WB}},
                40, 2);
  ASSERT_EQ(m.build(), EFI_SUCCESS);
  EXPECT_EQ(m.virtual_start(0), 0x40000000u);
  EXPECT_EQ(m.virtual_start(1), 0x41001000u);
  EXPECT_EQ(m.virtual_start(2), FIRMWARE_VIRTUAL);
  EXPECT_EQ(m.count, 2u);
  EXPECT_EQ(m.at(m.runtime, 1).VirtualStart, 0x41001000u);
}

TEST_F(RuntimeLayout, NovamapKeepsPhysicalAddressesAndCopiesNothing) {
  opt_novamap = 1;
  map_fixture m({{0x40000000, 512, RT}, {0x41001000, 3, RT}, {0x42000000, 4, EFI_MEMORY_WB}},
                40, 2);
  ASSERT_EQ(m.build(), EFI_SUCCESS);
  EXPECT_EQ(m.virtual_start(0), 0x40000000u);
  EXPECT_EQ(m.virtual_start(1), 0x41001000u);
  EXPECT_EQ(m.virtual_start(2), FIRMWARE_VIRTUAL);
  EXPECT_EQ(m.count, 0u);
  for (uint8_t b : m.runtime) ASSERT_EQ(b, CANARY);
}

TEST_F(RuntimeLayout, APassStartsAfreshAndGivesTheSameAddresses) {
  map_fixture m({{0x40000000, 512, RT}, {0x41001000, 3, RT}}, 40, 2);
  ASSERT_EQ(m.build(), EFI_SUCCESS);
  std::vector<uint8_t> first = m.runtime;
  ASSERT_EQ(m.build(), EFI_SUCCESS);
  EXPECT_EQ(m.count, 2u);
  EXPECT_EQ(m.runtime, first);
}

// The runtime map's bound: as many copies as fit are fine, one more fails
// the pass and nothing lands past the buffer.
TEST_F(RuntimeLayout, CopiesNeverRunPastTheBuffer) {
  const std::vector<region> three = {
      {0x40000000, 1, RT}, {0x40100000, 1, RT}, {0x40200000, 1, RT}};
  for (uint32_t stride : {40u, 44u}) {
    map_fixture fits(three, stride, 3);
    EXPECT_EQ(fits.build(), EFI_SUCCESS);
    EXPECT_EQ(fits.count, 3u);
    EXPECT_TRUE(fits.canary_intact());

    map_fixture short_by_one(three, stride, 2);
    EXPECT_EQ(short_by_one.build(), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(short_by_one.canary_intact());

    // A capacity that is no whole number of records leaves the last
    // partial slot unused.
    map_fixture ragged(three, stride, 3);
    ragged.capacity -= 1;
    EXPECT_EQ(ragged.build(), EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE(ragged.canary_intact());
  }
}

TEST_F(RuntimeLayout, RefusesAStrideBelowTheRecord) {
  map_fixture m({{0x40000000, 1, RT}}, 40, 1);
  m.stride = 0;
  EXPECT_EQ(m.build(), EFI_INVALID_PARAMETER);
  m.stride = 32;
  EXPECT_EQ(m.build(), EFI_INVALID_PARAMETER);
}

TEST_F(RuntimeLayout, ARaggedTailIsNoDescriptor) {
  map_fixture m({{0x40000000, 1, RT}, {0x40100000, 1, RT}}, 40, 2);
  m.map.resize(40 + 39);
  ASSERT_EQ(m.build(), EFI_SUCCESS);
  EXPECT_EQ(m.count, 1u);
}

// ----- exit_boot_services_with_map

// The request's six locations, and a callback that records its passes.
struct exit_locals {
  efi_memory_descriptor* map = nullptr;
  efi_uintn map_size = 0;
  efi_uintn desc_size = 0;
  uint32_t version = 0;
  efi_uintn key = 0;
  efi_uintn buffer_size = 0;
  memory_map_request request() {
    return {&map, &map_size, &desc_size, &version, &key, &buffer_size};
  }
};

struct pass_record {
  efi_memory_descriptor* map;
  uint32_t map_size;
  uint32_t key;
};

struct recorder {
  fake_firmware* fw;
  std::vector<pass_record> passes;
  std::vector<efi_status> answers;  // per pass; success beyond the list
};

efi_status record_pass(const memory_map_request* request, void* context) {
  auto* r = static_cast<recorder*>(context);
  // The key handed in is the firmware's current one: nothing in between
  // changed the map.
  EXPECT_EQ(*request->map_key, r->fw->map_key());
  r->passes.push_back({*request->map_slot, *request->map_size, *request->map_key});
  size_t n = r->passes.size();
  return n <= r->answers.size() ? r->answers[n - 1] : EFI_SUCCESS;
}

void add_some_memory(fake_firmware& fw) {
  fw.add_memory(0x80000000, 0x100);
  fw.add_memory(0x90000000, 16, EfiRuntimeServicesData, RT, false);
}

using ExitBootServices = stub_test;

// A network controller off bus 0 and a bridge that masters the bus: what
// the PCI shutdown would touch.
struct pci_devices {
  fake_pci_device nic;
  fake_pci_device bridge;
  explicit pci_devices(fake_firmware& fw)
      : nic(fw, 2, 0x0200, 0x0007), bridge(fw, 0, 0x0604, 0x0007) {}
  unsigned disconnections(const fake_firmware& fw) const {
    return std::count(fw.disconnected().begin(), fw.disconnected().end(), nic.handle);
  }
};

TEST_F(ExitBootServices, AtOnceCallsTheCallbackOnceAndKeepsTheMap) {
  opt_disable_pci_dma = 0;
  add_some_memory(fw);
  pci_devices pci(fw);
  exit_locals l;
  memory_map_request request = l.request();
  recorder r{&fw, {}, {}};
  EXPECT_EQ(exit_boot_services_with_map(fw.image_handle(), &request, &r, record_pass),
            EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  ASSERT_EQ(r.passes.size(), 1u);
  EXPECT_EQ(r.passes[0].map, l.map);
  EXPECT_EQ(fw.calls("ExitBootServices"), 1u);
  EXPECT_EQ(fw.calls("LocateHandle"), 0u) << "no PCI work unless asked";
  EXPECT_EQ(pci.disconnections(fw), 0u);
  EXPECT_TRUE(pci.bridge.writes.empty());
  keep_pool(l.map);  // the caller's, for the kernel
  EXPECT_TRUE(fw.misuse().empty());
}

// The key goes stale between the read and the exit (an event that
// allocates): the map is read again into the same buffer, offered whole,
// and the exit goes through. PCI is shut down once, before the final read.
TEST_F(ExitBootServices, RetriesOnceIntoTheSameBuffer) {
  opt_disable_pci_dma = 1;
  add_some_memory(fw);
  pci_devices pci(fw);
  fw.before("ExitBootServices", 1, [&] {
    fw.add_memory(0xA0000000, 4, EfiRuntimeServicesCode, RT, false);
  });
  fw.stop_on_failed_exit("*");
  exit_locals l;
  memory_map_request request = l.request();
  recorder r{&fw, {}, {}};
  EXPECT_EQ(exit_boot_services_with_map(fw.image_handle(), &request, &r, record_pass),
            EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  ASSERT_EQ(r.passes.size(), 2u);
  EXPECT_EQ(r.passes[1].map, r.passes[0].map);
  EXPECT_EQ(r.passes[1].map_size, r.passes[0].map_size + 40);
  EXPECT_EQ(fw.map_calls().back().size_in, l.buffer_size);
  EXPECT_EQ(fw.map_calls().back().buffer, l.map);
  EXPECT_EQ(fw.calls("ExitBootServices"), 2u);
  EXPECT_EQ(fw.calls_after_failed_exit(),
            (std::vector<std::string>{"GetMemoryMap", "ExitBootServices"}));

  EXPECT_EQ(pci.disconnections(fw), 1u);
  EXPECT_EQ(pci.bridge.writes.size(), 1u);
  const auto& log = fw.call_log();
  auto shutdown = std::find(log.begin(), log.end(), "DisconnectController");
  auto final_read = std::find(log.begin(), log.end(), "GetMemoryMap");
  EXPECT_LT(shutdown, final_read);
  keep_pool(l.map);
  EXPECT_TRUE(fw.misuse().empty());
}

// Every row of the exit's failure table: the status passed on, and whether
// the map buffer is still allocated.
struct exit_failure_case {
  const char* name;
  bool stale_first;     // the first ExitBootServices calls the key stale
  const char* service;  // fault injected here...
  unsigned nth;         // ...on this call
  efi_status fault;
  std::vector<efi_status> callback_answers;
  efi_status expected;
  unsigned passes;
  bool map_kept;
};

using ExitFailure = stub_test_with_param<exit_failure_case>;

TEST_P(ExitFailure, PassesTheStatusOnAndKeepsTheMapAsTheTableSays) {
  const exit_failure_case& c = GetParam();
  opt_disable_pci_dma = 0;
  add_some_memory(fw);
  if (c.stale_first) fw.fail("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  if (c.service != nullptr) fw.fail(c.service, c.nth, c.fault);
  exit_locals l;
  memory_map_request request = l.request();
  recorder r{&fw, {}, c.callback_answers};
  EXPECT_EQ(exit_boot_services_with_map(fw.image_handle(), &request, &r, record_pass),
            c.expected);
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_EQ(r.passes.size(), c.passes);
  if (c.map_kept) keep_pool(l.map);
  EXPECT_TRUE(fw.misuse().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ExitFailure,
    testing::Values(
        exit_failure_case{"final_map_read", false, "GetMemoryMap", 1, EFI_DEVICE_ERROR,
                          {}, EFI_DEVICE_ERROR, 0, false},
        exit_failure_case{"callback_first_pass", false, nullptr, 0, 0,
                          {EFI_LOAD_ERROR}, EFI_LOAD_ERROR, 1, false},
        exit_failure_case{"exit_other_status", false, "ExitBootServices", 1, EFI_UNSUPPORTED,
                          {}, EFI_UNSUPPORTED, 1, true},
        exit_failure_case{"retry_map_read", true, "GetMemoryMap", 2, EFI_DEVICE_ERROR,
                          {}, EFI_DEVICE_ERROR, 1, true},
        exit_failure_case{"callback_second_pass", true, nullptr, 0, 0,
                          {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL}, EFI_BUFFER_TOO_SMALL, 2, true},
        exit_failure_case{"second_exit", true, "ExitBootServices", 2, EFI_DEVICE_ERROR,
                          {}, EFI_DEVICE_ERROR, 2, true},
        exit_failure_case{"stale_twice", true, "ExitBootServices", 2, EFI_INVALID_PARAMETER,
                          {}, EFI_INVALID_PARAMETER, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
