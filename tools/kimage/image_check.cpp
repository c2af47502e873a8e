#include "image_check.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include <lzma.h>

#include "image/image_format.h"
#include "kirvo/fixed_globals.h"
#include "kirvo/layout.h"

namespace kimage {

namespace {

// Memory the running image uses past the file: zero-initialised data,
// start-up stack and work arena.
constexpr uint32_t EXTENT_PAST_FILE = WRAPPER_BSS_SIZE + STARTUP_STACK_SIZE + ARENA_SIZE;
// .data's VirtualSize covers its file part and everything past the file,
// up to the end of the work arena.
constexpr uint32_t DATA_VIRTUAL_SIZE = uint32_t(align_up(DATA_FILE_SIZE + EXTENT_PAST_FILE, PE_FILE_ALIGN));

// The attribute has the compiler match the arguments against the format string, which is why a
// separate declaration precedes the definition.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf stops at the buffer's size and still ends the text with a zero, so a message longer
  // than 511 characters is cut short rather than written past buf.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Takes the width in bytes and prints two digits for each: value 0x28 with width 2 gives 0x0028. A
// value too large for the width prints all its digits.
std::string hexw(uint64_t v, int width) {
  return format("0x%0*llX", width * 2, static_cast<unsigned long long>(v));
}

// Holds references only, so the image and the report must both outlive it. Offsets are 64-bit so
// that sums near the 32-bit limit do not wrap before they are tested.
struct checker {
  const bytes& img;
  image_report& r;

  // Testing off first keeps the subtraction from wrapping, and subtracting avoids an off + len
  // that could overflow. An empty range at the very end of the file counts as present.
  bool has(uint64_t off, uint64_t len) const { return off <= img.size() && len <= img.size() - off; }
  // Reads a little-endian value; any width other than 1 or 2 reads four bytes. Out of bounds it
  // gives 0, which a caller cannot tell from a stored 0, so where that matters has() must be asked
  // first.
  uint32_t get(uint64_t off, int width) const {
    if (!has(off, width)) return 0;
    const uint8_t* p = &img[off];
    return width == 1 ? p[0] : width == 2 ? le16(p) : le32(p);
  }
  void line(const std::string& s) { r.lines.push_back(s); }
  void violation(const std::string& s) { r.violations.push_back(s); }
  // Takes a finished message, so callers build the text even when the check passes. It does not
  // stop the caller: code after it must cope with a failed condition.
  void expect(bool ok, const std::string& what) {
    if (!ok) violation(what);
  }

  // Prints one field and checks it against its expected value.
  uint32_t field(const char* group, uint64_t off, int width, const char* name,
                 std::optional<uint64_t> expected, const char* why = nullptr) {
    // The value is listed and returned whether or not it matches. With std::nullopt as the
    // expected value the field is only listed, and judging it is left to the caller.
    const uint32_t v = get(off, width);
    line(format("  0x%05llX  %-30s %s", static_cast<unsigned long long>(off), name, hexw(v, width).c_str()));
    if (expected && v != *expected)
      violation(format("%s %s at 0x%llX is %s, expected %s%s%s", group, name, static_cast<unsigned long long>(off),
                       hexw(v, width).c_str(), hexw(*expected, width).c_str(), why ? ": " : "", why ? why : ""));
    return v;
  }

  // Covers from up to but not including to, cut off at the end of the file; an empty range passes.
  // It stops at the first non-zero byte, so a damaged fill adds one violation instead of
  // thousands.
  bool all_zero(uint64_t from, uint64_t to, const char* what) {
    for (uint64_t o = from; o < to && o < img.size(); ++o)
      if (img[o] != 0) {
        violation(format("%s: byte at 0x%llX is 0x%02X, expected 0", what, static_cast<unsigned long long>(o), img[o]));
        return false;
      }
    return true;
  }
};

// An XZ variable-length integer; false when malformed or out of bounds.
bool read_vli(const bytes& img, uint64_t& pos, uint64_t end, uint64_t& value) {
  // Each byte carries seven bits, lowest group first, and its top bit says that another byte
  // follows. Bytes 80 01 give 0 + (1 << 7) = 128. pos moves past every byte read, so successive
  // calls read successive integers.
  value = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= end || pos >= img.size()) return false;
    const uint8_t b = img[pos++];
    value |= uint64_t(b & 0x7F) << (7 * i);
    // A zero last byte after others would add nothing to the value, so 80 00 is rejected as a
    // longer spelling of 0. A lone 00 is a proper 0.
    if (!(b & 0x80)) return !(b == 0 && i > 0);  // no needless trailing zero byte
  }
  // Nine bytes hold 63 bits, the most the format allows; a ninth byte that still announces another
  // is malformed.
  return false;
}

// Does no bounds check of its own: the caller must already know that the whole range lies inside
// the image.
uint32_t crc32_of(const bytes& img, uint64_t off, uint64_t len) { return lzma_crc32(&img[off], len, 0); }

// Decodes the one stream at [start, start + length) without keeping the
// output: a stream whose framing is right can still carry damaged data or a
// wrong check, which only a decode shows. Returns LZMA_STREAM_END when the
// stream decodes, all its checks pass and it ends exactly at the length.
lzma_ret decode_stream(const bytes& img, uint64_t start, uint64_t length, uint64_t& unpacked) {
  // liblzma needs this initial value before a decoder is set up on the stream.
  lzma_stream s = LZMA_STREAM_INIT;
  // Room for the 32 MiB dictionary; a damaged header asking for more is a
  // violation, not a huge allocation.
  lzma_ret ret = lzma_stream_decoder(&s, 2 * XZ_DICT_SIZE + (4 << 20), 0);
  // On this path unpacked is left untouched, so the caller has to initialise it.
  if (ret != LZMA_OK) return ret;
  // Static because a megabyte is a lot to put on the stack. It is shared by all calls, so two
  // threads must not decode at once.
  static uint8_t sink[1 << 20];
  s.next_in = &img[start];
  s.avail_in = length;
  // All the input is handed over up front, hence LZMA_FINISH on every call. Each round overwrites
  // the sink, and the loop ends on the stream's end or on an error; a truncated stream ends in an
  // error too, not in an endless loop.
  do {
    s.next_out = sink;
    s.avail_out = sizeof sink;
    ret = lzma_code(&s, LZMA_FINISH);
  } while (ret == LZMA_OK);
  // Taken before lzma_end and also after a failure, so that the error message can say how far
  // decoding got.
  unpacked = s.total_out;
  // The decoder stops after one stream and leaves further input unread, so bytes between the
  // stream's end and the given length show up only in total_in.
  if (ret == LZMA_STREAM_END && s.total_in != length) ret = LZMA_DATA_ERROR;
  lzma_end(&s);
  return ret;
}

// Carries the entry point back to check_image, which can judge it only once it has read the tag
// table offset that bounds the code.
struct pe_values {
  uint32_t entry = 0;
};

void check_header(checker& c, uint32_t file_length) {
  const char* g = "image_header word";
  c.line("image_header");
  c.field(g, 0x00, 4, "MZ / eor r5", IMAGE_MZ_WORD);
  c.field(g, 0x04, 4, "MZ / eor r5 again", IMAGE_MZ_WORD);
  // Every word between the two leading ones and the branch must be the same no-op instruction.
  for (uint32_t o = 0x08; o < HDR_BRANCH_OFFSET; o += 4) c.field(g, o, 4, "mov r0, r0", A32_NOP_MOV);
  c.field(g, HDR_BRANCH_OFFSET, 4, "b 0x1000", HDR_BRANCH_WORD);
  c.field(g, HDR_MAGIC_OFFSET, 4, "magic", IMAGE_MAGIC);
  c.field(g, HDR_START_OFFSET, 4, "start (link address)", 0);
  // file_length is the real size of the file, not the length assumed when .data was located, so a
  // truncated or extended file is reported here as well.
  c.field(g, HDR_END_OFFSET, 4, "end of loaded data", file_length, "must equal the file length");
  c.field(g, HDR_ENDIAN_OFFSET, 4, "endianness marker", IMAGE_ENDIAN_MARKER);
  c.field(g, HDR_TAG_MARK_OFFSET, 4, "tag table marker", IMAGE_TAG_MARKER);
  // Listed without an expected value because the offset varies with the code size; check_image
  // tests its range and alignment.
  c.field(g, HDR_TAG_TABLE_OFFSET, 4, "boot_tag_table offset", std::nullopt);
  c.field(g, HDR_PE_OFFSET_OFFSET, 4, "e_lfanew", IMAGE_PE_OFFSET);
}

pe_values check_pe(checker& c, uint32_t data_start) {
  pe_values pe;
  // .text runs from the wrapper's entry offset up to .data, so its size follows from data_start.
  // The same figure is expected in SizeOfCode and in both sizes of the .text section entry.
  const uint32_t text_size = data_start - WRAPPER_ENTRY_OFFSET;
  const char* g = "PE";
  c.line("PE/COFF header");
  c.field(g, IMAGE_PE_OFFSET, 4, "signature \"PE\\0\\0\"", 0x00004550);
  const uint32_t f = PE_COFF_OFFSET;
  c.field(g, f + 0, 2, "Machine", PE_MACHINE_ARM);
  c.field(g, f + 2, 2, "NumberOfSections", PE_NUMBER_OF_SECTIONS);
  c.field(g, f + 4, 4, "TimeDateStamp", 0);
  c.field(g, f + 8, 4, "PointerToSymbolTable", 0);
  c.field(g, f + 12, 4, "NumberOfSymbols", 0);
  c.field(g, f + 16, 2, "SizeOfOptionalHeader", PE_OPT_HEADER_SIZE);
  c.field(g, f + 18, 2, "Characteristics", PE_CHARACTERISTICS);

  const uint32_t o = PE_OPT_OFFSET;
  c.field(g, o + 0x00, 2, "Magic (PE32)", PE32_MAGIC);
  c.field(g, o + 0x02, 1, "MajorLinkerVersion", PE_LINKER_MAJOR);
  c.field(g, o + 0x03, 1, "MinorLinkerVersion", PE_LINKER_MINOR);
  c.field(g, o + 0x04, 4, "SizeOfCode", text_size, ".text's size");
  c.field(g, o + 0x08, 4, "SizeOfInitializedData", DATA_VIRTUAL_SIZE, ".data's VirtualSize");
  c.field(g, o + 0x0C, 4, "SizeOfUninitializedData", 0);
  pe.entry = c.field(g, o + 0x10, 4, "AddressOfEntryPoint", std::nullopt);
  c.field(g, o + 0x14, 4, "BaseOfCode", WRAPPER_ENTRY_OFFSET);
  c.field(g, o + 0x18, 4, "BaseOfData", data_start);
  c.field(g, o + 0x1C, 4, "ImageBase", 0);
  c.field(g, o + 0x20, 4, "SectionAlignment", PE_SECTION_ALIGN);
  c.field(g, o + 0x24, 4, "FileAlignment", PE_FILE_ALIGN);
  c.field(g, o + 0x28, 2, "MajorOperatingSystemVersion", 0);
  c.field(g, o + 0x2A, 2, "MinorOperatingSystemVersion", 0);
  c.field(g, o + 0x2C, 2, "MajorImageVersion", PE_IMAGE_MAJOR);
  c.field(g, o + 0x2E, 2, "MinorImageVersion", PE_IMAGE_MINOR);
  c.field(g, o + 0x30, 2, "MajorSubsystemVersion", 0);
  c.field(g, o + 0x32, 2, "MinorSubsystemVersion", 0);
  c.field(g, o + 0x34, 4, "Win32VersionValue", 0);
  const uint32_t size_of_image = c.field(g, o + 0x38, 4, "SizeOfImage", data_start + DATA_VIRTUAL_SIZE,
                                         ".data's address + VirtualSize, reaching the end of the work arena");
  // Only a note, not a violation: .data's VirtualSize is rounded to the file alignment, so the sum
  // need not be a whole number of pages. A size of 0x5200 would be noted as 0x6000.
  if (size_of_image % PE_SECTION_ALIGN)
    c.line(format("             (not a multiple of SectionAlignment; rounded to pages: 0x%llX)",
                  static_cast<unsigned long long>(align_up(size_of_image, PE_SECTION_ALIGN))));
  c.field(g, o + 0x3C, 4, "SizeOfHeaders", PE_HEADERS_SIZE);
  c.field(g, o + 0x40, 4, "CheckSum", 0);
  c.field(g, o + 0x44, 2, "Subsystem (EFI application)", PE_SUBSYSTEM_EFI_APP);
  c.field(g, o + 0x46, 2, "DllCharacteristics", 0);
  c.field(g, o + 0x48, 4, "SizeOfStackReserve", 0);
  c.field(g, o + 0x4C, 4, "SizeOfStackCommit", 0);
  c.field(g, o + 0x50, 4, "SizeOfHeapReserve", 0);
  c.field(g, o + 0x54, 4, "SizeOfHeapCommit", 0);
  c.field(g, o + 0x58, 4, "LoaderFlags", 0);
  c.field(g, o + 0x5C, 4, "NumberOfRvaAndSizes", PE_NUMBER_OF_DIRS);
  static const char* const dirs[PE_NUMBER_OF_DIRS] = {"Export", "Import", "Resource",
                                                      "Exception", "Certificate", "Base Relocation"};
  // Each directory is an address and a size, eight bytes together, so entry 1 is read at 0x68 and
  // 0x6C of the optional header. All must be zero.
  for (int i = 0; i < PE_NUMBER_OF_DIRS; ++i) {
    c.field(g, o + 0x60 + 8 * i, 4, (std::string(dirs[i]) + " table address").c_str(), 0);
    c.field(g, o + 0x64 + 8 * i, 4, (std::string(dirs[i]) + " table size").c_str(), 0);
  }

  struct section_expect {
    const char* name;
    uint32_t vsize, vaddr, raw_size, raw_ptr, flags;
  };
  // .text has the same size in memory and in the file. .data does not: its raw size is just the
  // file part, while its VirtualSize also reserves the memory used past the file.
  const section_expect sections[PE_NUMBER_OF_SECTIONS] = {
      {".text", text_size, WRAPPER_ENTRY_OFFSET, text_size, WRAPPER_ENTRY_OFFSET, PE_TEXT_FLAGS},
      {".data", DATA_VIRTUAL_SIZE, data_start, DATA_FILE_SIZE, data_start, PE_DATA_FLAGS},
  };
  c.line("section table");
  for (int i = 0; i < PE_NUMBER_OF_SECTIONS; ++i) {
    const uint32_t s = PE_SECTIONS_OFFSET + PE_SECTION_ENTRY_SIZE * i;
    const section_expect& e = sections[i];
    // One byte more than the field, so a name that fills all eight bytes is still terminated when
    // printed.
    char name[9] = {};
    if (c.has(s, 8)) std::memcpy(name, &c.img[s], 8);
    c.line(format("  0x%05X  Name                           \"%s\"", s, name));
    // The comparison covers all eight bytes against a zero-filled copy, so stray bytes behind a
    // correct name are caught even though the printed name looks right.
    char expected_name[8] = {};
    std::memcpy(expected_name, e.name, std::strlen(e.name));
    if (!c.has(s, 8) || std::memcmp(&c.img[s], expected_name, 8) != 0)
      c.violation(format("PE section %d: name \"%s\", expected \"%s\" with zero fill", i, name, e.name));
    const std::string grp = std::string("PE section ") + e.name;
    c.field(grp.c_str(), s + 8, 4, "VirtualSize", e.vsize);
    c.field(grp.c_str(), s + 12, 4, "VirtualAddress", e.vaddr);
    c.field(grp.c_str(), s + 16, 4, "SizeOfRawData", e.raw_size);
    c.field(grp.c_str(), s + 20, 4, "PointerToRawData", e.raw_ptr);
    c.field(grp.c_str(), s + 24, 4, "PointerToRelocations", 0);
    c.field(grp.c_str(), s + 28, 4, "PointerToLinenumbers", 0);
    c.field(grp.c_str(), s + 32, 2, "NumberOfRelocations", 0);
    c.field(grp.c_str(), s + 34, 2, "NumberOfLinenumbers", 0);
    c.field(grp.c_str(), s + 36, 4, "Characteristics", e.flags);
  }
  // Two no-op words follow the section table, and the rest of the header must be zero.
  c.field("header fill", PE_HEADER_END, 4, "nop", A32_NOP_HINT);
  c.field("header fill", PE_HEADER_END + 4, 4, "nop", A32_NOP_HINT);
  c.all_zero(PE_PAD_NOPS_END, PE_HEADERS_SIZE, "header zero fill up to 0x1000");
  return pe;
}

// ok says only that the index could be read, not that the payload passed every check. unpacked is
// the size the index claims, and is meaningful only when ok is set.
struct payload_values {
  bool ok = false;
  uint32_t stream_end = 0;
  uint64_t unpacked = 0;
};

// Walks the XZ stream at `start`, which must end exactly at `end`.
payload_values check_payload(checker& c, uint32_t start, uint32_t end) {
  payload_values p;
  const bytes& img = c.img;
  c.line(format("payload: XZ stream 0x%X-0x%X (%u bytes)", start, end, end - start));
  // This guarantees that the fixed-offset reads of the stream header, block header and footer
  // below stay inside the image. Nothing further can be examined without it.
  if (end < start || end - start < XZ_STREAM_HEADER_SIZE + XZ_BLOCK_HEADER_SIZE + XZ_STREAM_FOOTER_SIZE + 8 ||
      !c.has(start, end - start)) {
    c.violation(format("payload: no room for an XZ stream between 0x%X and 0x%X", start, end));
    return p;
  }
  static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  const bool magic_ok = std::memcmp(&img[start], magic, 6) == 0;
  c.line(format("  stream header: magic %s, flags %02X %02X (check type %u)", magic_ok ? "ok" : "BAD",
                img[start + 6], img[start + 7], img[start + 7] & 0x0F));
  // These checks do not return on failure, so a damaged magic still lets the flags, block header
  // and footer be examined and reported.
  c.expect(magic_ok, format("payload at 0x%X does not begin with the XZ magic", start));
  c.expect(img[start + 6] == 0 && img[start + 7] == XZ_CHECK_CRC32, "payload: stream flags are not 00 01 (CRC32 check)");
  // The CRC32 covers just the two flag bytes and is stored right behind them, little-endian.
  c.expect(crc32_of(img, start + 6, 2) == le32(&img[start + 8]), "payload: stream header CRC32 mismatch");

  const uint32_t b = start + XZ_STREAM_HEADER_SIZE;
  // Everything in the block header but its trailing four CRC bytes. The size byte counts in units
  // of four, less one: 02 means (2 + 1) * 4 = 12 bytes, CRC included.
  const uint8_t expected_block[XZ_BLOCK_HEADER_SIZE - 4] = {
      XZ_BLOCK_SIZE_BYTE, XZ_BLOCK_FLAGS, XZ_FILTER_ARM, 0, XZ_FILTER_LZMA2, 1, XZ_LZMA2_DICT_32M, 0};
  c.line(format("  block header: size byte %02X, flags %02X, filters %02X/%02X %02X/%02X props %02X, pad %02X",
                img[b], img[b + 1], img[b + 2], img[b + 3], img[b + 4], img[b + 5], img[b + 6], img[b + 7]));
  c.expect(std::memcmp(&img[b], expected_block, sizeof expected_block) == 0,
           "payload: block header is not 02 01 07 00 21 01 1A 00 (one block, ARM BCJ then LZMA2 with a 32 MiB dictionary)");
  c.expect(crc32_of(img, b, 8) == le32(&img[b + 8]), "payload: block header CRC32 mismatch");

  // The stream has to be walked from the back here: the footer has a fixed size and ends at end,
  // and it alone tells how long the index before it is.
  const uint32_t f = end - XZ_STREAM_FOOTER_SIZE;
  const uint32_t backward = le32(&img[f + 4]);
  // The footer stores the index size in units of four bytes, less one: a stored 3 means 16 bytes.
  // The 64-bit sum keeps a stored 0xFFFFFFFF from wrapping to 0.
  const uint64_t index_size = (uint64_t(backward) + 1) * 4;
  c.line(format("  stream footer at 0x%X: backward size %llu, flags %02X %02X, magic %c%c", f,
                static_cast<unsigned long long>(index_size), img[f + 8], img[f + 9], img[f + 10], img[f + 11]));
  bool footer_ok = img[f + 10] == 'Y' && img[f + 11] == 'Z';
  c.expect(footer_ok, format("payload: no XZ stream footer (\"YZ\") directly before 0x%X", end));
  // In the footer the CRC32 comes first and covers the six bytes behind it, the backward size and
  // the flags, but not the closing magic.
  c.expect(crc32_of(img, f + 4, 6) == le32(&img[f]), "payload: stream footer CRC32 mismatch");
  c.expect(img[f + 8] == img[start + 6] && img[f + 9] == img[start + 7], "payload: footer flags differ from header flags");
  // Without a footer the backward size means nothing, and one larger than the space after the
  // stream header would put the index before the block. Returning here also keeps the subtraction
  // below from wrapping.
  if (!footer_ok || index_size > f - b) return p;

  const uint32_t x = f - uint32_t(index_size);
  // pos starts behind the zero byte that marks an index. The && chain fixes the reading order,
  // record count, then unpadded size, then uncompressed size, and stops at the first bad integer.
  uint64_t pos = x + 1, records = 0, unpadded = 0, uncompressed = 0;
  const bool index_ok = img[x] == 0 && read_vli(img, pos, f, records) && records == 1 &&
                        read_vli(img, pos, f, unpadded) && read_vli(img, pos, f, uncompressed);
  c.line(format("  index at 0x%X: %llu record(s), unpadded size %llu, uncompressed size %llu", x,
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(unpadded),
                static_cast<unsigned long long>(uncompressed)));
  if (!index_ok) {
    c.violation(format("payload: index at 0x%X is not one well-formed record", x));
    return p;
  }
  // Up to three zero bytes should lie between the last integer and the index's CRC32, which takes
  // the final four bytes before the footer.
  c.all_zero(pos, f - 4, "payload: index padding");
  // Padding is relative to the stream, which need not be 4-aligned in the file.
  c.expect(x + align_up(pos - x, 4) == f - 4, "payload: index size does not match the footer's backward size");
  c.expect(crc32_of(img, x, f - 4 - x) == le32(&img[f - 4]), "payload: index CRC32 mismatch");
  // The unpadded size leaves out the block's own padding to four bytes. With one block, its padded
  // length must exactly fill the gap between stream header and index.
  c.expect(b + align_up(unpadded, 4) == x,
           format("payload: block (0x%X + padded %llu) does not end where the index begins (0x%X)", b,
                  static_cast<unsigned long long>(align_up(unpadded, 4)), x));
  uint64_t decoded = 0;
  // Done last, because the checks above can name the faulty field while a failed decode yields
  // only an error code.
  const lzma_ret ret = decode_stream(img, start, end - start, decoded);
  if (ret == LZMA_STREAM_END)
    c.line(format("  decodes to %llu bytes, check and index match", static_cast<unsigned long long>(decoded)));
  else
    c.violation(format("payload: the XZ stream does not decode to its end (liblzma error %d after %llu bytes): "
                       "damaged data, check or index",
                       int(ret), static_cast<unsigned long long>(decoded)));
  // Set even when the decode or a check above failed, so the caller still compares the size word
  // with the index.
  p.ok = true;
  p.stream_end = end;
  p.unpacked = uncompressed;
  return p;
}

// initial, when not null, must point to at least size bytes, in the order they have in the file.
struct stub_global {
  const char* name;
  uint32_t offset, size;
  const uint8_t* initial;  // null: all zero
};

// The defaults that are not zero are written out here rather than taken
// from the stub's source, so that a changed initialiser there shows as a
// violation.
struct stub_default {
  const char* name;
  const uint8_t* initial;
};

void check_stub_globals(checker& c, uint32_t data_start) {
  static const uint8_t runtime_base[8] = {0x00, 0x00, 0x00, 0x20, 0, 0, 0, 0};
  static const uint8_t cpu_state_guid[16] = {0xAA, 0xE4, 0x79, 0xEF, 0x3D, 0x3C, 0x89, 0x49,
                                             0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2};
  static const uint8_t screen_info_guid[16] = {0x0A, 0xC2, 0x3F, 0xE0, 0xDC, 0x85, 0x6E, 0x40,
                                               0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95};
  static const uint8_t seven[4] = {7, 0, 0, 0};
  static const uint8_t one[1] = {1};
  static const stub_default defaults[] = {
      {"runtime_virtual_base", runtime_base}, {"CPU_STATE_TABLE_GUID", cpu_state_guid},
      {"SCREEN_INFO_TABLE_GUID", screen_info_guid}, {"log_level", seven}, {"opt_nokaslr", one},
  };
  auto initial = [&](const char* name) -> const uint8_t* {
    for (const stub_default& d : defaults)
      if (std::strcmp(d.name, name) == 0) return d.initial;
    return nullptr;
  };
#define KIRVO_STUB_GLOBAL(name, offset, size, type) {#name, offset, size, initial(#name)},
  const stub_global globals[] = {STUB_GLOBALS(KIRVO_STUB_GLOBAL)};
#undef KIRVO_STUB_GLOBAL
  c.line("EFI stub globals");
  for (const stub_global& s : globals) {
    const uint32_t at = data_start + s.offset;
    std::string shown;
    bool ok = true;
    for (uint32_t i = 0; i < s.size; ++i) {
      const uint8_t v = uint8_t(c.get(at + i, 1));
      shown += format("%02X", v);
      ok = ok && v == (s.initial ? s.initial[i] : 0);
    }
    c.line(format("  +0x%02X  %-30s %s", s.offset, s.name, shown.c_str()));
    c.expect(ok, format("EFI stub global %s at +0x%X has initial bytes %s, not its default", s.name, s.offset,
                        shown.c_str()));
  }
  c.all_zero(data_start + DATA_INITIALISED_END, data_start + DATA_FILE_SIZE, ".data zero fill after the stub globals");
}

}  // namespace

image_report check_image(const bytes& img) {
  image_report r;
  checker c{img, r};
  const uint64_t length = img.size();
  r.lines.push_back(format("file length 0x%llX (%llu bytes)", static_cast<unsigned long long>(length),
                           static_cast<unsigned long long>(length)));
  if (length < PE_HEADERS_SIZE + PE_SECTION_ALIGN + DATA_FILE_SIZE) {
    c.violation(format("file of %llu bytes is too short for an image (header, one page of code and .data)",
                       static_cast<unsigned long long>(length)));
    return r;
  }
  if (length > 0xFFFFFFFFull) {
    c.violation("file longer than 32-bit offsets reach");
    return r;
  }
  const uint32_t file_length = uint32_t(length);
  // .data is the file's last 0x200 bytes, at the 4 KiB boundary ending
  // .text; a file of another length still gets every other check against
  // the header's idea of its length.
  uint32_t data_start = file_length - DATA_FILE_SIZE;
  if (data_start % PE_SECTION_ALIGN) {
    c.violation(format("file length 0x%X is not a 4 KiB boundary + 0x200 (.data's file part)", file_length));
    const uint32_t claimed = le32(&img[HDR_END_OFFSET]);
    const bool claim_usable = claimed >= PE_HEADERS_SIZE + PE_SECTION_ALIGN + DATA_FILE_SIZE &&
                              (claimed - DATA_FILE_SIZE) % PE_SECTION_ALIGN == 0;
    data_start = claim_usable ? claimed - DATA_FILE_SIZE : data_start / PE_SECTION_ALIGN * PE_SECTION_ALIGN;
  }

  check_header(c, file_length);
  const pe_values pe = check_pe(c, data_start);

  // Tag table.
  const uint32_t tag_off = le32(&img[HDR_TAG_TABLE_OFFSET]);
  uint32_t size_word_offset = 0;
  r.lines.push_back(format("boot_tag_table at 0x%X", tag_off));
  if (tag_off % 4 || tag_off < WRAPPER_ENTRY_OFFSET || tag_off >= data_start) {
    c.violation(format("boot_tag_table offset 0x%X is not a 4-byte aligned offset inside .text", tag_off));
  } else {
    int tags = 0;
    uint32_t t = tag_off;
    for (;;) {
      if (!c.has(t, 4) || t >= data_start) {
        c.violation(format("boot_tag_table: walk runs past .text at 0x%X without a 0 word", t));
        break;
      }
      const uint32_t words = le32(&img[t]);
      if (words == 0) {
        r.lines.push_back(format("  0x%05X  end of table                   0", t));
        break;
      }
      ++tags;
      if (words < 2 || uint64_t(t) + 4ull * words > data_start || !c.has(t, 4ull * words)) {
        c.violation(format("boot_tag_table: tag at 0x%X has length %u words", t, words));
        break;
      }
      const uint32_t id = le32(&img[t + 4]);
      r.lines.push_back(format("  0x%05X  tag of %u words, id %s", t, words, hexw(id, 4).c_str()));
      if (tags == 1) {
        c.expect(words == TAG_KLSZ_WORDS && id == TAG_KLSZ_ID,
                 format("boot_tag_table: first tag is %u words with id 0x%08X, expected the 6-word KLSZ tag", words, id));
        if (words == TAG_KLSZ_WORDS) {
          size_word_offset = c.field("KLSZ", t + 8, 4, "size_word_offset", std::nullopt);
          r.bss_size = c.field("KLSZ", t + 12, 4, "unpacked_bss_size", std::nullopt);
          c.field("KLSZ", t + 16, 4, "kernel_text_offset", KERNEL_TEXT_OFFSET);
          c.field("KLSZ", t + 20, 4, "arena_size", ARENA_SIZE);
        }
      }
      t += 4 * words;
    }
    c.expect(tags == 1, format("boot_tag_table: %d tags before the 0 word, expected exactly one", tags));
  }

  // pointer_table.
#define KIRVO_SLOT_NAME(slot, index, symbol) #symbol,
  static const char* const slot_names[POINTER_TABLE_WORDS] = {POINTER_TABLE_SLOTS(KIRVO_SLOT_NAME)};
#undef KIRVO_SLOT_NAME
  uint32_t slots[POINTER_TABLE_WORDS] = {};
  const uint64_t extent_end = uint64_t(data_start) + DATA_FILE_SIZE + EXTENT_PAST_FILE;
  r.lines.push_back(format("pointer_table at 0x%X (image memory ends at 0x%llX)", data_start,
                           static_cast<unsigned long long>(extent_end)));
  for (int i = 0; i < POINTER_TABLE_WORDS; ++i) {
    slots[i] = c.get(data_start + 4 * i, 4);
    r.lines.push_back(format("  slot %d  %-24s 0x%08X", i, slot_names[i], slots[i]));
    c.expect(slots[i] < extent_end, format("pointer_table slot %d (%s) = 0x%X lies outside the image's memory (ends 0x%llX)",
                                           i, slot_names[i], slots[i], static_cast<unsigned long long>(extent_end)));
  }
  const uint32_t bss = data_start + DATA_FILE_SIZE;
  const struct {
    int slot;
    uint32_t at;
  } bss_slots[] = {
#define KIRVO_BSS_SLOT(name, offset, type) {pointer_table_slot_of(#name), offset},
      WRAPPER_BSS_GLOBALS(KIRVO_BSS_SLOT)
#undef KIRVO_BSS_SLOT
  };
  for (const auto& s : bss_slots)
    c.expect(slots[s.slot] == bss + s.at, format("pointer_table slot %d (%s) = 0x%X, expected 0x%X (.bss + 0x%X)", s.slot,
                                                 slot_names[s.slot], slots[s.slot], bss + s.at, s.at));
  const uint32_t halt = slots[PTR_HALT_WITH_MESSAGE];
  c.expect(halt % 4 == 0 && halt >= WRAPPER_ENTRY_OFFSET && halt < tag_off,
           format("pointer_table slot 6 (halt_with_message) = 0x%X is not A32 code in .text", halt));
  c.expect(pe.entry % 4 == 0 && pe.entry >= WRAPPER_ENTRY_OFFSET && pe.entry < tag_off,
           format("AddressOfEntryPoint 0x%X is not A32 code in .text", pe.entry));

  // Payload, size word and the zero fill up to .data.
  const uint32_t payload_start = slots[PTR_PAYLOAD_START];
  r.payload_start = payload_start;
  r.size_word_offset = size_word_offset;
  if (size_word_offset == 0 || size_word_offset < payload_start || uint64_t(size_word_offset) + 4 > data_start) {
    c.violation(format("size_word_offset 0x%X does not lie between payload_start 0x%X and .data 0x%X", size_word_offset,
                       payload_start, data_start));
  } else {
    c.expect(payload_start >= tag_off + 4 * (TAG_KLSZ_WORDS + 1),
             format("payload_start 0x%X lies before the end of boot_tag_table", payload_start));
    const payload_values p = check_payload(c, payload_start, size_word_offset);
    const uint32_t size_word = c.get(size_word_offset, 4);
    r.unpacked_size = size_word;
    r.lines.push_back(format("unpacked_size_word at 0x%X%s: 0x%X (%u bytes)", size_word_offset,
                             size_word_offset % 4 ? " (unaligned)" : "", size_word, size_word));
    if (p.ok)
      c.expect(size_word == p.unpacked, format("unpacked_size_word 0x%X differs from the index's uncompressed size 0x%llX",
                                               size_word, static_cast<unsigned long long>(p.unpacked)));
    c.expect(uint64_t(size_word) + r.bss_size <= KERNEL_REGION_LIMIT,
             format("unpacked size 0x%X + unpacked_bss_size 0x%X does not fit the kernel region (0x%X)", size_word,
                    r.bss_size, KERNEL_REGION_LIMIT));
    const uint32_t payload_end = size_word_offset + 4;
    c.expect(slots[PTR_PAYLOAD_END] == payload_end,
             format("pointer_table slot 0 (payload_end) = 0x%X, expected 0x%X (behind unpacked_size_word)",
                    slots[PTR_PAYLOAD_END], payload_end));
    c.expect(align_up(payload_end, PE_SECTION_ALIGN) == data_start,
             format(".text does not end at the first 4 KiB boundary past the payload (0x%X, .data at 0x%X)",
                    payload_end, data_start));
    c.all_zero(payload_end, data_start, "zero fill after unpacked_size_word");
  }

  if (c.has(data_start, DATA_FILE_SIZE)) check_stub_globals(c, data_start);
  return r;
}

}  // namespace kimage
