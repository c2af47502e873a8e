// The graphics items of "video=efifb:": item lists against the request
// they leave in graphics_request.
#include <gtest/gtest.h>

#include "efi_stub/graphics_options.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/text_helpers.h"

// Found by argument-dependent lookup, so beside the record's own namespace.
static bool operator==(const graphics_request_record& a, const graphics_request_record& b) {
  // Compares all five fields, so a test also notices an item that wrote a field it should have
  // left alone.
  return a.kind == b.kind && a.mode_or_width == b.mode_or_width && a.height == b.height &&
         a.pixel_format == b.pixel_format && a.depth == b.depth;
}

static std::ostream& operator<<(std::ostream& os, const graphics_request_record& r) {
  // The plus turns the 8-bit depth into an int; without it the stream would print a character.
  return os << "{kind " << r.kind << ", mode_or_width " << r.mode_or_width << ", height " << r.height
            << ", pixel_format " << r.pixel_format << ", depth " << +r.depth << "}";
}

namespace {

// A request no item below produces, to show what an item left alone.
constexpr graphics_request_record EARLIER = {GRAPHICS_REQUEST_LIST, 77, 66, 5, 9};

// The expected record after a mode item: the kind and the number change, the other three fields
// keep their earlier values.
graphics_request_record mode(uint32_t number) {
  graphics_request_record r = EARLIER;
  r.kind = GRAPHICS_REQUEST_MODE;
  r.mode_or_width = number;
  return r;
}

// A resolution item sets every field, so nothing of the earlier request remains. The format is -1
// if the item names none, 0 for rgb and 1 for bgr; a depth of 0 means none was given.
graphics_request_record resolution(uint32_t width, uint32_t height, int32_t format, uint8_t depth) {
  return {GRAPHICS_REQUEST_RESOLUTION, width, height, format, depth};
}

graphics_request_record kind(uint32_t k) {
  graphics_request_record r = EARLIER;
  r.kind = k;
  return r;
}

struct item_case {
  const char* text;
  graphics_request_record expected;
};

// Mode numbers take a base prefix, so 010 is 8 and 08 is refused, while sizes and depths are
// decimal and 024 is 24. Numbers wrap to their field: 4294967297 is 2^32 + 1 and gives 1,
// 4294968096 gives 800, and a depth of 256 gives 0. A malformed item changes nothing, and the last
// good one decides the kind.
const item_case CASES[] = {
    {"", EARLIER},
    {"mode=3", mode(3)},
    {"mode=", mode(0)},
    {"mode=,foo", mode(0)},
    {"mode=0x1f", mode(31)},
    {"mode=0X1F", mode(31)},
    {"mode=010", mode(8)},
    {"mode=08", EARLIER},
    {"mode=4294967297", mode(1)},
    {"mode=3x", EARLIER},
    {"Mode=3", EARLIER},
    {"mode3", EARLIER},
    {"800x600", resolution(800, 600, -1, 0)},
    {"800x600-32", resolution(800, 600, -1, 32)},
    {"800x600-rgb", resolution(800, 600, 0, 0)},
    {"800x600-bgr", resolution(800, 600, 1, 0)},
    {"800x600-256", resolution(800, 600, -1, 0)},
    {"800x600-024", resolution(800, 600, -1, 24)},
    {"0800x0600", resolution(800, 600, -1, 0)},
    {"4294968096x600", resolution(800, 600, -1, 0)},
    {"800x600-rgb32", EARLIER},
    {"800x600-", EARLIER},
    {"800x600-RGB", EARLIER},
    {"800x600-x", EARLIER},
    {"800X600", EARLIER},
    {"x600", EARLIER},
    {"800x", EARLIER},
    {"800xa", EARLIER},
    {"800x600x", EARLIER},
    {"auto", kind(GRAPHICS_REQUEST_AUTO)},
    {"auto,", kind(GRAPHICS_REQUEST_AUTO)},
    {"autox", EARLIER},
    {"AUTO", EARLIER},
    {"list", kind(GRAPHICS_REQUEST_LIST)},
    {"lists", EARLIER},
    {"foo,auto", kind(GRAPHICS_REQUEST_AUTO)},
    {",,auto", kind(GRAPHICS_REQUEST_AUTO)},
    {"auto,mode=2", mode(2)},
    {"auto,bogus", kind(GRAPHICS_REQUEST_AUTO)},
    // Each item writes only the fields of its kind.
    {"1024x768,list,auto", {GRAPHICS_REQUEST_AUTO, 1024, 768, -1, 0}},
    {"800x600-32,mode=1", {GRAPHICS_REQUEST_MODE, 1, 600, -1, 32}},
    {"mode=1,640x480-bgr", resolution(640, 480, 1, 0)},
};

TEST(ParseGraphicsOptions, Items) {
  // This test has no fixture to reset the globals, so it puts the request back itself. The checks
  // in the loop are EXPECT, which does not return early and skip that.
  graphics_request_record saved = graphics_request;
  for (const item_case& c : CASES) {
    // Set again for every case, or one item's result would hide that the next wrote nothing.
    graphics_request = EARLIER;
    parse_graphics_options(c.text);
    EXPECT_EQ(graphics_request, c.expected) << "items \"" << c.text << '"';
  }
  graphics_request = saved;
}

TEST(HasPrefix, WholePrefixOnly) {
  EXPECT_EQ(has_prefix("efifb:auto", "efifb:"), 1);
  EXPECT_EQ(has_prefix("efifb:", "efifb:"), 1);
  // A text shorter than the prefix must fail at its terminator.
  EXPECT_EQ(has_prefix("efifb", "efifb:"), 0);
  EXPECT_EQ(has_prefix("Efifb:", "efifb:"), 0);
  EXPECT_EQ(has_prefix("anything", ""), 1);
}

}  // namespace
