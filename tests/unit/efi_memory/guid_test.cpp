// The GUID constants handed to the firmware: their bytes against the
// registry form (Data1, Data2 and Data3 little-endian in memory) and the
// 64-bit alignment the firmware may rely on when it compares them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "efi_stub/efi.h"

namespace {

// Checks GUID constants in memory against their registry text, one table row per constant. A row
// holds a pointer to the constant, the alignment of its declaration and the expected text. The one
// test walks the table, turns each text into 16 bytes and compares them with the constant's own
// bytes, then checks the alignment both as declared and at the actual address.
struct guid_case {
  const char* name;
  const efi_guid* guid;
  size_t alignment;  // as declared, not as it happens to land
  const char* text;
};

// The macro has to see the constant itself: __alignof__ on the name gives the alignment of that
// declared object, which can no longer be asked once only an efi_guid pointer is left.
#define GUID_ROW(name, text) guid_case{#name, &name, __alignof__(name), text}

const guid_case CASES[] = {
    GUID_ROW(EFI_LOADED_IMAGE_PROTOCOL_GUID, "5B1B31A1-9562-11D2-8E3F-00A0C969723B"),
    GUID_ROW(EFI_DEVICE_PATH_PROTOCOL_GUID, "09576E91-6D3F-11D2-8E39-00A0C969723B"),
    GUID_ROW(EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, "387477C1-69C7-11D2-8E39-00A0C969723B"),
    GUID_ROW(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, "387477C2-69C7-11D2-8E39-00A0C969723B"),
    GUID_ROW(EFI_CONSOLE_OUT_DEVICE_GUID, "D3B36F2C-D551-11D4-9A46-0090273FC14D"),
    GUID_ROW(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, "9042A9DE-23DC-4A38-96FB-7ADED080516A"),
    GUID_ROW(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, "964E5B22-6459-11D2-8E39-00A0C969723B"),
    GUID_ROW(EFI_FILE_INFO_ID, "09576E92-6D3F-11D2-8E39-00A0C969723B"),
    GUID_ROW(EFI_LOAD_FILE2_PROTOCOL_GUID, "4006C0C1-FCB3-403E-996D-4A6C8724E06D"),
    GUID_ROW(EFI_RNG_PROTOCOL_GUID, "3152BCA5-EADE-433D-862E-C01CDC291F44"),
    GUID_ROW(EFI_RNG_ALGORITHM_RAW, "E43176D7-B6E8-4827-B784-7FFDC4B68561"),
    GUID_ROW(EFI_TCG2_PROTOCOL_GUID, "607F766C-7455-42BE-930B-E4D76DB2720F"),
    GUID_ROW(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, "1E2ED096-30E2-4254-BD89-863BBEF82325"),
    GUID_ROW(EFI_PCI_IO_PROTOCOL_GUID, "4CF5B200-68B8-4CA5-9EEC-B23E3F50029A"),
    GUID_ROW(EFI_GLOBAL_VARIABLE, "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"),
    GUID_ROW(EFI_DTB_TABLE_GUID, "B1B621D5-F19C-41A5-830B-D9152C69AAE0"),
    GUID_ROW(EFI_PROPERTIES_TABLE_GUID, "880AACA3-4ADC-4A04-9079-B747340825E5"),
    GUID_ROW(EFI_RT_PROPERTIES_TABLE_GUID, "EB66918A-7EEF-402A-842E-931D21C38AE9"),
    GUID_ROW(MOK_VARIABLE_GUID, "605DAB50-E046-4300-ABB6-3DD810DD8B23"),
    GUID_ROW(MEMRESERVE_TABLE_GUID, "888EB0C6-8EDE-4FF5-A8F0-9AEE5CB977C2"),
    GUID_ROW(RANDOM_SEED_TABLE_GUID, "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"),
    GUID_ROW(TPM_EVENT_LOG_TABLE_GUID, "B7799CB0-ECA2-4943-9667-1FAE07B747FA"),
    GUID_ROW(KIRVO_EFI_INITRD_MEDIA_GUID, "5568E427-68FC-4F3D-AC74-CA555231CC68"),
};

// The 16 memory bytes of a GUID in its registry form.
std::string bytes_of(const char* text) {
  unsigned d1, d2, d3, b[8];
  // Three integer fields and eight single bytes make eleven conversions. A mistyped text that
  // stops matching early gives a smaller count, so it is reported here and not only as a byte
  // mismatch.
  EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                        &b[4], &b[5], &b[6], &b[7]),
            11);
  std::string out;
  // Low byte first: 5B1B31A1 becomes A1 31 1B 5B. The two 16-bit fields below are reversed the
  // same way, 9562 to 62 95.
  for (int i = 0; i < 4; i++) out += static_cast<char>(d1 >> (8 * i));
  for (int i = 0; i < 2; i++) out += static_cast<char>(d2 >> (8 * i));
  for (int i = 0; i < 2; i++) out += static_cast<char>(d3 >> (8 * i));
  // These eight bytes keep their text order, the pair before the last dash included: 8E3F stays 8E
  // 3F.
  for (unsigned x : b) out += static_cast<char>(x);
  return out;
}

TEST(EfiGuids, BytesAndAlignment) {
  for (const guid_case& c : CASES) {
    SCOPED_TRACE(c.name);
    // The explicit length keeps a zero byte, such as the 00 in 00A0C969723B, from ending the
    // string early.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.guid->bytes), 16), bytes_of(c.text));
    EXPECT_GE(c.alignment, 8u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c.guid) % 8, 0u);
  }
}

}  // namespace
