// Bounded random inputs for the formatter, the command-line conversion and
// the option parser, with a fixed seed. Every input ends right in front of
// a PROT_NONE guard page, so reading past its terminator (or past the end
// of unterminated load options, or past the last argument) faults; every
// output buffer does too, with canary bytes in front of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "efi_stub/cmdline.h"
#include "efi_stub/format.h"
#include "efi_stub/graphics_options.h"
#include "efi_stub/options.h"
#include "efi_stub/stub_globals.h"
#include "lib/number.h"
#include "tests/fake_firmware/stub_test.h"
#include "tests/unit/guard_pages.h"

namespace {

// Output buffers and the 16 bytes in front of them are filled with this before a call, so a
// position that still holds it counts as not written.
constexpr uint8_t CANARY = 0xAA;
// The guard is set with mprotect, which takes whole system pages at page-aligned addresses, so the
// region arithmetic relies on 4 KiB pages.
constexpr size_t PAGE = 4096;

// Which case a fault happened in: a fault kills the process, so say it
// from the signal handler.
char fault_note[1024] = "";

// Runs in signal context, so it keeps to write and _exit: printf or exit could deadlock on a lock
// the interrupted code holds. The process ends here, because returning would run the faulting
// instruction again.
void on_fault(int) {
  const char head[] = "\nfault (read or write past a guard) in fuzz case: ";
  ssize_t ignored = write(2, head, sizeof head - 1);
  ignored = write(2, fault_note, strlen(fault_note));
  ignored = write(2, "\n", 1);
  (void)ignored;
  _exit(1);
}

// Installs the handler for the length of one scope. The tests declare it before their guarded
// regions, so it is destroyed after them and still reports a fault while they are in use.
struct fault_reporter {
  fault_reporter() {
    signal(SIGSEGV, on_fault);
    signal(SIGBUS, on_fault);
  }
  ~fault_reporter() {
    // The default action comes back, so that a fault in a later test is not reported with the
    // stale note of this one.
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
  }
};

// Must run before the call under test, since the handler can only print what is already in the
// buffer. snprintf cuts a long text and still terminates it, which the handler's strlen needs.
void note(const char* what, unsigned index) { snprintf(fault_note, sizeof fault_note, "%s #%u", what, index); }

// Data pages (a spare one beyond those asked for) followed by one
// inaccessible page.
struct guarded_region {
  explicit guarded_region(size_t data_bytes) : pages(data_bytes + PAGE) {}

  uint8_t* end() const { return pages.end(); }
  size_t capacity() const { return pages.capacity(); }

  // Copies the bytes so that they end at the guard page.
  void* place(const void* data, size_t bytes) { return pages.place(data, bytes); }
  template <typename T>
  T* place(const std::vector<T>& items) {
    return static_cast<T*>(place(items.data(), items.size() * sizeof(T)));
  }

  guarded_pages pages;
};

// Each test makes its own source from the same seed, so a case number names the same input whether
// the test runs alone or with the others.
struct random_source {
  std::mt19937 engine{0x6b69u};
  // Gives 0 to n - 1. n must be at least 1: for 0 the upper bound would wrap to the largest 32-bit
  // value.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine); }
  uint32_t word() { return static_cast<uint32_t>(engine()); }
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// ---------------------------------------------------------------------------
// Formatter

constexpr int TEXT_SLOTS = 6;

// One argument: a 32-bit slot, or a 64-bit value in an 8-byte aligned pair.
// Two 32-bit halves rather than a uint64_t, so the record stays 4-byte
// aligned (a vector of 8-byte aligned records draws ABI notes from GCC).
struct argument {
  // The low half comes first in memory, as a little-endian 64-bit value is stored.
  uint32_t low;
  uint32_t high;
  // Tells lay_out to align the pair and emit both halves; otherwise high is ignored.
  bool wide;
};

struct format_input {
  std::string format;
  std::vector<argument> args;
};

// The 32-bit slots of the arguments as an ARM variadic call lays them out,
// for an area that starts at an address of the given remainder mod 8.
std::vector<uint32_t> lay_out(const std::vector<argument>& args, uint32_t start_mod8) {
  std::vector<uint32_t> slots;
  for (const argument& a : args) {
    // A 64-bit value starts at an even multiple of 4 bytes, so a filler slot goes in where needed.
    // A 32-bit argument followed by a wide one, from remainder 0, has the pair due at offset 4 and
    // gets a filler; from remainder 4 it is due at 8 and gets none.
    if (a.wide && (start_mod8 + slots.size() * 4) % 8 != 0) slots.push_back(0xDEADBEEF);
    slots.push_back(a.low);
    if (a.wide) slots.push_back(a.high);
  }
  return slots;
}

// Slots placed so that the last one ends at the guard page, with no spare
// slot behind it whenever the alignment allows.
const uint32_t* place_arguments(guarded_region& region, const std::vector<argument>& args) {
  std::vector<uint32_t> slots = lay_out(args, 0);
  // With no arguments the pointer is the guard itself, so fetching even one slot faults.
  if (slots.empty()) return reinterpret_cast<const uint32_t*>(region.end());
  // An odd number of slots that ends at the guard starts at remainder 4, so a layout made for
  // remainder 0 would have its pairs misaligned. It is made again for 4 and used if its length is
  // odd too. A wide argument and then a narrow one takes 3 slots from 0 but 4 from 4, so neither
  // fits exactly and the first layout gets one spare slot at its end.
  if (slots.size() % 2 != 0) {
    std::vector<uint32_t> shifted = lay_out(args, 4);
    if (shifted.size() % 2 != 0) return region.place(shifted);
    slots.push_back(0xDEADBEEF);
  }
  return region.place(slots);
}

// Random format pieces, with argument slots for each conversion up to the
// first one that ends the output (nothing after it is read).
format_input random_format(random_source& rng, guarded_region* texts[TEXT_SLOTS]) {
  format_input in;
  // Set by the first conversion the formatter does not accept. Later pieces still add text to the
  // format but no arguments, so a formatter that read on would run into the guard.
  bool ended = false;
  // Each string argument of a format gets a region of its own, since placing a second string in a
  // region would destroy the first.
  int next_text = 0;
  int pieces = static_cast<int>(rng.below(10));
  for (int i = 0; i < pieces; i++) {
    uint32_t kind = rng.below(10);
    if (kind < 3) {
      int length = static_cast<int>(rng.below(8));
      for (int k = 0; k < length; k++) {
        char c = static_cast<char>(1 + rng.below(255));
        // The range leaves out NUL, which would end the format early, and a percent sign is
        // replaced because it would start a conversion that has no argument recorded.
        in.format += c == '%' ? 'q' : c;
      }
      continue;
    }
    if (kind == 3) {
      in.format += "%%";
      continue;
    }
    in.format += '%';
    int flags = static_cast<int>(rng.below(4));
    for (int k = 0; k < flags; k++) in.format += "-+ #0"[rng.below(5)];
    switch (rng.below(4)) {
      case 0: break;
      case 1: in.format += std::to_string(rng.below(40)); break;
      case 2:
        in.format += '*';
        // A star width takes its slot before the conversion letter is known, so it is recorded
        // even if the letter turns out invalid. The value runs from -40 to 40; a draw of 10 gives
        // -30, stored as 0xFFFFFFE2.
        if (!ended) in.args.push_back({static_cast<uint32_t>(static_cast<int32_t>(rng.below(81)) - 40), 0, false});
        break;
      default: in.format += std::to_string(rng.below(10)); break;
    }
    // A lone point, a number, a star and no precision at all are distinct cases for the formatter;
    // two draws in five leave the precision out.
    switch (rng.below(5)) {
      case 0: in.format += '.'; break;
      case 1: in.format += '.' + std::to_string(rng.below(40)); break;
      case 2:
        in.format += ".*";
        if (!ended) in.args.push_back({static_cast<uint32_t>(static_cast<int32_t>(rng.below(81)) - 40), 0, false});
        break;
      default: break;
    }
    // Repeated entries raise the odds of a modifier. The last three are ones the validity test
    // below rejects, so they end the output.
    static const char* const MODIFIERS[] = {"", "", "", "h", "hh", "l", "l", "ll", "ll", "j", "z", "L"};
    std::string modifier = MODIFIERS[rng.below(12)];
    in.format += modifier;
    // The last two letters are outside the accepted set, and s is repeated because strings
    // exercise the most memory reads.
    static const char LETTERS[] = "cdiopsuxXcsssdueq";
    char letter = LETTERS[rng.below(sizeof LETTERS - 1)];
    if (rng.chance(3)) letter = 0;  // the conversion runs into the format's end
    if (letter != 0) in.format += letter;
    bool valid_modifier = modifier.empty() || modifier[0] == 'h' || modifier[0] == 'l';
    // The test for 0 is needed: strchr finds the terminator of its own string when asked for 0, so
    // a missing letter would count as valid.
    bool valid = valid_modifier && letter != 0 && std::strchr("cdiopsuxX", letter) != nullptr;
    if (letter == 0) {
      // Leaves the loop. Another piece would supply the missing letter and turn the unfinished
      // conversion into a different one, with other arguments.
      i = pieces;  // nothing may follow the end of the format
    }
    if (!valid || ended) {
      ended = true;
      continue;
    }
    // Only the integer letters widen with ll. Any other letter with that modifier takes a single
    // slot in the branches below.
    if (std::strchr("diouxX", letter) != nullptr && modifier == "ll") {
      in.args.push_back({rng.word(), rng.word(), true});
    } else if (letter == 's') {
      // A null string pointer is an input of its own, and also the fallback once the six regions
      // are used up, which nine pieces can do.
      if (rng.chance(10) || next_text == TEXT_SLOTS) {
        in.args.push_back({0, 0, false});
        continue;
      }
      guarded_region& region = *texts[next_text++];
      void* text;
      // Only a single l makes the string UTF-16; with h, hh or ll it is made of bytes.
      if (modifier == "l") {
        std::vector<uint16_t> units(rng.below(40));
        for (uint16_t& u : units) {
          uint32_t pick = rng.below(10);
          // Mixes units that need one, two and three bytes in UTF-8 with surrogates drawn at
          // random, so proper pairs and lone halves both turn up. Each range starts above 0, which
          // keeps the pushed terminator the first one.
          u = static_cast<uint16_t>(pick < 4 ? 1 + rng.below(0x7F)
                                    : pick < 6 ? 0x80 + rng.below(0x780)
                                    : pick < 8 ? 0xD800 + rng.below(0x800)
                                               : 0x800 + rng.below(0xF800));
          if (u == 0) u = 1;
        }
        units.push_back(0);
        text = region.place(units);
      } else {
        std::vector<char> bytes(rng.below(60));
        for (char& b : bytes) b = static_cast<char>(1 + rng.below(255));
        bytes.push_back(0);
        text = region.place(bytes);
      }
      // A pointer fills exactly one slot on 32-bit ARM, the target whose argument layout is built
      // here.
      in.args.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text)), 0, false});
    } else if (letter == 'c' && modifier == "l") {
      // Nearly a third are lone surrogates, which a single unit cannot turn into a character; the
      // rest may be any unit, 0 included.
      in.args.push_back({rng.chance(30) ? 0xD800 + rng.below(0x800) : rng.below(0x10000), 0, false});
    } else {
      in.args.push_back({rng.word(), 0, false});
    }
  }
  return in;
}

// text_vformat over an argument area that ends at a guard page.
int32_t format_with(char* buffer, uint32_t size, const char* format, const uint32_t* args) {
  // The list is made by hand because the number and types of the arguments are known only at run
  // time. Reading it uses it up, so every call builds a new one from the same area.
  va_list list;
  static_assert(sizeof(va_list) == sizeof(void*), "the ARM EABI va_list is one pointer");
  const void* area = args;
  std::memcpy(&list, &area, sizeof area);
  return text_vformat(buffer, size, format, list);
}

// Each case starts from the globals' image defaults and must leave
// nothing allocated.
using Fuzz = stub_test;

// Formats each input once into a buffer large enough for all of it, then again into small buffers,
// and compares those results with the first. The arguments and strings stay where they are
// throughout, so the size is the one thing that changes.
TEST_F(Fuzz, FormatterStaysInItsBuffers) {
  fault_reporter reporter;
  random_source rng;
  guarded_region format_region(4096), args_region(1024), output_region(8192);
  guarded_region text_regions[TEXT_SLOTS] = {guarded_region(256), guarded_region(256), guarded_region(256),
                                             guarded_region(256), guarded_region(256), guarded_region(256)};
  guarded_region* texts[TEXT_SLOTS];
  for (int i = 0; i < TEXT_SLOTS; i++) texts[i] = &text_regions[i];
  // Well above the longest output: nine pieces at most, each a string of up to 39 UTF-16 units or
  // 59 bytes, or a field with a width of at most 40.
  const uint32_t BIG = 6000;

  for (unsigned iteration = 0; iteration < 3000; iteration++) {
    note("formatter", iteration);
    format_input in = random_format(rng, texts);
    // Replaces the short note now that the format exists. The string is printed escaped, because
    // it holds arbitrary bytes.
    snprintf(fault_note, sizeof fault_note, "formatter #%u, format %s, %zu arguments", iteration,
             testing::PrintToString(in.format).c_str(), in.args.size());
    const char* format = static_cast<const char*>(format_region.place(in.format.c_str(), in.format.size() + 1));
    const uint32_t* args = place_arguments(args_region, in.args);

    char* reference = reinterpret_cast<char*>(output_region.end() - BIG);
    int32_t length = format_with(reference, BIG, format, args);
    ASSERT_GE(length, 0);
    // The result is the full length whatever the buffer size, so only a length below the size
    // shows that the reference was not cut.
    ASSERT_LT(static_cast<uint32_t>(length), BIG) << "format " << testing::PrintToString(in.format);
    ASSERT_EQ(reference[length], 0);
    // Built with an explicit length, since a character conversion may put a NUL in the middle of
    // the output.
    std::string whole(reference, static_cast<size_t>(length));

    // The edges of truncation. For a length of 5, size 0 has no room even for the NUL, 1 holds
    // just the NUL, 5 loses one character and 6 fits exactly; the random size falls between 1 and
    // 7.
    const uint32_t sizes[] = {0, 1, 2, 1 + rng.below(static_cast<uint32_t>(length) + 2), static_cast<uint32_t>(length),
                              static_cast<uint32_t>(length) + 1};
    for (uint32_t size : sizes) {
      SCOPED_TRACE("format " + testing::PrintToString(in.format) + " size " + std::to_string(size));
      // For size 0 this is the guard page itself, so writing even a terminator faults.
      uint8_t* buffer = output_region.end() - size;
      std::memset(buffer - 16, CANARY, size + 16);
      ASSERT_EQ(format_with(reinterpret_cast<char*>(buffer), size, format, args), length);
      for (int k = 1; k <= 16; k++) ASSERT_EQ(buffer[-k], CANARY) << "written before the buffer";
      if (size == 0) continue;
      uint32_t limit = size - 1;
      // One byte is kept for the NUL. A length of 5 in a buffer of 4 stores 3 characters and has
      // the NUL at index 3.
      uint32_t stored = static_cast<uint32_t>(length) < limit ? static_cast<uint32_t>(length) : limit;
      ASSERT_EQ(buffer[stored], 0) << "not NUL-terminated";
      for (uint32_t i = 0; i < stored; i++) {
        if (buffer[i] == static_cast<uint8_t>(whole[i])) continue;
        // Only a character converted from UTF-16 that did not fit may
        // differ: a 0 at its first byte, nothing stored behind it.
        ASSERT_EQ(buffer[i], 0) << "byte " << i;
        // The byte that is missing must be the first of a multi-byte sequence. If a 3-byte
        // character starts at index 3 of a 6-byte buffer, only indexes 3 and 4 are free before the
        // NUL, so index 3 holds 0 and index 4 keeps its canary.
        ASSERT_GE(static_cast<uint8_t>(whole[i]), 0xC0) << "byte " << i;
        for (uint32_t j = i + 1; j < stored; j++) ASSERT_EQ(buffer[j], CANARY) << "byte " << j;
        // The inner loop has checked the rest of the buffer, and comparing it with the full text
        // would fail.
        break;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Command line

bool is_high(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
// The two surrogate ranges do not overlap, so a unit is a high half, a low half or a code point by
// itself.
bool is_low(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Code points the load options stand for, up to the first NUL or LF: a
// pair as one, a lone surrogate as U+FFFD, a high surrogate that is the
// very last unit dropped.
std::vector<uint32_t> expected_code_points(const uint16_t* units, size_t count) {
  // An independent model of the conversion, without its size limit; the test compares the
  // converter's output against it.
  std::vector<uint32_t> points;
  for (size_t i = 0; i < count; i++) {
    uint16_t u = units[i];
    if (u == 0 || u == '\n') break;
    if (is_high(u)) {
      // Looking at the next unit here would read past the options, which may have no terminator.
      if (i + 1 == count) break;
      if (is_low(units[i + 1])) {
        // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        points.push_back(0x10000 + ((u - 0xD800u) << 10) + (units[i + 1] - 0xDC00u));
        i++;
        continue;
      }
      // Uses up the high half alone. The unit behind it is looked at again in the next round, so a
      // NUL or LF there still ends the text.
      points.push_back(0xFFFD);
    } else if (is_low(u)) {
      points.push_back(0xFFFD);
    } else {
      points.push_back(u);
    }
  }
  return points;
}

size_t utf8_length(uint32_t point) { return point < 0x80 ? 1 : point < 0x800 ? 2 : point < 0x10000 ? 3 : 4; }

// Strict UTF-8 decoding; false on anything ill-formed.
bool decode_utf8(const std::string& text, std::vector<uint32_t>& points) {
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    // The lead byte gives the sequence length; 0 marks a continuation byte in lead position or a
    // byte from 0xF8 up.
    size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    uint32_t value = n == 1 ? b : b & (0x7Fu >> n);
    for (size_t k = 1; k < n; k++) {
      uint8_t c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      value = (value << 6) | (c & 0x3F);
    }
    // The length test catches overlong forms: C0 80 decodes to 0, which needs one byte, not two.
    // Surrogates and values past 0x10FFFF are ill-formed as well.
    if (utf8_length(value) != n || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return false;
    points.push_back(value);
    i += n;
  }
  return true;
}

uint16_t random_unit(random_source& rng) {
  // Weights out of 1000. NUL and LF end the text, so they get two draws each; were they common,
  // hardly any input would get as far as the 1024-byte limit.
  uint32_t pick = rng.below(1000);
  if (pick < 550) return static_cast<uint16_t>('a' + rng.below(26));
  if (pick < 680) return ' ';
  if (pick < 700) return '\t';
  if (pick < 730) return '"';
  if (pick < 732) return '\n';
  if (pick < 734) return 0;
  if (pick < 800) return static_cast<uint16_t>(0x80 + rng.below(0x780));
  if (pick < 850) return 0xA0;
  // Ends at 0xD7FF, just below the surrogates, which have their own two ranges next.
  if (pick < 900) return static_cast<uint16_t>(0x800 + rng.below(0xD000));
  if (pick < 950) return static_cast<uint16_t>(0xD800 + rng.below(0x400));
  if (pick < 980) return static_cast<uint16_t>(0xDC00 + rng.below(0x400));
  return static_cast<uint16_t>(0xE000 + rng.below(0x2000));
}

TEST_F(Fuzz, CommandLineStaysInItsBuffers) {
  fault_reporter reporter;
  random_source rng;
  // The longest input is 400 + 1299 = 1699 units of two bytes.
  guarded_region options_region(2 * 1700);

  for (unsigned iteration = 0; iteration < 2000; iteration++) {
    note("command line", iteration);
    // The search for the warning further down must not find one printed in an earlier round.
    fw.clear_output();
    std::vector<uint16_t> units(rng.chance(20) ? rng.below(40) : 400 + rng.below(1300));
    for (uint16_t& u : units) u = random_unit(rng);
    // Mostly unterminated: the last unit is the last readable one.
    uint16_t* placed = units.empty() ? reinterpret_cast<uint16_t*>(options_region.end()) : options_region.place(units);
    fw.loaded_image().LoadOptions = placed;
    // The size is in bytes. An odd size claims half a unit that lies in the guard page, so the
    // converter has to round down.
    fw.loaded_image().LoadOptionsSize = static_cast<uint32_t>(units.size() * 2 + (rng.chance(10) ? 1 : 0));
    bool fail_pool = rng.chance(5);
    // Makes the very next allocation fail by counting on from the calls made so far.
    if (fail_pool) fw.fail("AllocatePool", fw.calls("AllocatePool") + 1, EFI_OUT_OF_RESOURCES);

    SCOPED_TRACE("case " + std::to_string(iteration));
    // A value the converter cannot report, which shows that a failed call left the size alone.
    int32_t size = -7;
    char* line = load_options_to_command_line(&fw.loaded_image(), &size);
    if (fail_pool) {
      ASSERT_EQ(line, nullptr);
      ASSERT_EQ(size, -7);
      ASSERT_TRUE(fw.pool_blocks().empty());
      continue;
    }
    ASSERT_NE(line, nullptr);
    ASSERT_GE(size, 1);
    ASSERT_LE(size, 1024);
    std::vector<fake_pool_block> blocks = fw.pool_blocks();
    // The returned line is the sole allocation left; a temporary buffer that was not freed would
    // show up here.
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].size, static_cast<uint32_t>(size));
    size_t length = strnlen(line, static_cast<size_t>(size));
    ASSERT_LT(length, static_cast<size_t>(size)) << "no NUL inside the block";
    std::string text(line, length);
    ASSERT_EQ(text.find('\n'), std::string::npos);

    std::vector<uint32_t> got;
    ASSERT_TRUE(decode_utf8(text, got)) << "ill-formed UTF-8";
    std::vector<uint32_t> want = expected_code_points(placed, units.size());
    // Has to come before the comparison, which reads as many elements of the second range as the
    // first one has.
    ASSERT_LE(got.size(), want.size());
    ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "not a prefix of the options";
    size_t total = 0;
    for (uint32_t p : want) total += utf8_length(p);
    bool cut = fw.output_ascii().find("Command line is too long") != std::string::npos;
    // The block holds at most 1024 bytes with its NUL, so 1023 bytes of text fit and 1024 bring
    // the warning.
    ASSERT_EQ(cut, total >= 1024);
    if (!cut) {
      ASSERT_EQ(static_cast<size_t>(size - 1), total);
      // Whole, but for a lone high surrogate in front of the end that only
      // had the room of its own 3 bytes.
      ASSERT_TRUE(length == total || (length + 3 == total && want.back() == 0xFFFD));
    }
    // The caller owns the line. Left allocated, it would break the single-block check in the next
    // round.
    fw.boot_services()->FreePool(line);
  }
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_TRUE(fw.misuse().empty());
}

// ---------------------------------------------------------------------------
// Option parser

std::string random_words(random_source& rng, size_t max_bytes) {
  // Fragments are joined with nothing between them, so separators, quotes and values land in odd
  // places. Repeated entries come up more often, and the two lone high bytes split and form U+00A0
  // at random.
  static const char* const PIECES[] = {
      "quiet", "nokaslr", "noinitrd", "--", "efi=", "efi", "video=efifb:", "video=", "debug", "novamap", "nochunk",
      "disable_early_pci_dma", "no_disable_early_pci_dma", ",", ",", "=", "=", "\"", "\"", " ", " ", " ", "\t",
      "\xA0", "\xC2", "mode=", "auto", "list", "800x600", "-rgb", "-32", "0x1f", "x", "-", "08",
  };
  std::string text;
  // The last piece may overshoot the target. With a limit of 40 the text has at most 38 bytes
  // before it and the longest piece has 24, so 62 bytes and a NUL still fit the 64-byte region.
  size_t target = rng.below(static_cast<uint32_t>(max_bytes));
  while (text.size() < target) {
    if (rng.chance(10)) text += static_cast<char>(1 + rng.below(255));
    else text += PIECES[rng.below(sizeof PIECES / sizeof PIECES[0])];
  }
  return text;
}

TEST_F(Fuzz, OptionParserStaysInItsBuffers) {
  fault_reporter reporter;
  random_source rng;
  guarded_region line_region(1400), words_region(1400), small_region(64), ints_region(64);

  for (unsigned iteration = 0; iteration < 3000; iteration++) {
    SCOPED_TRACE("case " + std::to_string(iteration));
    // Every eighth line may grow beyond the 1023 bytes that the parser takes in.
    std::string words = random_words(rng, iteration % 8 == 0 ? 1300 : 200);

    note("parse_stub_options", iteration);
    const char* line = static_cast<const char*>(line_region.place(words.c_str(), words.size() + 1));
    ASSERT_EQ(parse_stub_options(line), EFI_SUCCESS);
    ASSERT_EQ(std::string(line), words) << "the caller's line was changed";
    // The option globals carry over from one round to the next, so the checks cover the range of
    // each value and not the result of this line alone.
    ASSERT_TRUE(log_level == 4 || log_level == 7 || log_level == 10) << log_level;
    for (uint8_t flag : {opt_nokaslr, opt_nosoftreserve, opt_noinitrd, opt_nochunk, opt_novamap, opt_disable_pci_dma})
      ASSERT_LE(flag, 1);
    ASSERT_LE(graphics_request.kind, GRAPHICS_REQUEST_LIST);
    ASSERT_TRUE(fw.pool_blocks().empty());

    note("split_next_argument", iteration);
    // The splitter writes terminators into its input, so it gets a fresh writable copy with
    // canaries in front.
    char* copy = static_cast<char*>(words_region.place(words.c_str(), words.size() + 1));
    char* end = copy + words.size();
    std::memset(copy - 16, CANARY, 16);
    char* cursor = const_cast<char*>(skip_whitespace(copy));
    while (*cursor != 0) {
      char* param;
      char* value;
      char* next = split_next_argument(cursor, &param, &value);
      // The loop ends only because each call moves the cursor forward; a splitter that stood still
      // would hang the test.
      ASSERT_GT(next, cursor) << "no progress";
      ASSERT_LE(next, end);
      ASSERT_TRUE(param >= copy && param <= end);
      // A parameter may be empty and sit on the terminator, but a value lies behind the start of
      // its parameter, past the equals sign.
      ASSERT_TRUE(value == nullptr || (value > param && value <= end));
      cursor = next;
    }
    for (int k = 1; k <= 16; k++) ASSERT_EQ(static_cast<uint8_t>(copy[-k]), CANARY);

    note("option_list_contains / parse_graphics_options", iteration);
    std::string list = random_words(rng, 40);
    const char* placed_list = static_cast<const char*>(small_region.place(list.c_str(), list.size() + 1));
    static const char* const NAMES[] = {"novamap", "debug", "a", "disable_early_pci_dma"};
    int found = option_list_contains(placed_list, NAMES[rng.below(4)]);
    ASSERT_TRUE(found == 0 || found == 1);
    parse_graphics_options(placed_list);
    ASSERT_LE(graphics_request.kind, GRAPHICS_REQUEST_LIST);

    note("read_int_list_option / parse_size_with_suffix", iteration);
    std::string numbers;
    size_t number_length = rng.below(24);
    while (numbers.size() < number_length) numbers += "0123456789,,--xk0"[rng.below(17)];
    // Reuses the region of the list above, so that list is gone from here on.
    const char* placed_numbers = static_cast<const char*>(small_region.place(numbers.c_str(), numbers.size() + 1));
    int32_t nints = static_cast<int32_t>(rng.below(9));
    // ints[0] receives the count even when nints is 0, so there is at least one slot. The array
    // ends at the guard, and storing one number too many faults.
    std::vector<int32_t> slots(nints == 0 ? 1 : nints, 0);
    int32_t* ints = ints_region.place(slots);
    const char* stop = read_int_list_option(placed_numbers, nints, ints);
    ASSERT_TRUE(stop >= placed_numbers && stop <= placed_numbers + numbers.size());
    const char* size_end = nullptr;
    parse_size_with_suffix(placed_numbers, &size_end);
    ASSERT_TRUE(size_end >= placed_numbers && size_end <= placed_numbers + numbers.size());
  }
  EXPECT_TRUE(fw.misuse().empty());
}

}  // namespace
