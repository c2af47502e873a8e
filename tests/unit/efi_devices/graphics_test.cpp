// Graphics output and the screen-information table against fake graphics
// outputs, the fake console input and the fake timer.
#include "efi_stub/graphics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/fake_protocols.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

// Short names keep the mode tables below to one line a mode. In a resolution request the format
// number 0 picks RGB and 1 picks BGR, as the ResolutionRgb and ResolutionBgr cases show.
constexpr uint32_t RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr uint32_t BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr uint32_t MASK = PixelBitMask;
constexpr uint32_t BLT = PixelBltOnly;
// Masks in the order red, green, blue, reserved. Red has 5 bits from bit 11, green 6 from bit 5
// and blue 5 from bit 0, so the depth comes to 16.
constexpr efi_pixel_bitmask RGB565 = {0xF800, 0x07E0, 0x001F, 0};
// There is no reserved mask, so the depth is 24 and not the 32 that RGB and BGR count as. This is
// what lets a request for depth 24 tell mode 6 of MODES from modes 1 and 5.
constexpr efi_pixel_bitmask RGB888 = {0xFF0000, 0x00FF00, 0x0000FF, 0};

// Two bases that differ, so the base in the record tells which output was described. Both lie
// below 4 GiB, which keeps the high half of the base at 0.
constexpr uint64_t FB_A = 0x90000000;
constexpr uint64_t FB_B = 0x98000000;

// Wraps a message in the prefix and line end the stub prints, so the case tables hold only the
// text itself.
std::string line(const char* text) { return std::string("EFI stub: ") + text + "\r\n"; }

template <class T>
std::string case_name(const testing::TestParamInfo<T>& info) {
  // The result becomes part of the test's name, so each what must be unique within its suite and
  // made of letters, digits and underscores only.
  return info.param.what;
}

// Stands for the buffer size a caller learned from its own size probe. Passing a count that
// differs from the number of fake outputs plays a handle that came or went after that probe.
efi_uintn handle_bytes(size_t outputs) { return efi_uintn(outputs * sizeof(efi_handle)); }

class Graphics : public stub_test {
 protected:
  // Starts as all zeros, so a test can compare it with a zeroed record to show that a failed setup
  // wrote nothing to it.
  screen_info_record record{};
  efi_status setup(size_t outputs) {
    return setup_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                 handle_bytes(outputs));
  }
};

// ----- the table

TEST_F(Graphics, CreatedZeroedInRuntimeDataAndInstalled) {
  screen_info_record* r = create_screen_info_table();
  ASSERT_NE(r, nullptr);
  keep_pool(r);
  EXPECT_EQ(fw.table(SCREEN_INFO_TABLE_GUID), r);
  ASSERT_EQ(fw.pool_blocks().size(), 1u);
  EXPECT_EQ(fw.pool_blocks()[0].size, 64u);
  EXPECT_EQ(fw.pool_blocks()[0].type, EfiRuntimeServicesData);
  const auto* bytes = reinterpret_cast<const uint8_t*>(r);
  // The pool is not assumed to come zeroed: all 64 bytes are compared, so padding and unset fields
  // count too.
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 64), std::vector<uint8_t>(64, 0));
}

TEST_F(Graphics, CreateFailuresLeaveNothing) {
  for (const char* service : {"AllocatePool", "InstallConfigurationTable"}) {
    SCOPED_TRACE(service);
    // The fault is set on the next call, counted from the calls already made, so it hits the right
    // one in either pass of the loop.
    fw.fail(service, fw.calls(service) + 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_screen_info_table(), nullptr);
    EXPECT_EQ(fw.table(SCREEN_INFO_TABLE_GUID), nullptr);
    // In the second pass the allocation succeeds and the installation fails, so an empty pool
    // shows that the block was given back.
    EXPECT_TRUE(fw.pool_blocks().empty());
  }
  EXPECT_EQ(fw.output_ascii(), "");
}

TEST_F(Graphics, DestroyRemovesAndFrees) {
  // Null must cause no firmware call at all. This has to come first, because creating a table
  // fills the call log.
  destroy_screen_info_table(nullptr);
  EXPECT_TRUE(fw.call_log().empty());
  screen_info_record* r = create_screen_info_table();
  ASSERT_NE(r, nullptr);
  destroy_screen_info_table(r);
  EXPECT_EQ(fw.table(SCREEN_INFO_TABLE_GUID), nullptr);
  EXPECT_TRUE(fw.pool_blocks().empty());
}

// A table the firmware will not remove keeps its record: freed, the table
// would point into freed pool.
TEST_F(Graphics, RecordOfATableNotRemovedStays) {
  screen_info_record* r = create_screen_info_table();
  ASSERT_NE(r, nullptr);
  fw.fail("InstallConfigurationTable", 2, EFI_DEVICE_ERROR);
  destroy_screen_info_table(r);
  EXPECT_EQ(fw.table(SCREEN_INFO_TABLE_GUID), r);
  EXPECT_EQ(fw.calls("FreePool"), 0u);
  EXPECT_TRUE(fw.is_pool_block(r));
  keep_pool(r);
}

// ----- choosing the output

struct output_spec {
  uint32_t pixel_format;
  bool console;
};

// One row of outputs, in the order in which they are created, with an optional fault and the index
// that must win.
struct choice_case {
  const char* what;
  std::vector<output_spec> outputs;
  const char* fault;  // a HandleProtocol call that fails, or null
  // Counts from 1. Each usable output takes two HandleProtocol calls, graphics and then console,
  // so 2 means the first output's console lookup.
  unsigned fault_nth;
  int chosen;  // index of the output described, -1: EFI_NOT_FOUND
};

using OutputChoice = stub_test_with_param<choice_case>;

// Gives each output a width and a base that depend on its index, so the record alone shows which
// one was picked. Output 1, for example, is 648 pixels wide with its base at 0x91000000.
TEST_P(OutputChoice, ByConsoleThenOrder) {
  const choice_case& c = GetParam();
  std::vector<std::unique_ptr<fake_graphics_output>> outputs;
  for (size_t i = 0; i < c.outputs.size(); ++i)
    outputs.push_back(std::make_unique<fake_graphics_output>(
        fw, std::vector<fake_graphics_mode>{{640 + 8 * uint32_t(i), 480, c.outputs[i].pixel_format, {}, 0}},
        0, FB_A + 0x1000000 * i, c.outputs[i].console));
  if (c.fault) fw.fail(c.fault, c.fault_nth, EFI_DEVICE_ERROR);
  screen_info_record record{};
  efi_status status = setup_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID,
                                            handle_bytes(outputs.size()));
  if (c.chosen < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    screen_info_record zero{};
    // When no output is usable the caller's record must stay as it was, down to the last byte.
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
  } else {
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(record.fb_base_low, FB_A + 0x1000000 * c.chosen);
    EXPECT_EQ(record.fb_width, 640 + 8 * c.chosen);
  }
  // Without a request the chosen output keeps its mode, and the outputs passed over are not
  // touched either.
  for (auto& o : outputs) EXPECT_TRUE(o->set_mode_calls.empty());
  EXPECT_EQ(fw.output_ascii(), "");
}

// A usable output that is also a console beats an earlier one that is not; without such an output
// the first usable one wins. Being the console does not help an output whose format is unusable,
// as the blt-only and format 4 rows show.
INSTANTIATE_TEST_SUITE_P(
    Outputs, OutputChoice,
    testing::Values(
        choice_case{"ConsoleChosenEvenLater", {{BGR, false}, {RGB, true}}, nullptr, 0, 1},
        choice_case{"FirstWithoutConsole", {{BGR, false}, {RGB, false}}, nullptr, 0, 0},
        choice_case{"BltOnlyConsoleNeverChosen", {{BLT, true}, {BGR, false}}, nullptr, 0, 1},
        choice_case{"BitMaskUsable", {{BLT, false}, {MASK, false}}, nullptr, 0, 1},
        choice_case{"FormatFourUnusable", {{PixelFormatMax, true}}, nullptr, 0, -1},
        choice_case{"NoneUsable", {{BLT, true}, {BLT, false}}, nullptr, 0, -1},
        // The first output's protocol lookup fails: the walk goes on.
        choice_case{"LookupFailureSkipped", {{BGR, true}, {RGB, false}}, "HandleProtocol", 1, 1},
        // The console lookup of a usable output fails: it is remembered.
        choice_case{"ConsoleLookupFailure", {{BGR, true}, {RGB, false}}, "HandleProtocol", 2, 0}),
    case_name<choice_case>);

TEST_F(Graphics, HandleBufferFailures) {
  fake_graphics_output a(fw, {{800, 600, BGR, {}, 0}}, 0, FB_A);
  fake_graphics_output b(fw, {{800, 600, BGR, {}, 0}}, 0, FB_B);
  fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup(2), EFI_OUT_OF_RESOURCES);
  // The handle buffer is allocated before the handles are asked for, so a failed allocation ends
  // the setup with LocateHandle not yet called.
  EXPECT_EQ(fw.calls("LocateHandle"), 0u);
  fw.fail("LocateHandle", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(setup(2), EFI_DEVICE_ERROR);
  // A handle added after the caller's size probe.
  EXPECT_EQ(setup(1), EFI_BUFFER_TOO_SMALL);
  // Checked once after all three failures: none of them may have written to the record.
  screen_info_record zero{};
  EXPECT_EQ(std::memcmp(&record, &zero, sizeof record), 0);
  EXPECT_EQ(fw.output_ascii(), "");
}

// A handle gone since the caller's size probe: only the handles that
// LocateHandle returned are walked, not the rest of the buffer.
TEST_F(Graphics, OnlyTheHandlesReturnedAreWalked) {
  fake_graphics_output a(fw, {{800, 600, BGR, {}, 0}}, 0, FB_A);
  fake_graphics_output b(fw, {{800, 600, BGR, {}, 0}}, 0, FB_B);
  // The buffer has room for three handles but only two outputs exist. Walking the whole buffer
  // would read a slot that LocateHandle did not fill.
  ASSERT_EQ(setup(3), EFI_SUCCESS);
  EXPECT_EQ(fw.calls("HandleProtocol"), 4u);  // graphics and console, each
  EXPECT_EQ(record.fb_base_low, FB_A);
}

// A firmware that reports more handle bytes than the buffer it was given:
// only the buffer's handles are walked.
efi_uintn reported_handle_bytes;

struct over_report_case {
  const char* what;
  efi_uintn reported;  // bytes LocateHandle reports, for a buffer of two handles
};

using HandleOverReport = stub_test_with_param<over_report_case>;

TEST_P(HandleOverReport, WalksOnlyTheBuffer) {
  fake_graphics_output a(fw, {{800, 600, BGR, {}, 0}}, 0, FB_A);
  fake_graphics_output b(fw, {{800, 600, BGR, {}, 0}}, 0, FB_B);
  reported_handle_bytes = GetParam().reported;
  fw.boot_services()->LocateHandle = [](efi_locate_search_type type, const efi_guid* guid,
                                        void* key, efi_uintn* size, efi_handle* buffer) {
    efi_status status = fake_firmware::current().locate_handle(type, guid, key, size, buffer);
    if (buffer != nullptr && status == EFI_SUCCESS) *size = reported_handle_bytes;
    return status;
  };
  screen_info_record record{};
  ASSERT_EQ(setup_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes(2)),
            EFI_SUCCESS);
  EXPECT_EQ(fw.calls("HandleProtocol"), 4u);  // graphics and console, each
  EXPECT_EQ(record.fb_base_low, FB_A);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HandleOverReport,
                         testing::Values(over_report_case{"OneHandleMore", 12},
                                         over_report_case{"APageMore", 8 + 4096},
                                         over_report_case{"AllOnes", 0xFFFFFFFF}),
                         case_name<over_report_case>);

// ----- choosing the mode

// One output's modes; the current one is 4.
const std::vector<fake_graphics_mode> MODES = {
    {800, 600, RGB, {}, 0},       // 0
    {1024, 768, BGR, {}, 0},      // 1
    {800, 600, MASK, RGB565, 0},  // 2
    {1280, 1024, BLT, {}, 0},     // 3
    {640, 480, BGR, {}, 0},       // 4
    {1024, 768, RGB, {}, 0},      // 5
    {1024, 768, MASK, RGB888, 0}, // 6
    {800, 600, BGR, {}, 0},       // 7
};

// Only the mode number counts here; the format of -1 and the depth of 0 are the values that ask
// for nothing in particular.
graphics_request_record mode_request(uint32_t n) { return {GRAPHICS_REQUEST_MODE, n, 0, -1, 0}; }
// With the defaults, a format of -1 and a depth of 0, a mode matches on width and height alone.
graphics_request_record resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
  return {GRAPHICS_REQUEST_RESOLUTION, w, h, format, depth};
}
graphics_request_record kind(uint32_t k) { return {k, 0, 0, -1, 0}; }

// A row gives the modes and the request, then what must be seen afterwards: the current mode, the
// SetMode call, the printed message and the number of queries.
struct request_case {
  const char* what;
  std::vector<fake_graphics_mode> modes;
  uint32_t current;
  graphics_request_record request;
  const char* fault;
  unsigned fault_nth;
  uint32_t mode_after;
  // Whether SetMode is called, not whether it works: in SetModeFails it is true while mode_after
  // stays at 4.
  bool set_mode;
  const char* message;  // null: nothing printed
  int queries;          // QueryMode calls, -1: not checked
};

using ModeRequest = stub_test_with_param<request_case>;

TEST_P(ModeRequest, Applied) {
  const request_case& c = GetParam();
  fake_graphics_output gop(fw, c.modes, c.current, FB_A);
  graphics_request = c.request;
  if (c.fault) fw.fail(c.fault, c.fault_nth, EFI_DEVICE_ERROR);
  screen_info_record record{};
  // Success is demanded in every row, also where the request is refused. A bad request costs only
  // a message, and the current mode is then described, so the machine still gets a usable record.
  ASSERT_EQ(setup_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes(1)),
            EFI_SUCCESS);
  EXPECT_EQ(gop.mode.Mode, c.mode_after);
  EXPECT_EQ(fw.calls("Gop.SetMode"), c.set_mode ? 1u : 0u);
  // With a fault set, the list of modes is not compared, since the call count above already shows
  // the attempt.
  if (c.set_mode && !c.fault) {
    EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{c.mode_after});
  }
  EXPECT_EQ(fw.output_ascii(), c.message ? line(c.message) : "");
  if (c.queries >= 0) {
    EXPECT_EQ(fw.calls("Gop.QueryMode"), unsigned(c.queries));
  }
  // The record describes the mode current afterwards.
  EXPECT_EQ(record.fb_width, c.modes[c.mode_after].width);
  EXPECT_EQ(record.fb_height, c.modes[c.mode_after].height);
  // The request is only read: its kind must still be there after the setup.
  EXPECT_EQ(graphics_request.kind, c.request.kind);
}

// Mode 1 has 786432 pixels against 480000 but 16 bits against 32. The automatic choice must take
// it, so area counts before depth.
const std::vector<fake_graphics_mode> LARGER_16_BIT = {{800, 600, BGR, {}, 0},
                                                       {1024, 768, MASK, RGB565, 0}};
// Equal areas with depths of 16 and 32, so only the depth can decide, and it must outweigh the
// lower mode number.
const std::vector<fake_graphics_mode> DEPTH_TIE = {{1024, 768, MASK, RGB565, 0},
                                                   {1024, 768, BGR, {}, 0}};

// The query counts show how far a search goes. A match on 1024x768 stops after modes 0 and 1, so 2
// queries; a search without a match asks about the other seven of the eight modes, since the
// current one is known without a query. The automatic choice has to see them all, so it also takes
// 7. In ResolutionQueryFailurePassedOver the second query is mode 1's, which leaves mode 5 as the
// next match.
INSTANTIATE_TEST_SUITE_P(
    Requests, ModeRequest,
    testing::Values(
        request_case{"None", MODES, 4, kind(GRAPHICS_REQUEST_NONE), nullptr, 0, 4, false, nullptr, 0},
        request_case{"KindAboveList", MODES, 4, kind(5), nullptr, 0, 4, false, nullptr, 0},
        request_case{"ModeIsCurrent", MODES, 4, mode_request(4), nullptr, 0, 4, false, nullptr, 0},
        request_case{"Mode", MODES, 4, mode_request(2), nullptr, 0, 2, true, nullptr, 1},
        request_case{"ModeOutOfRange", MODES, 4, mode_request(8), nullptr, 0, 4, false,
                     "ERROR: Requested mode is invalid", 0},
        request_case{"ModeQueryFails", MODES, 4, mode_request(2), "Gop.QueryMode", 1, 4, false,
                     "ERROR: Couldn't get mode information", 1},
        request_case{"ModeBltOnly", MODES, 4, mode_request(3), nullptr, 0, 4, false,
                     "ERROR: Invalid PixelFormat", 1},
        request_case{"SetModeFails", MODES, 4, mode_request(2), "Gop.SetMode", 1, 4, true,
                     "ERROR: Failed to set requested mode", 1},
        request_case{"ResolutionFirstMatch", MODES, 4, resolution(1024, 768), nullptr, 0, 1, true,
                     nullptr, 2},
        request_case{"ResolutionRgb", MODES, 4, resolution(1024, 768, 0), nullptr, 0, 5, true,
                     nullptr, -1},
        request_case{"ResolutionBgr", MODES, 4, resolution(800, 600, 1), nullptr, 0, 7, true,
                     nullptr, -1},
        request_case{"ResolutionDepth24", MODES, 4, resolution(1024, 768, -1, 24), nullptr, 0, 6,
                     true, nullptr, -1},
        request_case{"ResolutionDepth16", MODES, 4, resolution(800, 600, -1, 16), nullptr, 0, 2,
                     true, nullptr, -1},
        // Mode 0 would match too, but the current mode is looked at first.
        request_case{"ResolutionCurrentMatches", MODES, 7, resolution(800, 600), nullptr, 0, 7,
                     false, nullptr, 0},
        request_case{"ResolutionBltNeverMatches", MODES, 4, resolution(1280, 1024), nullptr, 0, 4,
                     false, "ERROR: Couldn't find requested mode", 7},
        request_case{"ResolutionNone", MODES, 4, resolution(1920, 1080), nullptr, 0, 4, false,
                     "ERROR: Couldn't find requested mode", 7},
        // Mode 1's query fails: the search passes it over.
        request_case{"ResolutionQueryFailurePassedOver", MODES, 4, resolution(1024, 768),
                     "Gop.QueryMode", 2, 5, true, nullptr, -1},
        // Three modes of 1024x768; 1 and 5 have depth 32: the lower wins.
        request_case{"AutoLargest", MODES, 4, kind(GRAPHICS_REQUEST_AUTO), nullptr, 0, 1, true,
                     nullptr, 7},
        request_case{"AutoCurrentKeptOnATie", MODES, 5, kind(GRAPHICS_REQUEST_AUTO), nullptr, 0, 5,
                     false, nullptr, 7},
        request_case{"AutoLargerAreaSmallerDepth", LARGER_16_BIT, 0, kind(GRAPHICS_REQUEST_AUTO),
                     nullptr, 0, 1, true, nullptr, 1},
        request_case{"AutoDepthBreaksATie", DEPTH_TIE, 0, kind(GRAPHICS_REQUEST_AUTO), nullptr, 0,
                     1, true, nullptr, 1}),
    case_name<request_case>);

// A QueryMode block shorter than the fields read (resolution, pixel
// format and masks, 32 bytes) is a failed query: passed over, and freed.
struct short_info_case {
  const char* what;
  uint32_t mode;       // the mode whose block is short
  uint32_t info_size;
  graphics_request_record request;
  uint32_t mode_after;
  const char* message;
};

using ShortModeInfo = stub_test_with_param<short_info_case>;

TEST_P(ShortModeInfo, CountsAsAFailedQuery) {
  const short_info_case& c = GetParam();
  fake_graphics_output gop(fw, MODES, 4, FB_A);
  gop.info_sizes[c.mode] = c.info_size;
  graphics_request = c.request;
  screen_info_record record{};
  ASSERT_EQ(setup_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes(1)),
            EFI_SUCCESS);
  EXPECT_EQ(gop.mode.Mode, c.mode_after);
  EXPECT_EQ(fw.output_ascii(), c.message ? line(c.message) : "");
  EXPECT_TRUE(fw.misuse().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ShortModeInfo,
    testing::Values(
        // Mode 3 is PixelBltOnly; cut before its format, it would read as usable.
        short_info_case{"FormatCutOff", 3, 12, mode_request(3), 4,
                        "ERROR: Couldn't get mode information"},
        short_info_case{"MasksCutOff", 2, 28, mode_request(2), 4,
                        "ERROR: Couldn't get mode information"},
        short_info_case{"LastMaskByteCutOff", 2, 31, mode_request(2), 4,
                        "ERROR: Couldn't get mode information"},
        // Everything read is there; PixelsPerScanLine is not read from it.
        short_info_case{"EveryFieldRead", 2, 32, mode_request(2), 2, nullptr},
        // The largest mode, were its format read from past the block.
        short_info_case{"AutoPassesOver", 3, 12, kind(GRAPHICS_REQUEST_AUTO), 1, nullptr},
        short_info_case{"ResolutionPassesOver", 1, 12, resolution(1024, 768), 5, nullptr}),
    case_name<short_info_case>);

TEST_F(Graphics, QueryModeBlocksAreFreed) {
  fake_graphics_output gop(fw, MODES, 4, FB_A);
  graphics_request = kind(GRAPHICS_REQUEST_AUTO);
  ASSERT_EQ(setup(1), EFI_SUCCESS);
  EXPECT_EQ(fw.calls("Gop.QueryMode"), 7u);
  // Each successful QueryMode hands over a pool block that the caller must free, so there is one
  // FreePool for every query; the one extra is for the handle buffer.
  EXPECT_EQ(fw.calls("FreePool"), 7u + 1);  // and the handle buffer
}

// ----- the mode list and its wait

const std::vector<fake_graphics_mode> LIST_MODES = {
    {800, 600, RGB, {}, 0},
    {1024, 768, BGR, {}, 0},
    {800, 600, MASK, RGB565, 0},
    {1280, 1024, BLT, {}, 0},
    {640, 480, PixelFormatMax, {}, 0},
    {320, 200, 0xFFFFFFFF, {}, 0},  // negative: usable, but of no known form
    {640, 480, MASK, {0, 0, 0, 0}, 0},
};

// The exact text, markers and spacing included. A mask mode shows its depth in place of a format
// name: RGB565 gives 16, while the empty masks of mode 6 give depth 0 and nothing after the dash.
// Modes 4 and 5 both read xxx, but only mode 4 is marked unusable.
const char LIST_TEXT[] =
    "Available graphics modes are 0-6\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 800x600-rgb\r\n"
    "Mode   1 * : Resolution 1024x768-bgr\r\n"
    "Mode   2   : Resolution 800x600-16\r\n"
    "Mode   3  -: Resolution 1280x1024-blt\r\n"
    "Mode   4  -: Resolution 640x480-xxx\r\n"
    "Mode   5   : Resolution 320x200-xxx\r\n"
    "Mode   6   : Resolution 640x480-\r\n"
    "\r\n"
    "Press any key to continue (or wait 10 seconds)\r\n";

// One way for the wait after the list to end. The two time-related fields tell a timeout of the
// timer event from the fixed pause used when no key can be read.
struct wait_case {
  const char* what;
  bool key;          // a key arrives after 1 s
  bool no_console_in;
  const char* fault;
  bool read_error;   // the message and the fixed pause
  uint64_t waited_us;
};

using ModeList = stub_test_with_param<wait_case>;

TEST_P(ModeList, PrintedThenWaits) {
  const wait_case& c = GetParam();
  fake_graphics_output gop(fw, LIST_MODES, 1, FB_A);
  graphics_request = kind(GRAPHICS_REQUEST_LIST);
  // Queued before the setup runs, because the wait takes place inside that call. The time is in
  // microseconds, so this is 1 second.
  if (c.key) fw.queue_key({0, u'x'}, 1000000);
  if (c.no_console_in) fw.remove_console_input();
  if (c.fault) fw.fail(c.fault, 1, EFI_DEVICE_ERROR);
  screen_info_record record{};
  ASSERT_EQ(setup_graphics_output(&record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes(1)),
            EFI_SUCCESS);
  std::string expected = LIST_TEXT;
  if (c.read_error) expected += line("ERROR: Unable to read key, continuing in 10 seconds");
  EXPECT_EQ(fw.output_ascii(), expected);
  // The fake clock moves only through waits and stalls here, so its reading is the whole time
  // spent. A plain timeout and the fixed pause both take 10 seconds, which is why the stalls are
  // checked separately.
  EXPECT_EQ(fw.now_us(), c.waited_us);
  EXPECT_EQ(fw.stall_calls(), c.read_error ? std::vector<uint32_t>{KEY_WAIT_MICROSECONDS}
                                           : std::vector<uint32_t>{});
  // The timer event must be closed on every path, including the ones where setting the timer,
  // waiting or reading the key fails.
  EXPECT_EQ(fw.open_events(), 0u);
  EXPECT_TRUE(gop.set_mode_calls.empty());
  // Listing the modes is no reason to skip the record: mode 1, still current, is described as
  // usual.
  EXPECT_EQ(record.fb_width, 1024);
}

// A failure before the wait costs just the 10 second pause. In ReadKeyFails the key has already
// taken 1 second to arrive, so the total is 1000000 + 10000000 = 11000000.
INSTANTIATE_TEST_SUITE_P(
    Waits, ModeList,
    testing::Values(wait_case{"KeyEndsTheWait", true, false, nullptr, false, 1000000},
                    wait_case{"Timeout", false, false, nullptr, false, 10000000},
                    wait_case{"NoConsoleInput", true, true, nullptr, true, 10000000},
                    wait_case{"CreateEventFails", true, false, "CreateEvent", true, 10000000},
                    wait_case{"SetTimerFails", true, false, "SetTimer", true, 10000000},
                    wait_case{"WaitFails", true, false, "WaitForEvent", true, 10000000},
                    wait_case{"ReadKeyFails", true, false, "ConIn.ReadKeyStroke", true, 11000000}),
    case_name<wait_case>);

// Checks the wait alone, first with a key after 250 microseconds and then without one.
TEST_F(Graphics, WaitForKeyReadsTheKeyOnATenthMicrosecondTimer) {
  fw.queue_key({0x17, 0}, 250);
  efi_input_key key{};
  EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_SUCCESS);
  EXPECT_EQ(key.ScanCode, 0x17);
  const auto& events = fw.event_calls();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, EVT_TIMER);
  EXPECT_EQ(events[0].value, 0u);  // NotifyTpl
  EXPECT_FALSE(events[0].has_notify);
  EXPECT_EQ(events[1].type, TimerRelative);
  // Timer events count in units of 100 ns, so the 1000 microseconds asked for become 1000 * 10 =
  // 10000.
  EXPECT_EQ(events[1].value, 10000u);
  // The key has been read, so the second wait runs its full length and the clock ends at 250 +
  // 1000 = 1250.
  EXPECT_EQ(wait_for_key_or_timeout(1000, &key), EFI_TIMEOUT);
  EXPECT_EQ(fw.now_us(), 1250u);
  EXPECT_EQ(fw.open_events(), 0u);
}

// ----- the record

struct record_case {
  const char* what;
  fake_graphics_mode mode;
  uint8_t widths_shifts[8];  // red, green, blue, reserved: width then shift
  uint16_t depth;
  uint16_t stride;
};

using ScreenRecord = stub_test_with_param<record_case>;

TEST_P(ScreenRecord, DescribesTheCurrentMode) {
  const record_case& c = GetParam();
  fake_graphics_output gop(fw, {c.mode}, 0, FB_B);
  screen_info_record r{};
  ASSERT_EQ(setup_graphics_output(&r, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_bytes(1)),
            EFI_SUCCESS);
  EXPECT_EQ(r.display_kind, DISPLAY_KIND_FIRMWARE_FB);
  EXPECT_EQ(r.fb_width, uint16_t(c.mode.width));
  EXPECT_EQ(r.fb_height, uint16_t(c.mode.height));
  EXPECT_EQ(r.fb_base_low, FB_B);
  EXPECT_EQ(r.fb_base_high, 0u);
  EXPECT_EQ(r.caps, SCREEN_CAP_ALWAYS);
  EXPECT_EQ(r.page_count, 1);
  // Put together in the order of widths_shifts, so that all eight can be compared at once.
  const uint8_t colour[8] = {r.red_width, r.red_shift, r.green_width, r.green_shift,
                             r.blue_width, r.blue_shift, r.pad_width, r.pad_shift};
  EXPECT_EQ(std::vector<uint8_t>(colour, colour + 8),
            std::vector<uint8_t>(c.widths_shifts, c.widths_shifts + 8));
  EXPECT_EQ(r.fb_depth, c.depth);
  EXPECT_EQ(r.fb_stride, c.stride);
  // The size is built from the stride and height after they are cut to 16 bits, so a stride that
  // wrapped to 0 makes the size 0 as well.
  EXPECT_EQ(r.fb_size, uint32_t(c.stride) * uint16_t(c.mode.height));
  // Every byte the record does not set stays 0.
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  // Half-open ranges of byte offsets: 0x00 to 0x0F covers bytes 0 to 14. They are the gaps between
  // the fields checked above and must change along with the record's layout.
  for (auto [from, to] : {std::pair{0x00, 0x0F}, {0x10, 0x12}, {0x20, 0x24}, {0x2E, 0x32},
                          {0x34, 0x36}, {0x3E, 0x40}})
    for (int i = from; i < to; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
}

// The stride is the line length times the depth, in bytes: 1032 * 4 = 4128 for Rgb and 808 * 2 =
// 1616 for BitMask565. Where the line length is given as 0 the width counts, so 800 * 4 = 3200. In
// BitMaskWithHoles red 0x101 spans bits 0 to 8 and so is 9 wide, the depth is 9 + 4 + 8 + 4 = 25,
// and 100 * 25 / 8 is rounded down to 312. WideModeTruncated keeps 0x10 of 0x10010, so 16 * 4 =
// 64.
INSTANTIATE_TEST_SUITE_P(
    Formats, ScreenRecord,
    testing::Values(
        record_case{"Rgb", {1024, 768, RGB, {}, 1032}, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 4128},
        record_case{"Bgr", {800, 600, BGR, {}, 0}, {8, 16, 8, 8, 8, 0, 8, 24}, 32, 3200},
        // Any format but 0 and 2 reads as blue-green-red.
        record_case{"NegativeFormat", {800, 600, 0x80000000, {}, 0}, {8, 16, 8, 8, 8, 0, 8, 24},
                    32, 3200},
        record_case{"BitMask565", {800, 600, MASK, RGB565, 808}, {5, 11, 6, 5, 5, 0, 0, 0}, 16,
                    1616},
        // A width spans holes; the depth is the sum of the four widths.
        record_case{"BitMaskWithHoles",
                    {100, 50, MASK, {0x00000101, 0x0000F000, 0x00FF0000, 0xF0000000}, 100},
                    {9, 0, 4, 12, 8, 16, 4, 28}, 25, 312},
        // Width and height keep their low 16 bits.
        record_case{"WideModeTruncated", {0x10010, 0x10008, RGB, {}, 16}, {8, 0, 8, 8, 8, 16, 8, 24},
                    32, 64},
        // 16384 pixels of 4 bytes wrap the 16-bit stride, and the size, to 0.
        record_case{"StrideWraps", {16384, 8, RGB, {}, 16384}, {8, 0, 8, 8, 8, 16, 8, 24}, 32, 0}),
    case_name<record_case>);

// The base is split into 32-bit halves, 0x123456000 into 0x23456000 and 1, and the extra
// capability bit tells the reader that the high half counts.
TEST_F(Graphics, FrameBufferAboveFourGiB) {
  fake_graphics_output gop(fw, {{800, 600, BGR, {}, 0}}, 0, 0x123456000ull);
  ASSERT_EQ(setup(1), EFI_SUCCESS);
  EXPECT_EQ(record.fb_base_low, 0x23456000u);
  EXPECT_EQ(record.fb_base_high, 1u);
  EXPECT_EQ(record.caps, SCREEN_CAP_ALWAYS | SCREEN_CAP_HIGH_BASE);
  // Byte-exact at the unaligned places the kernel reads.
  const auto* b = reinterpret_cast<const uint8_t*>(&record);
  EXPECT_EQ(std::vector<uint8_t>(b + 0x18, b + 0x1C), (std::vector<uint8_t>{0x00, 0x60, 0x45, 0x23}));
  // Two little-endian fields side by side: the capabilities at 0x36, where both bits together give
  // 3, and the high half of the base at 0x3A.
  EXPECT_EQ(std::vector<uint8_t>(b + 0x36, b + 0x3E),
            (std::vector<uint8_t>{0x03, 0, 0, 0, 0x01, 0, 0, 0}));
}

// The record has to be filled in after the mode switch. Built from mode 4 it would say 640 pixels
// and 32 bits; mode 2 gives 800 pixels of 2 bytes, so a stride of 1600.
TEST_F(Graphics, RecordFollowsTheModeSet) {
  fake_graphics_output gop(fw, MODES, 4, FB_A);
  graphics_request = mode_request(2);
  ASSERT_EQ(setup(1), EFI_SUCCESS);
  EXPECT_EQ(record.fb_width, 800);
  EXPECT_EQ(record.fb_depth, 16);
  EXPECT_EQ(record.fb_stride, 1600);
}

TEST(GraphicsBits, MaskShiftWidthAndDepth) {
  struct bits_case {
    uint32_t mask;
    uint8_t shift, width;
  };
  // The width runs from the lowest set bit to the highest, whatever lies between: 0x8001 has two
  // bits set but is 16 wide. An empty mask has shift 0 and width 0.
  for (const bits_case& c : {bits_case{0, 0, 0}, {1, 0, 1}, {0x80000000, 31, 1},
                             {0xFFFFFFFF, 0, 32}, {0x07E0, 5, 6}, {0x8001, 0, 16}}) {
    // Filled with a value no case expects, so the empty mask passes only if both zeros are really
    // written.
    uint8_t shift = 0xEE, width = 0xEE;
    EXPECT_EQ(mask_shift_and_width(c.mask, &shift, &width), c.width) << std::hex << c.mask;
    EXPECT_EQ(shift, c.shift);
    EXPECT_EQ(width, c.width);
  }
  // This depth is the one used to match and rank modes, and it is not always the one in the
  // record. The masks of BitMaskWithHoles span 32 bits here, while the record adds up the widths
  // and says 25.
  EXPECT_EQ(pixel_depth_of(MASK, RGB565), 16);
  EXPECT_EQ(pixel_depth_of(MASK, {0, 0, 0, 0}), 0);
  // The span of the ORed masks, holes included.
  EXPECT_EQ(pixel_depth_of(MASK, {0x0F00, 0, 0x000F, 0}), 12);
  // The masks count only for the mask format; any given with another format are ignored and the
  // depth is 32.
  EXPECT_EQ(pixel_depth_of(RGB, RGB565), 32);
  EXPECT_EQ(pixel_depth_of(BLT, {}), 32);
}

}  // namespace
