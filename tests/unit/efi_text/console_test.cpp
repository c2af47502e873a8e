// Console output and the levelled log, as the fake firmware's console
// records them: one entry per OutputString call, in UTF-16 units.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi_stub/console.h"
#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

// UTF-16 units of ASCII text, each LF as CR LF, as the console receives it.
std::u16string console_text(const std::string& ascii) {
  std::u16string units;
  for (char c : ascii) {
    if (c == '\n') units += u'\r';
    // Going through uint8_t keeps a byte above 0x7F from being sign-extended where char is signed:
    // 0xC3 must become 0x00C3, not 0xFFC3.
    units += static_cast<char16_t>(static_cast<uint8_t>(c));
  }
  return units;
}

// Repeats a whole byte sequence, which the std::string count constructor cannot do for a
// multi-byte character.
std::string repeat(const char* piece, int count) {
  std::string text;
  for (int i = 0; i < count; i++) text += piece;
  return text;
}

using ConsoleTest = stub_test;

struct level_case {
  int32_t log_level;
  const char* format;
  bool shown;
  const char* expected;  // what reaches the console when shown
};

// A levelled text is shown when its level is below log_level: an error (3) passes at 4, a warning
// (4) does not, and level 0 is hidden at 0. Shown levelled texts get the "EFI stub: " prefix;
// plain and continuation texts do not.
const level_case LEVEL_CASES[] = {
    {7, LOG_ERROR "ERROR: bad %d\n", true, "EFI stub: ERROR: bad 5\n"},
    {7, LOG_WARNING "WARNING: w %d\n", true, "EFI stub: WARNING: w 5\n"},
    {7, LOG_INFO "Booting %d\n", true, "EFI stub: Booting 5\n"},
    {7, LOG_DEBUG "DEBUG: d %d\n", false, ""},
    {7, LOG_MARK "0zero %d", true, "EFI stub: zero 5"},
    {7, LOG_MARK "5five %d", true, "EFI stub: five 5"},
    {4, LOG_ERROR "ERROR: e %d", true, "EFI stub: ERROR: e 5"},
    {4, LOG_WARNING "WARNING: w %d", false, ""},
    {4, LOG_INFO "i %d", false, ""},
    {10, LOG_DEBUG "DEBUG: d %d", true, "EFI stub: DEBUG: d 5"},
    {10, LOG_INFO "i %d", true, "EFI stub: i 5"},
    {8, LOG_DEBUG "DEBUG: d %d", true, "EFI stub: DEBUG: d 5"},
    // Unlevelled and continuation texts need only log_level >= 0.
    {7, "plain %d\n", true, "plain 5\n"},
    {0, "plain %d", true, "plain 5"},
    {0, LOG_CONTINUE "more %d", true, "more 5"},
    {0, LOG_MARK "0zero %d", false, ""},
    {-1, "plain %d", false, ""},
    {-1, LOG_CONTINUE "more %d", false, ""},
    {-1, LOG_ERROR "ERROR: e %d", false, ""},
};

TEST_F(ConsoleTest, LevelsAgainstLogLevel) {
  for (const level_case& c : LEVEL_CASES) {
    SCOPED_TRACE(std::string("log_level ") + std::to_string(c.log_level) + ", format " + c.format);
    fw.clear_output();
    log_level = c.log_level;
    int32_t result = stub_log(c.format, 5);
    if (c.shown) {
      std::string text = c.expected;
      // The result leaves out the prefix and counts an LF once, although the console gets CR LF:
      // "EFI stub: Booting 5\n" has 20 characters and returns 10.
      size_t prefix = text.rfind("EFI stub: ", 0) == 0 ? 10 : 0;
      EXPECT_EQ(result, static_cast<int32_t>(text.size() - prefix));
      EXPECT_EQ(fw.output_text(), console_text(text));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(fw.output_calls().empty());
    }
  }
}

TEST_F(ConsoleTest, HiddenMessageReadsNoArgument) {
  // A pointer that faults if %s ever read it.
  EXPECT_EQ(stub_log(LOG_DEBUG "DEBUG: %s\n", reinterpret_cast<const char*>(8)), 0);
  // The call counter also counts calls that fail, so zero here means that no output was even
  // attempted.
  EXPECT_EQ(fw.calls("ConOut.OutputString"), 0u);
}

// Only some characters after the mark make a level. Otherwise the mark is ordinary text: it is
// printed, counted in the result, and no prefix is added.
TEST_F(ConsoleTest, MarksThatAreNoLevel) {
  struct mark_case {
    const char* format;
    std::u16string expected;
  };
  const mark_case cases[] = {
      {LOG_MARK "8x", u"\u0001" u"8x"},
      {LOG_MARK "9x", u"\u0001" u"9x"},
      {LOG_MARK, u"\u0001"},
      {LOG_MARK "Ax", u"\u0001" u"Ax"},
  };
  for (const mark_case& c : cases) {
    fw.clear_output();
    EXPECT_EQ(stub_log(c.format), static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(fw.output_text(), c.expected) << "format byte 1: " << static_cast<int>(c.format[1]);
  }
}

// The result is 0 as for a hidden message, so a caller cannot tell the two apart by it.
TEST_F(ConsoleTest, EmptyLevelledTextPrintsPrefixOnly) {
  EXPECT_EQ(stub_log(LOG_INFO "%s", ""), 0);
  EXPECT_EQ(fw.output_text(), u"EFI stub: ");
}

// The text buffer holds 255 bytes and a NUL, and the prefix does not use any of that room. With
// 256 bytes the final LF is lost, so the notice brings its own, and the result becomes -1 instead
// of a length.
TEST_F(ConsoleTest, TruncationAt256Bytes) {
  std::string text255(254, 'a');
  text255 += '\n';
  EXPECT_EQ(stub_log(LOG_INFO "%s", text255.c_str()), 255);
  EXPECT_EQ(fw.output_text(), console_text("EFI stub: " + text255));

  fw.clear_output();
  std::string text256(255, 'b');
  text256 += '\n';
  EXPECT_EQ(stub_log(LOG_INFO "%s", text256.c_str()), -1);
  EXPECT_EQ(fw.output_text(), console_text("EFI stub: " + std::string(255, 'b') + "[Message truncated]\n"));

  // Far beyond the buffer, through a width: still 255 bytes and the notice.
  fw.clear_output();
  EXPECT_EQ(stub_log("%1000d", 1), -1);
  EXPECT_EQ(fw.output_text(), console_text(std::string(255, ' ') + "[Message truncated]\n"));
}

// A well-formed sequence becomes one character. Otherwise just the first byte is output as a unit
// of the same value and decoding resumes at the next byte: E0 C3 A9 gives U+00E0, then C3 A9 still
// decodes to U+00E9.
TEST_F(ConsoleTest, Utf8ToUtf16Sequences) {
  struct sequence_case {
    std::string bytes;
    std::u16string units;
  };
  // The rows sit on both sides of the limits: E0 A0 80 is U+0800, while E0 9F BF would encode a
  // smaller value in three bytes and is refused. ED A0 80 (a surrogate) and F4 90 80 80 (above
  // U+10FFFF) are refused too.
  const sequence_case cases[] = {
      {"a\nb", u"a\r\nb"},
      {"a\r\nb", u"a\r\r\nb"},
      {"\xC3\x28", u"\u00C3\u0028"},
      {"\xC0\xAF", u"\u00C0\u00AF"},
      {"\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
      {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
      {"\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xE2\x82", u"\u00E2\u0082"},
      {"\xE0\xC3\xA9", u"\u00E0\u00E9"},
      {"\xE0\xA0\x80", u"\u0800"},
      {"\xE0\x9F\xBF", u"\u00E0\u009F\u00BF"},
      {"\xC2\x80", u"\u0080"},
      {"\xDF\xBF", u"\u07FF"},
      {"\xF0\x8F\xBF\xBF", u"\u00F0\u008F\u00BF\u00BF"},
      {"\xFF\xFE", u"\u00FF\u00FE"},
      {"\xF8\x88\x80\x80\x80", u"\u00F8\u0088\u0080\u0080\u0080"},
      {"\x80x", u"\u0080x"},
      {"\x01\x7F", u"\u0001\u007F"},
  };
  for (const sequence_case& c : cases) {
    fw.clear_output();
    console_write_utf8(c.bytes.c_str());
    ASSERT_EQ(fw.output_calls().size(), 1u) << "input " << testing::PrintToString(c.bytes);
    EXPECT_EQ(fw.output_calls()[0], c.units) << "input " << testing::PrintToString(c.bytes);
  }
}

// Chunks are measured in UTF-16 units, not bytes. One is sent once it holds at least 126, and a
// character's units stay together, so 125 units plus a CR LF or a surrogate pair make a call of
// 127. Empty text makes no call.
TEST_F(ConsoleTest, Chunking) {
  struct chunk_case {
    const char* name;
    std::string text;
    std::vector<size_t> call_units;
  };
  const chunk_case cases[] = {
      {"300 characters", std::string(300, 'x'), {126, 126, 48}},
      {"126 characters", std::string(126, 'x'), {126}},
      {"127 characters", std::string(127, 'x'), {126, 1}},
      {"125, LF, 1", std::string(125, 'x') + "\nx", {127, 1}},
      {"124, LF", std::string(124, 'x') + "\n", {126}},
      {"125, pair", std::string(125, 'x') + "\xF0\x9F\x98\x80", {127}},
      {"125, pair, 1", std::string(125, 'x') + "\xF0\x9F\x98\x80y", {127, 1}},
      {"three-byte characters", repeat("\xE2\x82\xAC", 130), {126, 4}},
      {"empty", "", {}},
  };
  for (const chunk_case& c : cases) {
    SCOPED_TRACE(c.name);
    fw.clear_output();
    console_write_utf8(c.text.c_str());
    std::vector<size_t> sizes;
    for (const std::u16string& call : fw.output_calls()) sizes.push_back(call.size());
    EXPECT_EQ(sizes, c.call_units);
    for (const std::u16string& call : fw.output_calls()) {
      // Neither a CR LF nor a surrogate pair is split between calls.
      EXPECT_NE(call.back(), u'\r');
      EXPECT_FALSE(call.back() >= 0xD800 && call.back() <= 0xDBFF);
    }
  }
}

// 300 characters need calls of 126, 126 and 48 units. The failed one is counted but leaves no
// recorded output, and the rest is still sent, without a retry.
TEST_F(ConsoleTest, FailedOutputStringIsIgnored) {
  fw.fail("ConOut.OutputString", 1, EFI_DEVICE_ERROR);
  console_write_utf8(std::string(300, 'x').c_str());
  EXPECT_EQ(fw.calls("ConOut.OutputString"), 3u);
  ASSERT_EQ(fw.output_calls().size(), 2u);
  EXPECT_EQ(fw.output_calls()[0].size(), 126u);
  EXPECT_EQ(fw.output_calls()[1].size(), 48u);
}

// Without a console the low-level call reports EFI_UNSUPPORTED, but stub_log still returns the
// text's length, 25 with the LF.
TEST_F(ConsoleTest, NoTextConsoleIsNoCrash) {
  fw.system_table()->ConOut = nullptr;
  EXPECT_EQ(console_output_string(u"x"), EFI_UNSUPPORTED);
  EXPECT_EQ(stub_log(LOG_ERROR "ERROR: nobody reads this\n"), 25);
}

}  // namespace
