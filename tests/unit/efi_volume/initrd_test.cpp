// The initial RAM disk through Load File 2, against the fake firmware's
// device-path matching and a fake provider.
#include "efi_stub/initrd.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/fake_protocols.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t UNTOUCHED = 0xA5A5A5A5;
const std::string LOADED_LINE =
    "EFI stub: Loaded initrd from KIRVO_EFI_INITRD_MEDIA_GUID device path\r\n";

bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

class Initrd : public stub_test {
 protected:
  void SetUp() override {
    // Room below and above the ceiling used here, so that the ceiling
    // decides where the disk goes.
    fw.add_memory(0x60000000, 0x100);
    fw.add_memory(0xB0000000, 0x100);
  }
  efi_status load(uint32_t soft, uint32_t hard) {
    return load_initrd_from_media_path(&fw.loaded_image(), &address, &size, soft, hard);
  }
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
};

TEST_F(Initrd, DevicePathBytes) {
  const uint8_t expected[24] = {0x04, 0x03, 0x14, 0x00, 0x27, 0xE4, 0x68, 0x55,
                                0xFC, 0x68, 0x3D, 0x4F, 0xAC, 0x74, 0xCA, 0x55,
                                0x52, 0x31, 0xCC, 0x68, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(std::memcmp(&initrd_media_device_path, expected, sizeof expected), 0);
}

TEST_F(Initrd, LoadsBelowTheHardLimitWhateverTheSoftLimit) {
  const bytes disk = pattern(10000);
  for (uint32_t soft : {0u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(soft);
    fw.clear_output();
    fake_load_file2 provider(fw, disk);
    address = size = UNTOUCHED;
    ASSERT_EQ(load(soft, 0xA0000000), EFI_SUCCESS);
    EXPECT_EQ(size, disk.size());
    EXPECT_EQ(address & 0xFFF, 0u);
    EXPECT_LE(uint64_t(address) + size - 1, 0xA0000000u);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(uintptr_t(address)), disk.data(), disk.size()), 0);
    EXPECT_EQ(fw.output_ascii(), LOADED_LINE);
    // Asked for the size with no buffer, then loaded; both times with the
    // cursor moved past the matched vendor node, onto the end node.
    ASSERT_EQ(provider.calls.size(), 2u);
    EXPECT_FALSE(provider.calls[0].with_buffer);
    EXPECT_EQ(provider.calls[0].size_in, 0u);
    EXPECT_TRUE(provider.calls[1].with_buffer);
    for (const fake_load_file2_call& call : provider.calls) {
      EXPECT_EQ(call.file_path, &initrd_media_device_path.end);
      EXPECT_EQ(call.boot_policy, 0);
    }
    ASSERT_EQ(fw.page_blocks().size(), 1u);
    EXPECT_EQ(fw.page_blocks()[0].address, address);
    EXPECT_EQ(fw.page_blocks()[0].pages, 3u);
    EXPECT_EQ(fw.page_blocks()[0].type, EfiLoaderData);
    fw.free_pages(address, 3);
    fw.remove_protocol(provider.handle, EFI_LOAD_FILE2_PROTOCOL_GUID);
  }
}

// The size kept is the one the load reports, not the query's.
TEST_F(Initrd, KeepsTheSizeTheLoadReports) {
  fake_load_file2 provider(fw, pattern(8192));
  fw.before("LoadFile2.LoadFile", 2, [&] { provider.data.resize(5000); });
  ASSERT_EQ(load(0xFFFFFFFF, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(size, 5000u);
  EXPECT_EQ(fw.page_blocks()[0].pages, 2u);
  keep_pages(address);
}

// What leaves the routine when a step fails: no initrd (success, 0 and 0,
// silently), the step's own status, or EFI_LOAD_ERROR; outputs untouched
// except for "no initrd", and nothing left allocated.
struct failure_case {
  const char* what;
  const char* service;
  unsigned nth;
  efi_status fault;
  efi_status result;
  bool no_initrd;
  unsigned frees;
};

const failure_case FAILURES[] = {
    {"no handle with the path", "LocateDevicePath", 1, EFI_NOT_FOUND, EFI_SUCCESS, true, 0},
    {"device path lookup fails", "LocateDevicePath", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, false, 0},
    {"protocol gone from the handle", "HandleProtocol", 1, EFI_NOT_FOUND, EFI_SUCCESS, true, 0},
    {"protocol lookup fails", "HandleProtocol", 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED, false, 0},
    {"size query answers success", "LoadFile2.LoadFile", 1, EFI_SUCCESS, EFI_LOAD_ERROR, false, 0},
    {"size query fails", "LoadFile2.LoadFile", 1, EFI_NOT_FOUND, EFI_LOAD_ERROR, false, 0},
    {"no room below the ceiling", "AllocatePages", 1, EFI_NOT_FOUND, EFI_SUCCESS, true, 0},
    {"out of resources", "AllocatePages", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, false, 0},
    {"the load fails", "LoadFile2.LoadFile", 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, false, 1},
};

class InitrdFailure : public stub_test_with_param<failure_case> {};

TEST_P(InitrdFailure, Row) {
  const failure_case& c = GetParam();
  fw.add_memory(0x60000000, 0x100);
  fake_load_file2 provider(fw, pattern(10000));
  fw.fail(c.service, c.nth, c.fault);
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
  EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image(), &address, &size,
                                        0xFFFFFFFF, 0xFFFFFFFF),
            c.result);
  EXPECT_EQ(address, c.no_initrd ? 0u : UNTOUCHED);
  EXPECT_EQ(size, c.no_initrd ? 0u : UNTOUCHED);
  EXPECT_EQ(fw.output_ascii(), "");
  EXPECT_EQ(fw.calls("FreePages"), c.frees);
}

INSTANTIATE_TEST_SUITE_P(Steps, InitrdFailure, testing::ValuesIn(FAILURES),
                         [](const testing::TestParamInfo<failure_case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

TEST_F(Initrd, NoProviderOrAnotherPathMeansNone) {
  ASSERT_EQ(load(0xFFFFFFFF, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  // Load File 2 on another vendor path is not the initrd's.
  fake_load_file2 other(fw, pattern(100), fake_vendor_media_path(EFI_DTB_TABLE_GUID));
  address = size = UNTOUCHED;
  ASSERT_EQ(load(0xFFFFFFFF, 0xFFFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_TRUE(other.calls.empty());
  EXPECT_EQ(fw.output_ascii(), "");
}

// With all free memory above the limit, the fake answers as firmware that
// finds no pages: no initrd, silently.
TEST_F(Initrd, NoRoomBelowTheLimitIsNoInitrd) {
  fake_load_file2 provider(fw, pattern(10000));
  ASSERT_EQ(load(0xFFFFFFFF, 0x5FFFFFFF), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(provider.calls.size(), 1u);
  EXPECT_EQ(fw.output_ascii(), "");
}

// A provider that fails the load and rewrites the size on the way: the
// pages that were allocated are the ones given back.
TEST_F(Initrd, FailedLoadFreesWhatWasAllocated) {
  fake_load_file2 provider(fw, pattern(10000));
  provider.protocol.LoadFile = [](efi_load_file2_protocol*, efi_device_path_protocol*,
                                  efi_boolean, efi_uintn* size, void* buffer) {
    *size = buffer ? 0x100000 : 10000;
    return EFI_BUFFER_TOO_SMALL;
  };
  EXPECT_EQ(load(0xFFFFFFFF, 0xFFFFFFFF), EFI_LOAD_ERROR);
  EXPECT_EQ(address, UNTOUCHED);
  ASSERT_EQ(fw.page_calls().size(), 2u);
  EXPECT_EQ(fw.page_calls()[1].service, "FreePages");
  EXPECT_EQ(fw.page_calls()[1].pages, 3u);
  EXPECT_EQ(fw.page_calls()[1].status, EFI_SUCCESS);
}

// A provider that loads the file and then reports more bytes than the
// buffer it was given: the kernel would be told of memory past the pages
// taken, so the load counts as failed (the caller's "Failed to load
// initrd!") and the pages go back by the size allocated.
struct over_report_case {
  const char* what;
  uint32_t file;      // bytes the size query reports
  uint32_t reported;  // bytes the load reports
  uint64_t pages;
};

decltype(efi_load_file2_protocol::LoadFile) served_load;
uint32_t reported_size;

using InitrdOverReport = stub_test_with_param<over_report_case>;

TEST_P(InitrdOverReport, IsAFailedLoad) {
  const over_report_case& c = GetParam();
  fw.add_memory(0x60000000, 0x400);
  fake_load_file2 provider(fw, pattern(c.file));
  served_load = provider.protocol.LoadFile;
  reported_size = c.reported;
  provider.protocol.LoadFile = [](efi_load_file2_protocol* self, efi_device_path_protocol* path,
                                  efi_boolean policy, efi_uintn* size, void* buffer) {
    efi_status status = served_load(self, path, policy, size, buffer);
    if (buffer != nullptr && status == EFI_SUCCESS) *size = reported_size;
    return status;
  };
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
  EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image(), &address, &size, 0xFFFFFFFF,
                                        0xFFFFFFFF),
            EFI_LOAD_ERROR);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
  EXPECT_EQ(fw.output_ascii(), "");
  ASSERT_EQ(fw.page_calls().size(), 2u);
  EXPECT_EQ(fw.page_calls()[0].pages, c.pages);
  EXPECT_EQ(fw.page_calls()[1].service, "FreePages");
  EXPECT_EQ(fw.page_calls()[1].pages, c.pages);
  EXPECT_EQ(fw.page_calls()[1].status, EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, InitrdOverReport,
    testing::Values(over_report_case{"OneMiBAfterOnePage", 4096, 0x100000, 1},
                    // Still inside the last page, but past what was asked for.
                    over_report_case{"OneByteMore", 10000, 10001, 3},
                    over_report_case{"AllOnes", 10000, 0xFFFFFFFF, 3}),
    [](const testing::TestParamInfo<over_report_case>& info) {
      return std::string(info.param.what);
    });

TEST_F(Initrd, NullOutputs) {
  fake_load_file2 provider(fw, pattern(10));
  EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image(), nullptr, &size, 0, 0xFFFFFFFF),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_initrd_from_media_path(&fw.loaded_image(), &address, nullptr, 0, 0xFFFFFFFF),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, UNTOUCHED);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_TRUE(fw.call_log().empty());
}

}  // namespace
