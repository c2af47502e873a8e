// Files named by "dtb=" in the raw load options, against the fake
// firmware's file system: the names found, the block they go into, the
// ceilings, and every failure with what it releases.
#include "efi_stub/option_files.h"

#include <gtest/gtest.h>

#include <algorithm>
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
constexpr efi_char16 PREFIX[] = u"dtb=";

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
  return b;
}

bytes concat(const bytes& a, const bytes& b) {
  bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string logged(const std::string& message) {
  return "EFI stub: " + message + "\r\n";
}

class OptionFiles : public stub_test {
 protected:
  void SetUp() override {
    fw.add_memory(0x60000000, 0x100);
    fw.add_memory(0x90000000, 0x100);
  }
  efi_status load(const std::u16string& options, uint32_t soft = 0xFFFFFFFF,
                  uint32_t hard = 0xFFFFFFFF) {
    fw.set_load_options(options);
    return load_files_from_option(&fw.loaded_image(), PREFIX, 8, soft, hard,
                                  &address, &size);
  }
  bytes block() const {
    const auto* p = reinterpret_cast<const uint8_t*>(uintptr_t(address));
    return bytes(p, p + size);
  }
  std::vector<fake_page_call> allocations() const {
    std::vector<fake_page_call> out;
    for (const fake_page_call& c : fw.page_calls())
      if (c.service == "AllocatePages") out.push_back(c);
    return out;
  }
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
};

TEST_F(OptionFiles, NoOccurrenceTouchesNoFileSystem) {
  for (const std::u16string& options :
       {std::u16string(u""), std::u16string(u"quiet dt=b.dtb dtb"),
        std::u16string(u"root=/dev/vda dtb=")}) {
    SCOPED_TRACE(std::string(options.begin(), options.end()));
    address = size = UNTOUCHED;
    ASSERT_EQ(load(options), EFI_SUCCESS);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
  }
  // No options, whatever size they claim, as for the command line.
  fw.loaded_image().LoadOptions = nullptr;
  fw.loaded_image().LoadOptionsSize = 16;
  address = size = UNTOUCHED;
  ASSERT_EQ(load_files_from_option(&fw.loaded_image(), PREFIX, 8, 0xFFFFFFFF, 0xFFFFFFFF,
                                   &address, &size),
            EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fw.calls("HandleProtocol"), 0u);
  EXPECT_EQ(fw.output_ascii(), "");
}

// Load options at an odd address are read a byte at a time.
TEST_F(OptionFiles, OptionsAtAnOddAddress) {
  fake_file_system fs(fw);
  fs.files[u"boot\\board.dtb"] = pattern(100, 1);
  const std::u16string options = u"quiet dtb=/boot/board.dtb";
  std::vector<uint8_t> storage(options.size() * 2 + 1);
  std::memcpy(storage.data() + 1, options.data(), options.size() * 2);
  fw.loaded_image().LoadOptions = storage.data() + 1;
  fw.loaded_image().LoadOptionsSize = uint32_t(options.size() * 2);
  ASSERT_EQ(load_files_from_option(&fw.loaded_image(), PREFIX, 8, 0xFFFFFFFF, 0xFFFFFFFF,
                                   &address, &size),
            EFI_SUCCESS);
  EXPECT_EQ(fs.opened, std::vector<std::u16string>{u"boot\\board.dtb"});
  EXPECT_EQ(size, 100u);
  keep_pages(address);
}

// Which names are handed to Open for given load options.
struct name_case {
  const char* what;
  std::u16string options;
  std::vector<std::u16string> opened;
};

const std::u16string LONG_NAME(300, u'x');

const name_case NAMES[] = {
    {"slashes", u"dtb=/boot/board.dtb", {u"boot\\board.dtb"}},
    {"backslashes", u"dtb=\\boot\\board.dtb quiet", {u"boot\\board.dtb"}},
    {"mixed leading separators", u"dtb=/\\//boot/x/a.dtb", {u"boot\\x\\a.dtb"}},
    {"inside another word", u"quiet xdtb=a.dtb", {u"a.dtb"}},
    {"after a NUL", std::u16string(u"quiet\0dtb=a.dtb", 15), {u"a.dtb"}},
    {"after a line feed", u"quiet\ndtb=a.dtb\nnokaslr", {u"a.dtb"}},
    {"two, in order", u"dtb=b.dtb root=x dtb=/a.dtb", {u"b.dtb", u"a.dtb"}},
    // The search goes on right behind what the name consumed: a NUL ends
    // a name as a space does, and a prefix inside a name is part of it.
    {"a NUL ends the name", std::u16string(u"dtb=a.dtb\0dtb=b.dtb", 19), {u"a.dtb", u"b.dtb"}},
    {"a prefix inside a name", u"dtb=a.dtb,dtb=b.dtb", {u"a.dtb,dtb=b.dtb"}},
    {"a quote is part of the name", u"dtb=\"q r.dtb\"", {u"\"q"}},
    {"cut at 255 units, the rest searched",
     u"dtb=" + LONG_NAME.substr(0, 255) + u"dtb=a.dtb",
     {LONG_NAME.substr(0, 255), u"a.dtb"}},
};

class OptionFileNames : public stub_test_with_param<name_case> {};

TEST_P(OptionFileNames, Opened) {
  const name_case& c = GetParam();
  fw.add_memory(0x60000000, 0x100);
  fake_file_system fs(fw);
  for (const std::u16string& name : c.opened) fs.files[name] = pattern(100, 1);
  fw.set_load_options(c.options);
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
  ASSERT_EQ(load_files_from_option(&fw.loaded_image(), PREFIX, 8, 0xFFFFFFFF,
                                   0xFFFFFFFF, &address, &size),
            EFI_SUCCESS);
  EXPECT_EQ(fs.opened, c.opened);
  EXPECT_EQ(size, 100u * c.opened.size());
  keep_pages(address);
}

INSTANTIATE_TEST_SUITE_P(Options, OptionFileNames, testing::ValuesIn(NAMES),
                         [](const testing::TestParamInfo<name_case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// Nothing usable after the prefix: Open gets an empty name, and the
// firmware's answer decides.
TEST_F(OptionFiles, EmptyNameGoesToTheFirmware) {
  for (const std::u16string& options :
       {std::u16string(u"dtb= quiet"), std::u16string(u"dtb=\nquiet"),
        std::u16string(u"dtb=\0x", 6), std::u16string(u"quiet dtb=//\\/")}) {
    SCOPED_TRACE(std::string(options.begin(), options.end()));
    fake_file_system fs(fw);
    fw.clear_output();
    address = size = UNTOUCHED;
    EXPECT_EQ(load(options), EFI_NOT_FOUND);
    EXPECT_EQ(fs.opened, std::vector<std::u16string>{u""});
    EXPECT_EQ(fw.output_ascii(), logged("ERROR: Failed to open file: "));
    EXPECT_EQ(address, UNTOUCHED);
    fs.files[u""] = pattern(10, 2);  // a firmware that opens it after all
    ASSERT_EQ(load(options), EFI_SUCCESS);
    EXPECT_EQ(size, 10u);
    fw.free_pages(address, 1);
    fw.remove_protocol(fw.image_device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  }
}

// Two files in one block, read in pieces: the block that grows is a new
// one holding both, the old one freed; the block's pages and the ceiling.
TEST_F(OptionFiles, FilesBackToBackInTheLastBlock) {
  fake_file_system fs(fw);
  fs.read_chunk = 1000;
  fs.files[u"a.dtb"] = pattern(5000, 1);
  fs.files[u"b.dtb"] = pattern(4000, 2);
  ASSERT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), EFI_SUCCESS);
  EXPECT_EQ(size, 9000u);
  EXPECT_EQ(block(), concat(fs.files[u"a.dtb"], fs.files[u"b.dtb"]));
  std::vector<fake_page_call> allocated = allocations();
  ASSERT_EQ(allocated.size(), 2u);
  EXPECT_EQ(allocated[0].pages, 2u);
  EXPECT_EQ(allocated[1].pages, 3u);
  for (const fake_page_call& c : allocated) {
    EXPECT_EQ(c.alloc_type, AllocateMaxAddress);
    EXPECT_EQ(c.memory_type, EfiLoaderData);
    EXPECT_EQ(c.address_in, 0xFFFFFFFFu);
  }
  EXPECT_EQ(address, allocated[1].address_out);
  ASSERT_EQ(fw.page_blocks().size(), 1u);
  EXPECT_EQ(fw.page_blocks()[0].pages, 3u);
  EXPECT_EQ(fw.output_ascii(), "");
  keep_pages(address);
}

// A second file that fits the rest of the first one's last page takes no
// allocation; empty files take none at all.
TEST_F(OptionFiles, FilesThatNeedNoNewPages) {
  fake_file_system fs(fw);
  fs.files[u"a.dtb"] = pattern(5000, 1);
  fs.files[u"b.dtb"] = pattern(3192, 2);
  fs.files[u"empty"] = {};
  ASSERT_EQ(load(u"dtb=empty dtb=a.dtb dtb=empty dtb=b.dtb"), EFI_SUCCESS);
  EXPECT_EQ(size, 8192u);
  EXPECT_EQ(block(), concat(fs.files[u"a.dtb"], fs.files[u"b.dtb"]));
  EXPECT_EQ(allocations().size(), 1u);
  keep_pages(address);

  address = size = UNTOUCHED;
  ASSERT_EQ(load(u"dtb=empty dtb=empty"), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(allocations().size(), 1u);
}

// Soft and hard ceilings: the soft one is tried first when it is lower,
// and only running out of resources there leads to the hard one.
struct ceiling_case {
  const char* what;
  uint32_t soft, hard;
  efi_status first_fault;  // on the first AllocatePages; 0: none
  efi_status result;
  std::vector<uint64_t> max_addresses;
};

const ceiling_case CEILINGS[] = {
    {"soft below hard", 0x7FFFFFFF, 0xFFFFFFFF, 0, EFI_SUCCESS, {0x7FFFFFFF}},
    {"soft out of resources", 0x7FFFFFFF, 0xFFFFFFFF, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
     {0x7FFFFFFF, 0xFFFFFFFF}},
    {"soft attempt fails otherwise", 0x7FFFFFFF, 0xFFFFFFFF, EFI_NOT_FOUND, EFI_NOT_FOUND,
     {0x7FFFFFFF}},
    {"soft equal to hard", 0x7FFFFFFF, 0x7FFFFFFF, 0, EFI_SUCCESS, {0x7FFFFFFF}},
    {"soft above hard", 0xFFFFFFFF, 0x7FFFFFFF, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
     {0x7FFFFFFF}},
};

class OptionFileCeilings : public stub_test_with_param<ceiling_case> {};

TEST_P(OptionFileCeilings, Attempts) {
  const ceiling_case& c = GetParam();
  fw.add_memory(0x60000000, 0x100);
  fw.add_memory(0x90000000, 0x100);
  fake_file_system fs(fw);
  fs.files[u"a.dtb"] = pattern(5000, 1);
  if (c.first_fault) fw.fail("AllocatePages", 1, c.first_fault);
  fw.set_load_options(u"dtb=a.dtb");
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
  EXPECT_EQ(load_files_from_option(&fw.loaded_image(), PREFIX, 8, c.soft, c.hard,
                                   &address, &size),
            c.result);
  std::vector<uint64_t> asked;
  for (const fake_page_call& p : fw.page_calls()) asked.push_back(p.address_in);
  EXPECT_EQ(asked, c.max_addresses);
  if (c.result == EFI_SUCCESS) {
    EXPECT_LE(uint64_t(address) + size - 1, asked.back());
    keep_pages(address);
  } else {
    EXPECT_EQ(fw.output_ascii(), logged("ERROR: Failed to allocate memory for files"));
    EXPECT_EQ(address, UNTOUCHED);
  }
}

INSTANTIATE_TEST_SUITE_P(Ceilings, OptionFileCeilings, testing::ValuesIn(CEILINGS),
                         [](const testing::TestParamInfo<ceiling_case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// Every failure: its message, its status, outputs unwritten, and (checked
// by the fixture and the fake file system) no pages left and no handle
// open. The second file is where most rows fail, so that a first file's
// block exists to be released.
struct failure_case {
  const char* what;
  const char* service;
  unsigned nth;
  efi_status fault;
  std::string message;
  efi_status result;
};

const failure_case FAILURES[] = {
    {"file system protocol", "HandleProtocol", 1, EFI_UNSUPPORTED,
     "ERROR: Failed to handle fs_proto", EFI_UNSUPPORTED},
    {"volume", "Fs.OpenVolume", 1, EFI_MEDIA_CHANGED, "ERROR: Failed to open volume",
     EFI_MEDIA_CHANGED},
    {"open", "File.Open", 2, EFI_NOT_FOUND, "ERROR: Failed to open file: b.dtb", EFI_NOT_FOUND},
    {"file info", "File.GetInfo", 2, EFI_DEVICE_ERROR, "ERROR: Failed to get file info",
     EFI_DEVICE_ERROR},
    {"first file info", "File.GetInfo", 1, EFI_DEVICE_ERROR, "ERROR: Failed to get file info",
     EFI_DEVICE_ERROR},
    {"allocation", "AllocatePages", 2, EFI_OUT_OF_RESOURCES,
     "ERROR: Failed to allocate memory for files", EFI_OUT_OF_RESOURCES},
    {"read", "File.Read", 4, EFI_DEVICE_ERROR, "ERROR: Failed to read file", EFI_DEVICE_ERROR},
};

class OptionFileFailures : public stub_test_with_param<failure_case> {};

TEST_P(OptionFileFailures, Row) {
  const failure_case& c = GetParam();
  fw.add_memory(0x60000000, 0x100);
  fake_file_system fs(fw);
  fs.read_chunk = 4096;
  fs.files[u"a.dtb"] = pattern(5000, 1);
  fs.files[u"b.dtb"] = pattern(5000, 2);
  fw.fail(c.service, c.nth, c.fault);
  fw.set_load_options(u"dtb=a.dtb dtb=b.dtb");
  uint32_t address = UNTOUCHED, size = UNTOUCHED;
  EXPECT_EQ(load_files_from_option(&fw.loaded_image(), PREFIX, 8, 0xFFFFFFFF,
                                   0xFFFFFFFF, &address, &size),
            c.result);
  EXPECT_EQ(fw.output_ascii(), logged(c.message));
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
  EXPECT_TRUE(fw.page_blocks().empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, OptionFileFailures, testing::ValuesIn(FAILURES),
                         [](const testing::TestParamInfo<failure_case>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

// What the file system itself reports can fail the load too: an own name
// longer than the record holds, a file shorter than its information says
// (a read that succeeds with nothing must not loop for ever), and sizes
// that add up past 4 GiB (which must not wrap round to a small block).
TEST_F(OptionFiles, FileSystemAnswersThatFail) {
  struct answer {
    const char* what;
    std::u16string info_name;
    uint64_t info_size;  // 0: the data's size
    std::string message;
    efi_status result;
  };
  const answer answers[] = {
      {"own name too long", std::u16string(257, u'n'), 0, "ERROR: Failed to get file info",
       EFI_BUFFER_TOO_SMALL},
      {"shorter than said", u"", 6000, "ERROR: Failed to read file", EFI_END_OF_FILE},
      {"total past 4 GiB", u"", 0xFFFFF001, "ERROR: Failed to allocate memory for files",
       EFI_OUT_OF_RESOURCES},
      {"total just below 4 GiB", u"", 0xFFFFE000, "ERROR: Failed to allocate memory for files",
       EFI_NOT_FOUND},
  };
  for (const answer& a : answers) {
    SCOPED_TRACE(a.what);
    fake_file_system fs(fw);
    fs.files[u"a.dtb"] = pattern(5000, 1);
    fs.files[u"b.dtb"] = pattern(5000, 2);
    if (!a.info_name.empty()) fs.info_names[u"b.dtb"] = a.info_name;
    if (a.info_size) fs.info_sizes[u"b.dtb"] = a.info_size;
    fw.clear_output();
    address = size = UNTOUCHED;
    EXPECT_EQ(load(u"dtb=a.dtb dtb=b.dtb"), a.result);
    EXPECT_EQ(fw.output_ascii(), logged(a.message));
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_TRUE(fw.page_blocks().empty());
    fw.remove_protocol(fw.image_device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  }
}

// A name that is a directory opens, but is no file: it fails as a name
// that cannot be opened, before anything is read from it, and the message
// names it as asked (GetInfo's own name is only its last component). A
// directory reads as records of odd lengths; an empty one as nothing.
TEST_F(OptionFiles, ADirectoryIsNoFile) {
  for (const bytes& records : {concat(pattern(0x54, 3), pattern(0x56, 4)), bytes{}}) {
    SCOPED_TRACE(records.size());
    fake_file_system fs(fw);
    fs.files[u"a.dtb"] = pattern(5000, 1);
    fs.files[u"efi\\boot"] = records;
    fs.info_attributes[u"efi\\boot"] = EFI_FILE_DIRECTORY;
    fw.clear_output();
    address = size = UNTOUCHED;
    const size_t reads = fw.calls("File.Read");
    EXPECT_EQ(load(u"dtb=a.dtb dtb=\\efi\\boot"), EFI_NOT_FOUND);
    EXPECT_EQ(fw.output_ascii(), logged("ERROR: Failed to open file: efi\\boot"));
    EXPECT_EQ(fs.opened, (std::vector<std::u16string>{u"a.dtb", u"efi\\boot"}));
    EXPECT_EQ(fw.calls("File.Read") - reads, 1u) << "only the first file is read";
    EXPECT_EQ(address, UNTOUCHED);
    EXPECT_EQ(size, UNTOUCHED);
    EXPECT_TRUE(fw.page_blocks().empty());
    fw.remove_protocol(fw.image_device_handle(), EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  }
}

// A Read that claims more bytes than it was asked for fails as a read: the
// position must not run past the block (the file system holds more than
// GetInfo said, so a further Read would have something to write there).
TEST_F(OptionFiles, AReadClaimingMoreThanAskedFails) {
  // Memory right above the block, which comes from the top of 0x90000000.
  fw.add_memory(0x90100000, 2, EfiReservedMemoryType);
  const auto* above = reinterpret_cast<const uint8_t*>(uintptr_t(0x90100000));
  fake_file_system fs(fw);
  fs.files[u"a.dtb"] = pattern(8192, 1);
  fs.info_sizes[u"a.dtb"] = 4096;
  fs.read_over_report = 1;
  EXPECT_EQ(load(u"dtb=a.dtb"), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.output_ascii(), logged("ERROR: Failed to read file"));
  EXPECT_EQ(fw.calls("File.Read"), 1u);
  ASSERT_EQ(allocations().size(), 1u);
  EXPECT_EQ(allocations()[0].address_out, 0x900FF000u);
  EXPECT_EQ(std::count(above, above + 8192, 0), 8192) << "written past the block";
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_TRUE(fw.page_blocks().empty());
}

// A file that GetInfo reports as nearly 4 GiB: its page rounding must not
// wrap round to "no pages needed" and send the read to address 0.
TEST_F(OptionFiles, HugeFirstFileIsAskedForInFull) {
  fake_file_system fs(fw);
  fs.files[u"a.dtb"] = pattern(10, 1);
  fs.info_sizes[u"a.dtb"] = 0xFFFFFFFF;
  EXPECT_EQ(load(u"dtb=a.dtb"), EFI_NOT_FOUND);
  ASSERT_EQ(allocations().size(), 1u);
  EXPECT_EQ(allocations()[0].pages, 0x100000u);
  EXPECT_EQ(fw.calls("File.Read"), 0u);
}

TEST_F(OptionFiles, NullOutputs) {
  fake_file_system fs(fw);
  fw.set_load_options(u"dtb=a.dtb");
  EXPECT_EQ(load_files_from_option(&fw.loaded_image(), PREFIX, 8, 0xFFFFFFFF,
                                   0xFFFFFFFF, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_from_option(&fw.loaded_image(), PREFIX, 8, 0xFFFFFFFF,
                                   0xFFFFFFFF, &address, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.call_log().empty());
  EXPECT_EQ(size, UNTOUCHED);
}

}  // namespace
