// Option parsing: whole command lines against the option globals, then the
// word splitter, the list test and the number readers each as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi_stub/options.h"
#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

// A snapshot of the option globals that can be compared and printed. Its initializers are the
// defaults the cases start from, with nokaslr already set.
struct option_state {
  int32_t log_level = 7;
  uint8_t nokaslr = 1, nosoftreserve = 0, noinitrd = 0, nochunk = 0, novamap = 0, disable_pci_dma = 0;
  uint32_t graphics_kind = GRAPHICS_REQUEST_NONE;

  static option_state now() {
    // The values are matched to the members by position, so the order here has to follow the
    // declarations.
    return {::log_level, opt_nokaslr, opt_nosoftreserve, opt_noinitrd, opt_nochunk, opt_novamap, opt_disable_pci_dma,
            graphics_request.kind};
  }
  // The members hide the global log_level, hence the scope operator. The graphics request is
  // cleared in full first, so that no field from an earlier case survives.
  void install() const {
    ::log_level = log_level;
    opt_nokaslr = nokaslr;
    opt_nosoftreserve = nosoftreserve;
    opt_noinitrd = noinitrd;
    opt_nochunk = nochunk;
    opt_novamap = novamap;
    opt_disable_pci_dma = disable_pci_dma;
    graphics_request = {};
    graphics_request.kind = graphics_kind;
  }
  bool operator==(const option_state&) const = default;
};

std::ostream& operator<<(std::ostream& os, const option_state& s) {
  // The plus signs make the 8-bit flags print as numbers instead of characters.
  return os << "{log_level " << s.log_level << ", nokaslr " << +s.nokaslr << ", nosoftreserve " << +s.nosoftreserve
            << ", noinitrd " << +s.noinitrd << ", nochunk " << +s.nochunk << ", novamap " << +s.novamap
            << ", disable_pci_dma " << +s.disable_pci_dma << ", graphics kind " << s.graphics_kind << "}";
}

// Takes a plain function pointer, so the lambdas passed to it cannot capture anything.
option_state with(void (*change)(option_state&)) {
  option_state s;
  change(s);
  return s;
}

struct line_case {
  std::string line;
  option_state before;
  option_state after;
};

// Starting state with every flag the options can clear set, and the
// opposite of each default, so that every change shows.
option_state all_set() {
  return with([](option_state& s) {
    s.nokaslr = 0;
    s.nosoftreserve = 1;
    s.nochunk = 1;
    s.novamap = 1;
    s.disable_pci_dma = 1;
  });
}

std::vector<line_case> line_cases() {
  const option_state defaults;
  std::vector<line_case> c;
  // The expected state is the starting state with the change applied, so a field the change does
  // not mention is expected to stay as it was.
  auto add = [&](std::string line, option_state before, void (*change)(option_state&)) {
    option_state after = before;
    change(after);
    c.push_back({std::move(line), before, after});
  };
  auto same = [](option_state&) {};
  add("", defaults, same);
  add("   \t ", defaults, same);
  add("root=/dev/sda ro console=ttyAMA0", all_set(), same);
  add("nokaslr", all_set(), [](option_state& s) { s.nokaslr = 1; });
  // A flag counts as given whatever its value, so even =0 sets it.
  add("nokaslr=0", all_set(), [](option_state& s) { s.nokaslr = 1; });
  add("quiet", defaults, [](option_state& s) { s.log_level = 4; });
  add("quiet=no", defaults, [](option_state& s) { s.log_level = 4; });
  add("noinitrd", defaults, [](option_state& s) { s.noinitrd = 1; });
  add("noinitrd=0", defaults, [](option_state& s) { s.noinitrd = 1; });
  // Names match in full and in exact case.
  add("NOKASLR Quiet noinitrdx xquiet", all_set(), same);
  // A bare -- ends the options, and what follows belongs to someone else. With a value, as in --=x
  // below, it is an ordinary unknown parameter and parsing goes on.
  add("-- quiet", defaults, same);
  add("noinitrd -- quiet nokaslr", all_set(), [](option_state& s) { s.noinitrd = 1; });
  add("--=x quiet", defaults, [](option_state& s) { s.log_level = 4; });
  // An efi= list first clears nochunk, novamap and nosoftreserve, then sets what it names. Hence
  // the flags it does not mention go to 0, while disable_pci_dma stays set.
  add("efi=novamap,debug", all_set(), [](option_state& s) {
    s.novamap = 1;
    s.log_level = 10;
    s.nochunk = 0;
    s.nosoftreserve = 0;
  });
  add("efi=nochunk", defaults, [](option_state& s) { s.nochunk = 1; });
  add("efi=", all_set(), [](option_state& s) {
    s.nochunk = 0;
    s.novamap = 0;
    s.nosoftreserve = 0;
  });
  // Without an equals sign there is no list, so nothing is cleared.
  add("efi", all_set(), same);
  // The second list clears the novamap that the first one set.
  add("efi=novamap efi=nochunk", defaults, [](option_state& s) { s.nochunk = 1; });
  add("efi=disable_early_pci_dma", defaults, [](option_state& s) { s.disable_pci_dma = 1; });
  add("efi=disable_early_pci_dma,no_disable_early_pci_dma", defaults, [](option_state&) {});
  // The no_ form wins in either order, as this case and the one before it show together.
  add("efi=no_disable_early_pci_dma,disable_early_pci_dma", all_set(), [](option_state& s) {
    s.disable_pci_dma = 0;
    s.nochunk = 0;
    s.novamap = 0;
    s.nosoftreserve = 0;
  });
  // The DMA flag is not among those a new list clears, so it outlasts the second efi=.
  add("efi=disable_early_pci_dma efi=nochunk", defaults, [](option_state& s) {
    s.disable_pci_dma = 1;
    s.nochunk = 1;
  });
  // The space ends the list after its second comma, so the correctly spelled novamap is a
  // separate, unknown word.
  add("efi=Novamap,novamap2, novamap,debug2", all_set(), [](option_state& s) {
    s.nochunk = 0;
    s.novamap = 0;
    s.nosoftreserve = 0;
  });
  // quiet and debug set the same level, so the later one wins; the next case has them the other
  // way round.
  add("quiet efi=debug", defaults, [](option_state& s) { s.log_level = 10; });
  add("efi=debug quiet", defaults, [](option_state& s) { s.log_level = 4; });
  add("efi=\"novamap,debug\"", defaults, [](option_state& s) {
    s.novamap = 1;
    s.log_level = 10;
  });
  add("\"efi=novamap\"", defaults, [](option_state& s) { s.novamap = 1; });
  // The quotes keep the spaces inside the value, so the quiet in it is not seen as an option.
  add("x=\"a quiet b\" noinitrd", defaults, [](option_state& s) { s.noinitrd = 1; });
  add("quiet\tnoinitrd", defaults, [](option_state& s) {
    s.log_level = 4;
    s.noinitrd = 1;
  });
  add("quiet\xA0noinitrd", defaults, [](option_state& s) {
    s.log_level = 4;
    s.noinitrd = 1;
  });
  // U+00A0 is C2 A0: the A0 byte splits, leaving "quiet\xC2".
  add("quiet\xC2\xA0noinitrd", defaults, [](option_state& s) { s.noinitrd = 1; });
  add("=quiet", defaults, same);
  add("video=efifb:auto", defaults, [](option_state& s) { s.graphics_kind = GRAPHICS_REQUEST_AUTO; });
  add("video=efifb:mode=2", defaults, [](option_state& s) { s.graphics_kind = GRAPHICS_REQUEST_MODE; });
  // Another driver, a video without a value, an item with no video= in front and a missing colon:
  // none of them reaches the graphics items.
  add("video=vesafb:auto video efifb:auto video=efifbauto", defaults, same);
  add("video=efifb:list video=efifb:auto", defaults, [](option_state& s) { s.graphics_kind = GRAPHICS_REQUEST_AUTO; });
  // Only the first 1023 bytes are parsed.
  add(std::string(1017, 'x') + " quiet", defaults, [](option_state& s) { s.log_level = 4; });
  // 1018 + 1 + 5 = 1024 bytes, one too many, so the last word is cut to "quie" and matches
  // nothing. The case above is exactly 1023 bytes and keeps it whole.
  add(std::string(1018, 'x') + " quiet", defaults, same);
  return c;
}

using OptionsTest = stub_test;

TEST_F(OptionsTest, CommandLines) {
  for (const line_case& c : line_cases()) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    c.before.install();
    std::string line = c.line;
    uint32_t copy_size = 0;
    // The working copy is gone once the parser returns, so its size is read by a hook just before
    // the next FreePool. If that call never came, copy_size would stay 0 and the check below would
    // fail.
    fw.before("FreePool", fw.calls("FreePool") + 1, [&] {
      std::vector<fake_pool_block> blocks = fw.pool_blocks();
      ASSERT_EQ(blocks.size(), 1u);
      copy_size = blocks[0].size;
    });
    EXPECT_EQ(parse_stub_options(line.c_str()), EFI_SUCCESS);
    EXPECT_EQ(option_state::now(), c.after);
    EXPECT_EQ(line, c.line) << "the caller's line was changed";
    // The copy is the line, at most 1023 bytes of it, and a NUL: 6 bytes for "quiet" and 1024 for
    // any line of 1023 bytes or more.
    EXPECT_EQ(copy_size, std::min<size_t>(c.line.size(), 1023) + 1);
    EXPECT_TRUE(fw.pool_blocks().empty());
  }
  EXPECT_EQ(fw.output_ascii(), "") << "option parsing prints nothing";
}

TEST_F(OptionsTest, NullLineChangesNothing) {
  all_set().install();
  EXPECT_EQ(parse_stub_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(option_state::now(), all_set());
  // A null line returns before anything is allocated.
  EXPECT_EQ(fw.calls("AllocatePool"), 0u);
}

// The copy is allocated before any option is applied, so a failure there leaves every global as it
// was.
TEST_F(OptionsTest, PoolFailureChangesNothing) {
  option_state{}.install();
  fw.fail("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(parse_stub_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(option_state::now(), option_state{});
  EXPECT_TRUE(fw.pool_blocks().empty());
}

TEST(SplitNextArgument, Words) {
  struct split_case {
    std::string text;
    const char* param;
    const char* value;  // nullptr: none
    const char* rest;   // text at the returned position
  };
  // The first equals sign splits, unless it is the very first character, which belongs to the
  // name. Quotes around the whole word or the whole value are removed, others stay in the text,
  // and an open quote runs to the end. "a=" has an empty value, which differs from no value.
  const split_case cases[] = {
      {"abc def", "abc", nullptr, "def"},
      {"abc", "abc", nullptr, ""},
      {"abc   \t def", "abc", nullptr, "def"},
      {"a=b c", "a", "b", "c"},
      {"a=", "a", "", ""},
      {"a==b", "a", "=b", ""},
      {"=a=b", "=a", "b", ""},
      {"=", "=", nullptr, ""},
      {"\"a b\" c", "a b", nullptr, "c"},
      {"\"a=b c\"", "a", "b c", ""},
      {"a=\"b c\" d", "a", "b c", "d"},
      {"a=\"b c", "a", "b c", ""},
      {"a=\"", "a", "", ""},
      {"a=\"\" b", "a", "", "b"},
      {"x\"y z\"w q", "x\"y z\"w", nullptr, "q"},
      {"a\"=\"b", "a\"", "b", ""},
      {"\"", "", nullptr, ""},
      {"\"\" b", "", nullptr, "b"},
      {"a\xA0" "b", "a", nullptr, "b"},
      {"a\xC2\xA0" "b", "a\xC2", nullptr, "b"},
      {"a=b\tc=d", "a", "b", "c=d"},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The splitter terminates words in place, so it needs a writable copy and not the literal.
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back(0);
    char* param = nullptr;
    // Neither null nor a usable address: a splitter that forgot to report a missing value would
    // leave it and fail the null check.
    char* value = reinterpret_cast<char*>(1);
    char* next = split_next_argument(buffer.data(), &param, &value);
    ASSERT_NE(param, nullptr);
    EXPECT_STREQ(param, c.param);
    if (c.value == nullptr) EXPECT_EQ(value, nullptr);
    else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    ASSERT_GE(next, buffer.data());
    // The position may be that of the terminator, which marks the end of the line, but not beyond
    // it.
    ASSERT_LT(next, buffer.data() + buffer.size());
    EXPECT_STREQ(next, c.rest);
  }
}

TEST(OptionListContains, Items) {
  struct list_case {
    const char* list;
    const char* name;
    int expected;
  };
  // Items are compared whole, with no trimming and in exact case. The last case matters most: a
  // search for the bare text would find the name inside its own no_ form.
  const list_case cases[] = {
      {"", "novamap", 0},
      {"novamap", "novamap", 1},
      {"debug,novamap", "novamap", 1},
      {"novamap,debug", "novamap", 1},
      {"novamap,", "novamap", 1},
      {",,novamap", "novamap", 1},
      {"novamapx", "novamap", 0},
      {"xnovamap", "novamap", 0},
      {"nova", "novamap", 0},
      {" novamap", "novamap", 0},
      {"novamap ", "novamap", 0},
      {"NOVAMAP", "novamap", 0},
      {"a,,b", "novamap", 0},
      {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
  };
  for (const list_case& c : cases) {
    EXPECT_EQ(option_list_contains(c.list, c.name), c.expected) << '"' << c.list << "\" has \"" << c.name << '"';
  }
}

using SoftReserve = stub_test;

// The function returns the opposite of the flag.
TEST_F(SoftReserve, FollowsFlag) {
  opt_nosoftreserve = 0;
  EXPECT_EQ(soft_reserve_allowed(), 1);
  opt_nosoftreserve = 1;
  EXPECT_EQ(soft_reserve_allowed(), 0);
}

TEST(ReadIntOption, Numbers) {
  struct int_case {
    const char* text;
    int result;
    int32_t value;       // 0x5A5A5A5A: not written
    ptrdiff_t advance;   // where the cursor ends, from the start
  };
  const int32_t UNTOUCHED = 0x5A5A5A5A;
  // The result tells what follows the number: 0 no number, 1 nothing of interest, 2 a comma, 3 a
  // dash that opens a range. The comma is consumed but the dash is not, so "12,3" moves the cursor
  // by 3 and "5-7" by 1. "x" stores 0 although the result is 0; the empty text stores nothing.
  const int_case cases[] = {
      {"", 0, UNTOUCHED, 0},
      {"12", 1, 12, 2},
      {"12,3", 2, 12, 3},
      {"5-7", 3, 5, 1},
      {"-5", 1, -5, 2},
      {"-5,", 2, -5, 3},
      {"0x10", 1, 16, 4},
      {"010", 1, 8, 3},
      {"x", 0, 0, 0},
      {"-x", 0, 0, 1},
      {",", 0, 0, 0},
      {"7 ", 1, 7, 1},
      {"4294967297", 1, 1, 10},
  };
  for (const int_case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* cursor = c.text;
    int32_t value = UNTOUCHED;
    EXPECT_EQ(read_int_option(&cursor, &value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursor - c.text, c.advance);
  }
  // A null text reads as no number, and a null destination skips the store while the result and
  // the cursor work as usual.
  const char* null_text = nullptr;
  EXPECT_EQ(read_int_option(&null_text, nullptr), 0);
  const char* text = "9,";
  EXPECT_EQ(read_int_option(&text, nullptr), 2);
}

TEST(ReadIntListOption, Lists) {
  struct list_case {
    const char* text;
    int32_t nints;
    std::vector<int32_t> ints;  // expected ints[0..], then untouched slots
    ptrdiff_t stop;
  };
  const int32_t U = 0x5A5A5A5A;  // not written
  // ints[0] holds the count and nints includes that slot. With nints 0 the numbers are counted but
  // not stored. With 3, "1,3-5" stores 1 and 3 but reports a count of 3, so the count can exceed
  // what was stored. A range that runs backwards, as in "5-3", stops the reading and is not
  // counted.
  const list_case cases[] = {
      {"1,3-5", 10, {4, 1, 3, 4, 5, U, U, U, U, U}, 5},
      {"1,3-5", 3, {3, 1, 3}, 4},
      {"1,2,3", 0, {3}, 5},
      {"1,3-5", 0, {4}, 5},
      {"7", 2, {1, 7}, 1},
      {"7,8,9", 2, {1, 7}, 2},
      {"", 4, {0, U, U, U}, 0},
      {"5-3", 4, {0, 5, U, U}, 2},
      {"1,,2", 4, {1, 1, 0, U}, 2},
      {"2-2,9", 4, {2, 2, 9, U}, 5},
      {"-3--1", 6, {3, -3, -2, -1, U, U}, 5},
      {"0x10,010", 4, {2, 16, 8, U}, 8},
      {"1-", 4, {0, 1, U, U}, 2},
  };
  for (const list_case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " nints " + std::to_string(c.nints));
    // As many slots as the case lists, all preset, so that a slot the reader should not touch
    // shows any write.
    std::vector<int32_t> ints(c.ints.size(), U);
    const char* stop = read_int_list_option(c.text, c.nints, ints.data());
    EXPECT_EQ(ints, c.ints);
    EXPECT_EQ(stop - c.text, c.stop);
  }
}

TEST(ParseSizeWithSuffix, Sizes) {
  struct size_case {
    const char* text;
    uint64_t size;
    ptrdiff_t end;
  };
  // One suffix letter in either case multiplies by a power of 1024: 0x10M is 16 << 20. The number
  // may be hex or octal. Just one letter is consumed, so "5kb" stops at the b, and an unknown
  // letter as in "12x" stays unread. A lone k counts as 0 with its suffix consumed.
  const size_case cases[] = {
      {"4k", 4096, 2},
      {"4K", 4096, 2},
      {"0x10M", 16u << 20, 5},
      {"12x", 12, 2},
      {"3g", 3ull << 30, 2},
      {"2T", 2ull << 40, 2},
      {"1p", 1ull << 50, 2},
      {"1E", 1ull << 60, 2},
      {"010k", 8 << 10, 4},
      {"7", 7, 1},
      {"", 0, 0},
      {"k", 0, 1},
      {"5kb", 5 << 10, 2},
  };
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.size);
    EXPECT_EQ(end - c.text, c.end);
    // The end pointer is optional, and leaving it out must not change the size.
    EXPECT_EQ(parse_size_with_suffix(c.text, nullptr), c.size);
  }
}

}  // namespace
