// The fake firmware itself: every EFI stub test leans on these behaviours.
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_protocols.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Goes through the installed system table on each call, so a test must have its fake_firmware
// alive before using it.
efi_boot_services* bs() { return efi_firmware()->BootServices; }

TEST(FakeFirmware, InstallsItselfAsTheSavedSystemTable) {
  {
    // The inner scope ends the fake's life before the last check, which shows that its destructor
    // clears the global and leaves no dangling table to the next test.
    fake_firmware fw;
    EXPECT_EQ(firmware_system_table, fw.system_table());
    EXPECT_EQ(fw.system_table()->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
    void* li = nullptr;
    ASSERT_EQ(bs()->HandleProtocol(fw.image_handle(),
                                   &EFI_LOADED_IMAGE_PROTOCOL_GUID, &li),
              EFI_SUCCESS);
    EXPECT_EQ(li, &fw.loaded_image());
  }
  EXPECT_EQ(firmware_system_table, nullptr);
}

TEST(FakeFirmwarePages, AllocationKindsCarveConventionalMemory) {
  fake_firmware fw;
  // 256 pages of 4 KiB span 0x80000000 up to 0x80100000. Two pages off the top start at 0x80100000
  // - 0x2000 = 0x800FE000.
  fw.add_memory(0x80000000, 256);  // 1 MiB
  efi_physical_address a = 0;
  ASSERT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a),
            EFI_SUCCESS);
  EXPECT_EQ(a, 0x800FE000u);  // top-down
  // Writes through the returned address itself, so the fake must back the region with real memory
  // at that same address, not just account for it.
  std::memset(reinterpret_cast<void*>(uintptr_t(a)), 0x42, 2 * 4096);

  // The limit is the last byte the block may occupy. The page at 0x8007F000 ends at 0x8007FFFF and
  // just fits; a limit one byte lower would push it down a page.
  efi_physical_address m = 0x8007FFFF;
  ASSERT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &m),
            EFI_SUCCESS);
  EXPECT_EQ(m, 0x8007F000u);

  // Four pages cover 0x80010000 to 0x80013FFF, so the later request for 0x80012000 falls inside
  // them and is turned down although free memory remains elsewhere.
  efi_physical_address at = 0x80010000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &at),
            EFI_SUCCESS);
  at = 0x80012000;  // taken now
  EXPECT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 1, &at),
            EFI_NOT_FOUND);
  // Only the page at 0 could satisfy this limit, and no region holds it.
  efi_physical_address low = 0xFFF;
  EXPECT_EQ(bs()->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &low),
            EFI_NOT_FOUND);
  // Conventional is the type of free memory, so it can't be asked for as the type of an
  // allocation.
  EXPECT_EQ(bs()->AllocatePages(AllocateAnyPages, EfiConventionalMemory, 1, &a),
            EFI_INVALID_PARAMETER);

  // One block for each of the three successes; the refused requests left none. In the map they cut
  // the region at 0x80010000, 0x80014000, 0x8007F000, 0x80080000 and 0x800FE000, which makes six
  // pieces.
  ASSERT_EQ(fw.page_blocks().size(), 3u);
  // conventional | BS data | conventional | loader | conventional | loader
  ASSERT_EQ(fw.memory_map().size(), 6u);
  EXPECT_EQ(fw.memory_map()[1].type, EfiBootServicesData);
  EXPECT_EQ(fw.memory_map()[1].start, 0x80010000u);
}

TEST(FakeFirmwarePages, PartialFreesSplitTheBlockAndMergeTheMap) {
  fake_firmware fw;
  fw.add_memory(0x80000000, 0x3000);
  // The block takes 0x2200 of the 0x3000 pages and ends at 0x82200000, leaving conventional memory
  // only behind it.
  efi_physical_address a = 0x80000000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 0x2200, &a),
            EFI_SUCCESS);
  uint32_t key = fw.map_key();
  // Freeing from the head moves the block's start up to 0x80003000. The key must change, since a
  // map read before this no longer describes memory.
  EXPECT_EQ(bs()->FreePages(0x80000000, 3), EFI_SUCCESS);
  EXPECT_NE(fw.map_key(), key);
  // 509 pages from 0x82003000 reach exactly to the block's end at 0x82200000. What stays held is
  // 0x2200 - 3 - 509 = 0x2000 pages.
  EXPECT_EQ(bs()->FreePages(0x82003000, 509), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePages(0x82003000, 1), EFI_NOT_FOUND);  // not held
  // An address off the 4 KiB grid is refused as a bad argument, before the question of who holds
  // the page gives EFI_NOT_FOUND.
  EXPECT_EQ(bs()->FreePages(0x80003800, 1), EFI_INVALID_PARAMETER);
  ASSERT_EQ(fw.page_blocks().size(), 1u);
  EXPECT_EQ(fw.page_blocks()[0].address, 0x80003000u);
  EXPECT_EQ(fw.page_blocks()[0].pages, 0x2000u);
  // Freed head, held block, tail. The freed tail has merged with the memory behind it that was
  // never allocated, so the last entry runs to the region's end: 0x3000 - 0x2003 = 0xFFD pages.
  ASSERT_EQ(fw.memory_map().size(), 3u);
  EXPECT_EQ(fw.memory_map()[2].start, 0x82003000u);
  EXPECT_EQ(fw.memory_map()[2].pages, 0x3000u - 0x2003u);
}

TEST(FakeFirmwarePages, RegionsAddedSideBySideStayApart) {
  fake_firmware fw;
  // Sixteen pages are 0x10000 bytes, so this region ends where the next begins. Type and attribute
  // match too, leaving only their separate origin to keep them apart.
  fw.add_memory(0x80000000, 16, EfiConventionalMemory, EFI_MEMORY_WB, false);
  fw.add_memory(0x80010000, 16, EfiConventionalMemory, EFI_MEMORY_WB, false);
  efi_physical_address a = 0x80000000;
  ASSERT_EQ(bs()->AllocatePages(AllocateAddress, EfiLoaderData, 16, &a),
            EFI_SUCCESS);
  // Freeing restores the first region whole. A merge that looked only at adjacency and type would
  // now join both into one entry.
  ASSERT_EQ(bs()->FreePages(a, 16), EFI_SUCCESS);
  EXPECT_EQ(fw.memory_map().size(), 2u);
}

TEST(FakeFirmwareMap, ReportsSizeWhenTooSmallAndPadsWideDescriptors) {
  fake_firmware fw;
  fw.set_descriptor_size(48);
  fw.add_memory(0x80000000, 16, EfiConventionalMemory, EFI_MEMORY_WB, false);
  fw.add_memory(0x90000000, 16, EfiRuntimeServicesData,
                EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, false);
  // A size of 0 with a null buffer is the usual probe: the call fails but fills in the bytes
  // needed, two records of 48, and the stride. The second call below passes that size straight
  // back.
  efi_uintn size = 0, key = 0, desc = 0;
  uint32_t version = 0;
  EXPECT_EQ(bs()->GetMemoryMap(&size, nullptr, &key, &desc, &version),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 96u);
  EXPECT_EQ(desc, 48u);
  uint8_t buffer[96];
  ASSERT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<efi_memory_descriptor*>(buffer),
                               &key, &desc, &version),
            EFI_SUCCESS);
  EXPECT_EQ(key, fw.map_key());
  efi_memory_descriptor d;
  // The second record starts at the reported stride of 48, not at sizeof d, which is 40. Indexing
  // the buffer as an array of descriptors would land in the first record's tail.
  std::memcpy(&d, buffer + 48, sizeof d);
  EXPECT_EQ(d.PhysicalStart, 0x90000000u);
  EXPECT_EQ(d.Attribute, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME);
  EXPECT_NE(buffer[40], 0);  // the tail is no copy of zeroes
}

TEST(FakeFirmwarePool, TracksBlocksAndCatchesOverrunsAndBadFrees) {
  fake_firmware fw;
  void* p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 64, &p), EFI_SUCCESS);
  ASSERT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(fw.pool_blocks()[0].type, EfiRuntimeServicesData);
  EXPECT_EQ(fw.pool_blocks()[0].size, 64u);
  // One byte past the 64 asked for. The write itself goes unnoticed; the block's bounds are
  // checked when it is freed.
  static_cast<uint8_t*>(p)[64] = 0;
  // The overrun is reported as a test failure, yet the block is still released, which is why
  // pool_blocks() is empty further down.
  EXPECT_NONFATAL_FAILURE(bs()->FreePool(p), "outside its bounds");
  int local = 0;
  EXPECT_NONFATAL_FAILURE(bs()->FreePool(&local), "no pool block");
  EXPECT_TRUE(fw.pool_blocks().empty());
  // One entry for the overrun and one for the foreign pointer: misuse is kept in a list as well as
  // raised as a failure.
  EXPECT_EQ(fw.misuse().size(), 2u);
}

TEST(FakeFirmwareFaults, NthCallFromNthAndHooks) {
  fake_firmware fw;
  // Calls are counted per service from 1. `fail` hits the one call it names, while `fail_from`
  // hits that call and those after it.
  fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  fw.fail_from("Stall", 3, EFI_DEVICE_ERROR);
  int hooked = 0;
  // A hook runs on its call without changing the answer: Stall's second call still succeeds.
  fw.before("Stall", 2, [&] { ++hooked; });
  void* p[3];
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p[0]), EFI_SUCCESS);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p[2]), EFI_SUCCESS);
  // The faulted second request left no block, and the third works again because a `fail` is spent
  // after one call.
  EXPECT_EQ(fw.pool_blocks().size(), 2u);
  efi_status s[4];
  for (efi_status& x : s) x = bs()->Stall(1);
  EXPECT_EQ(s[0], EFI_SUCCESS);
  EXPECT_EQ(s[1], EFI_SUCCESS);
  EXPECT_EQ(s[2], EFI_DEVICE_ERROR);
  EXPECT_EQ(s[3], EFI_DEVICE_ERROR);
  EXPECT_EQ(hooked, 1);
  // The counter includes the calls that faults answered, so it reads 4 where stall_calls() holds
  // just the 2 that were carried out.
  EXPECT_EQ(fw.calls("Stall"), 4u);
  EXPECT_EQ(fw.stall_calls().size(), 2u);  // failed calls did nothing
}

TEST(FakeFirmwareTables, InstallReplaceRemove) {
  fake_firmware fw;
  int a = 0, b = 0;
  // A null table means removal, and there is nothing to remove yet.
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr),
            EFI_NOT_FOUND);
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &a), EFI_SUCCESS);
  EXPECT_EQ(bs()->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, &b),
            EFI_SUCCESS);
  // The GUID is already present, so its pointer is replaced in place: the count stays 2 and the
  // entry keeps index 0.
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &b), EFI_SUCCESS);
  efi_system_table* st = fw.system_table();
  ASSERT_EQ(st->NumberOfTableEntries, 2u);
  EXPECT_EQ(st->ConfigurationTable[0].VendorTable, &b);
  // Removal closes the gap, moving the seed table from index 1 to index 0.
  EXPECT_EQ(bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_TRUE(efi_guid_equal(st->ConfigurationTable[0].VendorGuid,
                             RANDOM_SEED_TABLE_GUID));
}

TEST(FakeFirmwareHandles, LocateHandleProbeAndDevicePathPrefix) {
  fake_firmware fw;
  // The locals only lend distinct addresses to serve as interfaces. They are compared or looked
  // up, never called through.
  int gop1 = 0, gop2 = 0, lf2 = 0;
  efi_handle h1 = fw.new_handle(), h2 = fw.new_handle(), h3 = fw.new_handle();
  fw.add_protocol(h1, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop1);
  fw.add_protocol(h2, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop2);
  efi_uintn size = 0;
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                               nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  // The size is in bytes: two handles of 4 bytes each. The next call uses it unchanged as the
  // capacity of `found`.
  EXPECT_EQ(size, 8u);
  efi_handle found[2];
  ASSERT_EQ(bs()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                               nullptr, &size, found),
            EFI_SUCCESS);
  EXPECT_EQ(found[0], h1);
  EXPECT_EQ(found[1], h2);
  // No handle carries the protocol, so even a size probe answers EFI_NOT_FOUND.
  // EFI_BUFFER_TOO_SMALL would tell the caller that there is something to fetch.
  EXPECT_EQ(bs()->LocateHandle(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr,
                               &size, nullptr),
            EFI_NOT_FOUND);
  void* iface = nullptr;
  // The handle exists but lacks this protocol, which is a different answer from the EFI_NOT_FOUND
  // of a search over handles.
  EXPECT_EQ(bs()->HandleProtocol(h1, &EFI_PCI_IO_PROTOCOL_GUID, &iface),
            EFI_UNSUPPORTED);

  // A vendor node is a 4-byte header and a 16-byte GUID. When the handle's path matches, the
  // cursor is moved past those 20 bytes and stops on what remains unmatched.
  std::vector<uint8_t> path = fake_vendor_media_path(KIRVO_EFI_INITRD_MEDIA_GUID);
  fw.add_protocol(h3, EFI_LOAD_FILE2_PROTOCOL_GUID, &lf2);
  fw.set_device_path(h3, path);
  auto* cursor = reinterpret_cast<efi_device_path_protocol*>(path.data());
  efi_handle device = nullptr;
  ASSERT_EQ(bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &device),
            EFI_SUCCESS);
  EXPECT_EQ(device, h3);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(cursor), path.data() + 20);  // end node
  // Same node type and length with another GUID: the contents of the node have to match, not just
  // its shape.
  std::vector<uint8_t> other = fake_vendor_media_path(EFI_DTB_TABLE_GUID);
  cursor = reinterpret_cast<efi_device_path_protocol*>(other.data());
  EXPECT_EQ(bs()->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &device),
            EFI_NOT_FOUND);
}

TEST(FakeFirmwareVariables, SizesAttributesAndAbsence) {
  fake_firmware fw;
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {1, 0});
  efi_runtime_services* rt = fw.system_table()->RuntimeServices;
  uint8_t data[2] = {};
  // One byte is too little for the two stored. The failed call corrects `size` to 2, and the next
  // call relies on that.
  efi_uintn size = 1;
  uint32_t attributes = 0;
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes,
                            &size, data),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &EFI_GLOBAL_VARIABLE, &attributes,
                            &size, data),
            EFI_SUCCESS);
  EXPECT_EQ(attributes, 6u);
  EXPECT_EQ(data[0], 1);
  // Same name under another vendor GUID. Both together identify a variable, so this one is absent.
  EXPECT_EQ(rt->GetVariable(u"SecureBoot", &MOK_VARIABLE_GUID, nullptr, &size,
                            data),
            EFI_NOT_FOUND);
}

TEST(FakeFirmwareConsole, RecordsEachCallAndWaitsOnKeysOrTimers) {
  fake_firmware fw;
  efi_simple_text_output_protocol* out = fw.system_table()->ConOut;
  out->OutputString(out, u"ab\r\n");
  // A character outside ASCII comes out of output_ascii() as an escape with four hex digits, while
  // CR and LF pass through. Each OutputString call stays a separate entry.
  out->OutputString(out, u"\u00e9");
  ASSERT_EQ(fw.output_calls().size(), 2u);
  EXPECT_EQ(fw.output_calls()[0], u"ab\r\n");
  EXPECT_EQ(fw.output_ascii(), "ab\r\n\\u{00E9}");

  efi_event timer = nullptr;
  ASSERT_EQ(bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  // Timer units are 100 ns, so this is 10 s, counted from a clock that still stands at 0.
  ASSERT_EQ(bs()->SetTimer(timer, TimerRelative, 100000000), EFI_SUCCESS);
  efi_simple_text_input_protocol* in = fw.system_table()->ConIn;
  efi_event events[2] = {in->WaitForKey, timer};
  // Starts at a value that is no valid index, so a wait that failed to set it would show.
  efi_uintn index = 9;
  fw.queue_key({0, u'x'}, 3000000);  // a key after 3 s
  // The key is due at 3 s and the timer at 10 s, so the key wins with index 0. The fake clock
  // jumps to that moment and the test does not really wait.
  ASSERT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(fw.now_us(), 3000000u);
  efi_input_key key{};
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_SUCCESS);
  EXPECT_EQ(key.UnicodeChar, u'x');
  // The single queued key has been consumed. That also leaves the timer as the only thing the next
  // wait can end on.
  EXPECT_EQ(in->ReadKeyStroke(in, &key), EFI_NOT_READY);
  ASSERT_EQ(bs()->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The timer kept its original deadline: 10 s after it was set, not 10 s after the first wait
  // returned.
  EXPECT_EQ(fw.now_us(), 10000000u);
  EXPECT_EQ(bs()->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(fw.open_events(), 0u);
}

TEST(FakeFirmwareExit, NeedsTheCurrentKeyAndEndsBootServices) {
  fake_firmware fw;
  // Read before the allocation on purpose: AllocatePool changes the map, so this key is stale by
  // the time it is used.
  uint32_t key = fw.map_key();
  void* p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  // Boot services are gone after a successful exit, so calling one is reported as misuse. The pool
  // block therefore stays allocated.
  EXPECT_NONFATAL_FAILURE(bs()->FreePool(p), "after ExitBootServices");
  efi_runtime_services* rt = fw.system_table()->RuntimeServices;
  // The map holds no runtime memory that would need a mapping, so one zeroed descriptor is
  // accepted.
  efi_memory_descriptor d{};
  EXPECT_EQ(rt->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d), EFI_SUCCESS);
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  EXPECT_EQ(fw.virtual_map_calls()[0].map.size(), sizeof d);
}

// The map as GetMemoryMap writes it.
std::vector<efi_memory_descriptor> read_map(fake_firmware& fw,
                                            efi_uintn* key_out = nullptr) {
  // The spare 64 bytes are offered as capacity. GetMemoryMap then lowers `size` to the bytes
  // written, and the entry count below depends on that.
  std::vector<uint8_t> buffer(fw.map_bytes() + 64);
  efi_uintn size = buffer.size(), key = 0, desc = 0;
  uint32_t version = 0;
  EXPECT_EQ(bs()->GetMemoryMap(&size, reinterpret_cast<efi_memory_descriptor*>(
                                          buffer.data()),
                               &key, &desc, &version),
            EFI_SUCCESS);
  // The stride comes from the firmware and may exceed sizeof(efi_memory_descriptor). Each record
  // is copied from its stride offset into a packed vector, dropping the tail bytes.
  std::vector<efi_memory_descriptor> out(size / desc);
  for (size_t i = 0; i < out.size(); ++i)
    std::memcpy(&out[i], buffer.data() + i * desc, sizeof out[i]);
  // Reading the map does not change the key, so a caller can exit with it as long as no allocating
  // service is called in between.
  if (key_out) *key_out = key;
  return out;
}

// Finds the descriptor whose range holds `p`, the end address excluded. The result points into
// `map`, so it is invalid once that vector is reassigned or resized; null means no descriptor
// covers the address.
const efi_memory_descriptor* covering(
    const std::vector<efi_memory_descriptor>& map, const void* p) {
  uint64_t a = reinterpret_cast<uintptr_t>(p);
  for (const efi_memory_descriptor& d : map)
    if (d.PhysicalStart <= a && a < d.PhysicalStart + d.NumberOfPages * 4096)
      return &d;
  return nullptr;
}

TEST(FakeFirmwareMap, PoolBlocksShowWithTheirTypeRuntimeOnesMarked) {
  fake_firmware fw;
  fw.add_memory(0x80000000, 16, EfiConventionalMemory, EFI_MEMORY_WB, false);
  struct {
    efi_memory_type type;
    uint64_t attribute;
    void* block;
  } blocks[] = {{EfiLoaderData, EFI_MEMORY_WB, nullptr},
                {EfiRuntimeServicesData, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, nullptr},
                {EfiACPIReclaimMemory, EFI_MEMORY_WB, nullptr}};
  // Iterates by reference because AllocatePool stores the address in the row. 6000 bytes exceed
  // one 4 KiB page, so a descriptor has to span at least two to hold a block.
  for (auto& b : blocks)
    ASSERT_EQ(bs()->AllocatePool(b.type, 6000, &b.block), EFI_SUCCESS);
  std::vector<efi_memory_descriptor> map = read_map(fw);
  // The conventional region and one descriptor for each of the three blocks.
  ASSERT_EQ(map.size(), 4u);
  for (auto& b : blocks) {
    const efi_memory_descriptor* d = covering(map, b.block);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Type, b.type);
    EXPECT_EQ(d->Attribute, b.attribute);
    // The whole block lies in its descriptor.
    EXPECT_EQ(covering(map, static_cast<uint8_t*>(b.block) + 5999), d);
  }
  // Strictly rising starts: without set_map_order, pool blocks are sorted in among the regions by
  // address, and no two entries share a start.
  for (size_t i = 1; i < map.size(); ++i)
    EXPECT_LT(map[i - 1].PhysicalStart, map[i].PhysicalStart);

  // A freed block loses its descriptor altogether; it does not turn into conventional memory.
  ASSERT_EQ(bs()->FreePool(blocks[1].block), EFI_SUCCESS);
  map = read_map(fw);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(covering(map, blocks[1].block), nullptr);
  // The two remaining blocks are still allocated. Only their reporting is switched off, which
  // leaves the region alone.
  fw.set_pool_in_map(false);
  EXPECT_EQ(read_map(fw).size(), 1u);
}

TEST(FakeFirmwareMap, OrderCanDifferFromAddressOrder) {
  fake_firmware fw;
  // Without this, pool entries could shift the indices that the ordering function below swaps.
  fw.set_pool_in_map(false);
  // Set first: the order applies to the map as it is when it is read.
  fw.set_map_order([](std::vector<fake_memory_region>& m) {
    // Needs three entries, so the map must not be read before the regions have been added.
    std::swap(m[0], m[2]);
  });
  // Added out of order. The fake sorts them to 8, 9, A first and the swap then gives A, 9, 8;
  // swapping in order of addition would have given A, 8, 9.
  for (uint64_t a : {0x90000000ull, 0x80000000ull, 0xA0000000ull})
    fw.add_memory(a, 1, EfiConventionalMemory, EFI_MEMORY_WB, false);
  std::vector<efi_memory_descriptor> map = read_map(fw);
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map[0].PhysicalStart, 0xA0000000u);
  EXPECT_EQ(map[1].PhysicalStart, 0x90000000u);
  EXPECT_EQ(map[2].PhysicalStart, 0x80000000u);
  EXPECT_EQ(fw.reported_map()[0].start, 0xA0000000u);
}

// Each service that allocates or frees in real firmware changes the key;
// reading the map or a protocol does not.
TEST(FakeFirmwareMap, KeyChangesWithEveryServiceThatAllocates) {
  fake_firmware fw;
  fw.add_memory(0x80000000, 16);
  void* pool = nullptr;
  efi_event event = nullptr;
  efi_physical_address pages = 0;
  int table = 0;
  void* interface = nullptr;
  struct step {
    const char* name;
    std::function<efi_status()> call;
    bool changes_key;
  };
  // The steps share the locals above by reference and depend on their order: FreePool, FreePages
  // and CloseEvent each release what an earlier step obtained.
  const step steps[] = {
      {"AllocatePool", [&] { return bs()->AllocatePool(EfiLoaderData, 8, &pool); }, true},
      {"FreePool", [&] { return bs()->FreePool(pool); }, true},
      {"AllocatePages",
       [&] { return bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages); },
       true},
      {"FreePages", [&] { return bs()->FreePages(pages, 1); }, true},
      {"InstallConfigurationTable",
       [&] { return bs()->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, &table); },
       true},
      {"CreateEvent",
       [&] { return bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &event); },
       true},
      {"CloseEvent", [&] { return bs()->CloseEvent(event); }, true},
      {"GetMemoryMap",
       [&] {
         // read_map returns the descriptors instead of a status. A failing GetMemoryMap is still
         // caught by the expectation inside it.
         read_map(fw);
         return EFI_SUCCESS;
       },
       false},
      {"HandleProtocol",
       [&] {
         return bs()->HandleProtocol(fw.image_handle(),
                                     &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
       },
       false},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    uint32_t key = fw.map_key();
    ASSERT_EQ(st.call(), EFI_SUCCESS);
    // Compares in both directions, so a read that changed the key fails just as an allocation that
    // didn't.
    EXPECT_EQ(fw.map_key() != key, st.changes_key);
  }
}

// `stale` counts ExitBootServices calls from 1. `answers` ends at the first success, which is why
// the "Fresh" row lists one status and not two.
struct stale_case {
  const char* name;
  std::vector<unsigned> stale;      // which ExitBootServices calls
  std::vector<efi_status> answers;  // to two attempts with a fresh key
};

class FakeFirmwareStaleExit : public testing::TestWithParam<stale_case> {};

TEST_P(FakeFirmwareStaleExit, AnswersInvalidParameterWhileTheKeyIsStale) {
  const stale_case& c = GetParam();
  fake_firmware fw;
  for (unsigned n : c.stale) fw.make_exit_key_stale(n);
  std::vector<efi_status> answers;
  // Stops as soon as an exit succeeds, since both reading the map and exiting again would then be
  // misuse.
  for (int i = 0; i < 2 && !fw.boot_services_exited(); ++i) {
    efi_uintn key = 0;
    // A fresh key on each attempt, so an EFI_INVALID_PARAMETER can only come from the planted
    // staleness.
    read_map(fw, &key);
    answers.push_back(bs()->ExitBootServices(fw.image_handle(), key));
  }
  EXPECT_EQ(answers, c.answers);
  // The flag outlives a later success: in the "Once" row the second attempt exits, and
  // exit_failed() is still true.
  EXPECT_EQ(fw.exit_failed(), !c.stale.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FakeFirmwareStaleExit,
    testing::Values(stale_case{"Fresh", {}, {EFI_SUCCESS}},
                    stale_case{"Once", {1}, {EFI_INVALID_PARAMETER, EFI_SUCCESS}},
                    stale_case{"Twice",
                               {1, 2},
                               {EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER}}),
    [](const testing::TestParamInfo<stale_case>& i) { return i.param.name; });

TEST(FakeFirmwareExit, FailedExitRecordsLaterCallsAndCanStopServices) {
  fake_firmware fw;
  void* before = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &before), EFI_SUCCESS);
  // The wildcard stops services with EFI_UNSUPPORTED unless told otherwise, but spares the map
  // read and the exit. The entry naming Stall gives that one its own status.
  fw.stop_on_failed_exit("*");
  fw.stop_on_failed_exit("Stall", EFI_DEVICE_ERROR);
  // Nothing is stopped before an exit has failed.
  EXPECT_EQ(bs()->Stall(1), EFI_SUCCESS);
  // The current key plus one can't be the current key, so the exit fails without any hook or
  // fault.
  EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), fw.map_key() + 1),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.exit_failed());
  void* after = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &after), EFI_UNSUPPORTED);
  EXPECT_EQ(after, nullptr);
  // Refused like the rest, so the block stays allocated. That is the one block counted at the end
  // of the test.
  EXPECT_EQ(bs()->FreePool(before), EFI_UNSUPPORTED);
  EXPECT_EQ(bs()->Stall(1), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.system_table()->ConOut->OutputString(fw.system_table()->ConOut,
                                                    u"x"),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(fw.output_calls().empty());
  // What a retry needs keeps working.
  efi_uintn key = 0;
  // Reads the map after the failure and exits with its key, as a retry has to: neither call is
  // held back by the wildcard.
  read_map(fw, &key);
  EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
  // Lists calls in order, the refused ones included, and starts after the failed exit itself.
  // Protocol calls carry their prefix, as in "ConOut.OutputString".
  EXPECT_EQ(fw.calls_after_failed_exit(),
            (std::vector<std::string>{"AllocatePool", "FreePool", "Stall",
                                      "ConOut.OutputString", "GetMemoryMap",
                                      "ExitBootServices"}));
  // Only `before` is left: the refused AllocatePool added nothing and the refused FreePool took
  // nothing away.
  EXPECT_EQ(fw.pool_blocks().size(), 1u);
}

TEST(FakeFirmwareExit, ServicesKeepWorkingAfterAFailedExitUnlessStopped) {
  fake_firmware fw;
  // No stop_on_failed_exit here. A failed exit by itself disables nothing, but later calls are
  // recorded all the same.
  EXPECT_EQ(bs()->ExitBootServices(fw.image_handle(), fw.map_key() + 1),
            EFI_INVALID_PARAMETER);
  void* p = nullptr;
  EXPECT_EQ(bs()->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p), EFI_SUCCESS);
  EXPECT_EQ(fw.calls_after_failed_exit(),
            (std::vector<std::string>{"AllocatePool", "FreePool"}));
}

// SetVirtualAddressMap against a map of one runtime region, one runtime
// pool block and one conventional region.
struct virtual_map_case {
  const char* name;
  bool exit_first;
  // Added to the firmware's stride of 48, so -8 claims records of 40 bytes.
  int desc_size_delta;
  uint32_t version;
  bool drop_pool_block;  // leave the runtime pool block's descriptor out
  uint64_t bogus;  // physical start of an extra runtime descriptor, or 0
  efi_status expected;
};

class FakeFirmwareVirtualMap : public testing::TestWithParam<virtual_map_case> {};

TEST_P(FakeFirmwareVirtualMap, ChecksWhatItIsHandedAndKeepsTheAddresses) {
  const virtual_map_case& c = GetParam();
  fake_firmware fw;
  fw.set_descriptor_size(48);
  fw.add_memory(0x80000000, 16, EfiConventionalMemory, EFI_MEMORY_WB, false);
  fw.add_memory(0x90000000, 16, EfiRuntimeServicesCode,
                EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, false);
  void* block = nullptr;
  ASSERT_EQ(bs()->AllocatePool(EfiRuntimeServicesData, 100, &block), EFI_SUCCESS);
  // Read after the allocation so that the pool block has a descriptor of its own to be mapped.
  std::vector<efi_memory_descriptor> map = read_map(fw);
  std::vector<efi_memory_descriptor> runtime;
  // Works on copies, leaving `map` as the firmware wrote it. The two runtime entries get
  // 0x20000000 and 0x20100000, distinct values that can be recognised later.
  for (efi_memory_descriptor d : map) {
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    d.VirtualStart = 0x20000000 + runtime.size() * 0x100000;
    runtime.push_back(d);
  }
  ASSERT_EQ(runtime.size(), 2u);
  if (c.drop_pool_block) {
    // `covering` returns a pointer into `runtime`, so subtracting its start gives the index to
    // erase.
    const efi_memory_descriptor* d = covering(runtime, block);
    ASSERT_NE(d, nullptr);
    runtime.erase(runtime.begin() + (d - runtime.data()));
  }
  if (c.bogus) {
    // Copies a valid runtime descriptor and moves only its physical start, so the address is the
    // sole thing wrong with it.
    efi_memory_descriptor d = runtime[0];
    d.PhysicalStart = c.bogus;
    runtime.push_back(d);
  }
  // The stride leaves 8 bytes behind each 40-byte descriptor. They are filled with a non-zero
  // pattern, and the call has to step over them.
  std::vector<uint8_t> bytes(runtime.size() * 48, 0xEE);
  for (size_t i = 0; i < runtime.size(); ++i)
    std::memcpy(&bytes[i * 48], &runtime[i], sizeof runtime[i]);
  if (c.exit_first) {
    efi_uintn key = 0;
    // The key is read right before the exit. The fake must not be asked for its map through boot
    // services afterwards, so everything built from the map is ready by now.
    read_map(fw, &key);
    ASSERT_EQ(bs()->ExitBootServices(fw.image_handle(), key), EFI_SUCCESS);
  }
  // The total size below is scaled by the same value, for example 2 * 40 = 80. It stays a whole
  // number of records, so a refusal is due to the record size alone.
  uint32_t desc_size = 48 + c.desc_size_delta;
  EXPECT_EQ(fw.runtime_services()->SetVirtualAddressMap(
                static_cast<uint32_t>(runtime.size()) * desc_size, desc_size,
                c.version, reinterpret_cast<efi_memory_descriptor*>(bytes.data())),
            c.expected);
  // Refused calls are recorded too, with the status they got.
  ASSERT_EQ(fw.virtual_map_calls().size(), 1u);
  const fake_set_virtual_map_call& call = fw.virtual_map_calls()[0];
  EXPECT_EQ(call.status, c.expected);
  // What follows looks at stored addresses, which only an accepted call leaves behind.
  if (c.expected != EFI_SUCCESS) return;
  ASSERT_EQ(call.mappings.size(), 2u);
  // Kept in the map the firmware reports.
  for (const fake_memory_region& r : fw.reported_map()) {
    if ((r.attribute & EFI_MEMORY_RUNTIME) == 0) {
      // Memory without the runtime bit gets no virtual address, even after an accepted call.
      EXPECT_EQ(r.virtual_start, 0u);
      continue;
    }
    bool found = false;
    // Matched by physical start because the two lists need not have the same order or length.
    for (const fake_virtual_mapping& m : call.mappings)
      if (m.physical_start == r.start) {
        EXPECT_EQ(r.virtual_start, m.virtual_start);
        found = true;
      }
    EXPECT_TRUE(found);
  }
  // A second call is refused.
  EXPECT_EQ(fw.runtime_services()->SetVirtualAddressMap(
                static_cast<uint32_t>(bytes.size()), 48, 1,
                reinterpret_cast<efi_memory_descriptor*>(bytes.data())),
            EFI_UNSUPPORTED);
}

// Every row after "Accepted" changes one thing from it, so each status can be traced to a single
// cause.
INSTANTIATE_TEST_SUITE_P(
    Cases, FakeFirmwareVirtualMap,
    testing::Values(
        virtual_map_case{"Accepted", true, 0, 1, false, 0, EFI_SUCCESS},
        virtual_map_case{"BeforeExit", false, 0, 1, false, 0, EFI_UNSUPPORTED},
        virtual_map_case{"RecordSizeNotTheFirmwares", true, -8, 1, false, 0,
                         EFI_INVALID_PARAMETER},
        virtual_map_case{"WrongVersion", true, 0, 2, false, 0, EFI_INVALID_PARAMETER},
        virtual_map_case{"RuntimePoolBlockLeftOut", true, 0, 1, true, 0,
                         EFI_NO_MAPPING},
        virtual_map_case{"RegionNotInTheMap", true, 0, 1, false, 0xB0000000,
                         EFI_NOT_FOUND}),
    [](const testing::TestParamInfo<virtual_map_case>& i) { return i.param.name; });

TEST(FakeFirmwareTables, PropertiesTablesAreInstalledAndUpdated) {
  fake_firmware fw;
  fw.install_properties_table(
      EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA);
  fw.install_rt_properties_table(EFI_RT_SUPPORTED_ALL &
                                 ~EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP);
  // The second install of the same table updates it, keeping two entries in all. The new mask
  // replaces the old one; merged, the word read below would hold far more than the GET_TIME bit.
  fw.install_rt_properties_table(EFI_RT_SUPPORTED_GET_TIME);
  ASSERT_EQ(fw.system_table()->NumberOfTableEntries, 2u);
  const auto* p = static_cast<const uint8_t*>(fw.table(EFI_PROPERTIES_TABLE_GUID));
  const auto* rt =
      static_cast<const uint8_t*>(fw.table(EFI_RT_PROPERTIES_TABLE_GUID));
  ASSERT_NE(p, nullptr);
  ASSERT_NE(rt, nullptr);
  uint32_t word;
  // The attribute sits behind two 32-bit fields, version and length. The other table's version and
  // length are 16 bits each, so its mask is at offset 4.
  std::memcpy(&word, p + 8, 4);  // low word of MemoryProtectionAttribute
  EXPECT_EQ(word, 1u);
  std::memcpy(&word, rt + 4, 4);  // RuntimeServicesSupported
  EXPECT_EQ(word, EFI_RT_SUPPORTED_GET_TIME);
}

// ----- protocol fakes

TEST(FakeProtocols, GraphicsQueryModeHandsOutPoolAndSetModeSwitches) {
  fake_firmware fw;
  // The second mode has scan lines of 832 pixels for 800 visible ones, so code that takes the
  // width for the stride gives itself away.
  fake_graphics_output gop(fw,
                           {{1024, 768, PixelBlueGreenRedReserved8BitPerColor, {}, 0},
                            {800, 600, PixelBitMask, {0xF800, 0x07E0, 0x1F, 0}, 832}},
                           0, 0x90000000, true);
  efi_graphics_output_mode_information* info = nullptr;
  efi_uintn size = 0;
  ASSERT_EQ(gop.protocol.QueryMode(&gop.protocol, 1, &size, &info), EFI_SUCCESS);
  EXPECT_EQ(info->PixelsPerScanLine, 832u);
  EXPECT_TRUE(fw.is_pool_block(info));
  // QueryMode takes the info block from the pool for the caller to free, but not by way of the
  // AllocatePool service. Faults planted on the nth AllocatePool therefore keep their count.
  EXPECT_EQ(fw.calls("AllocatePool"), 0u);
  EXPECT_EQ(bs()->FreePool(info), EFI_SUCCESS);
  // Switching updates the Mode structure behind the protocol, its Info included, so callers read
  // the new geometry from there.
  ASSERT_EQ(gop.protocol.SetMode(&gop.protocol, 1), EFI_SUCCESS);
  EXPECT_EQ(gop.protocol.Mode->Mode, 1u);
  EXPECT_EQ(gop.protocol.Mode->Info->HorizontalResolution, 800u);
  void* console = nullptr;
  EXPECT_EQ(bs()->HandleProtocol(gop.handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console),
            EFI_SUCCESS);
}

TEST(FakeProtocols, FileSystemOpensReadsInChunksAndCountsHandles) {
  fake_firmware fw;
  fake_file_system fs(fw);
  fs.files[u"boot\\board.dtb"] = std::vector<uint8_t>(5000, 0x7E);
  // Caps what a single Read delivers. The request for 5000 bytes below succeeds with 4096, and a
  // caller that wants the whole file has to loop.
  fs.read_chunk = 4096;
  void* iface = nullptr;
  // The file system is reached through the device the image was loaded from, as a boot stub would
  // find it.
  ASSERT_EQ(bs()->HandleProtocol(fw.loaded_image().DeviceHandle,
                                 &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &iface),
            EFI_SUCCESS);
  auto* sfs = static_cast<efi_simple_file_system_protocol*>(iface);
  efi_file_protocol* root = nullptr;
  ASSERT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
  efi_file_protocol* file = nullptr;
  // A failed Open must not count as a handle, or the 2 expected below, root and file, would be 3.
  EXPECT_EQ(root->Open(root, &file, u"nope", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  ASSERT_EQ(root->Open(root, &file, u"boot\\board.dtb", EFI_FILE_MODE_READ, 0),
            EFI_SUCCESS);
  // Aligned to 8 because the info record holds 64-bit fields. The file size follows the record's
  // own 8-byte size, hence the offset of 8.
  alignas(8) uint8_t info[592];
  efi_uintn size = sizeof info;
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, info), EFI_SUCCESS);
  uint64_t file_size;
  std::memcpy(&file_size, info + 8, 8);
  EXPECT_EQ(file_size, 5000u);
  std::vector<uint8_t> data(5000);
  size = 5000;
  ASSERT_EQ(file->Read(file, &size, data.data()), EFI_SUCCESS);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(fs.open_handles, 2);
  file->Close(file);
  root->Close(root);
  EXPECT_EQ(fs.open_handles, 0);
}

TEST(FakeProtocols, LoadFile2RngTcg2AndPci) {
  fake_firmware fw;
  fake_load_file2 initrd(fw, {1, 2, 3});
  efi_uintn size = 0;
  // A null buffer with size 0 asks for the length: the call fails and reports the 3 bytes of the
  // payload.
  EXPECT_EQ(initrd.protocol.LoadFile(&initrd.protocol, nullptr, 0, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);

  fake_rng rng(fw);
  // Only the raw algorithm is withdrawn. A null algorithm asks for the default one, which still
  // works and gives predictable bytes.
  rng.raw_supported = false;
  uint8_t bytes[4] = {};
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, &EFI_RNG_ALGORITHM_RAW, 4, bytes),
            EFI_UNSUPPORTED);
  EXPECT_EQ(rng.protocol.GetRNG(&rng.protocol, nullptr, 4, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[3], 4);
  void* located = nullptr;
  EXPECT_EQ(bs()->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr, &located),
            EFI_SUCCESS);
  EXPECT_EQ(located, &rng.protocol);

  fake_tcg2 tcg2(fw);
  // Logs are kept per format. Asking for a format without an entry is an invalid parameter, not an
  // empty log.
  tcg2.logs[EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2] = {0x1000, 0x1040};
  efi_physical_address first = 0, last = 0;
  EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2,
                                      &first, &last, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2,
                                      &first, &last, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(last, 0x1040u);

  fake_pci_device bridge(fw, 2, 0x0604, 0x0007);
  uint16_t word = 0;
  // Offset 0x0A in configuration space holds subclass and base class, read as one 16-bit word:
  // 0x0604 is a PCI-to-PCI bridge.
  ASSERT_EQ(bridge.protocol.Pci.Read(&bridge.protocol, EfiPciIoWidthUint16, 0x0A, 1, &word),
            EFI_SUCCESS);
  EXPECT_EQ(word, 0x0604);
  // Clears the bus master bit, 4, of the initial command 0x0007. The write goes to the command
  // register at offset 0x04 and is logged in `writes`.
  word = 0x0003;
  ASSERT_EQ(bridge.protocol.Pci.Write(&bridge.protocol, EfiPciIoWidthUint16, 0x04, 1, &word),
            EFI_SUCCESS);
  EXPECT_EQ(bridge.command(), 0x0003);
  ASSERT_EQ(bridge.writes.size(), 1u);
  // Protocol methods take faults under a prefixed name. This one covers the first call only, so
  // the second call fills in the location and the bus can be checked.
  fw.fail("PciIo.GetLocation", 1, EFI_DEVICE_ERROR);
  efi_uintn seg, bus, dev, fn;
  EXPECT_EQ(bridge.protocol.GetLocation(&bridge.protocol, &seg, &bus, &dev, &fn),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(bridge.protocol.GetLocation(&bridge.protocol, &seg, &bus, &dev, &fn),
            EFI_SUCCESS);
  EXPECT_EQ(bus, 2u);
}

}  // namespace
