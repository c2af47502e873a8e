// The Secure Boot state against the fake firmware's variables, row by row
// through the decision table, with the reads each row makes.
#include "efi_stub/secure_boot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "efi_stub/stub_globals.h"
#include "tests/fake_firmware/stub_test.h"

namespace {

using bytes = std::vector<uint8_t>;

// A variable to plant in the fake firmware. The attributes are kept with the data because the same
// MOK byte gives different results depending on whether it is volatile.
struct stored {
  uint32_t attributes;
  bytes data;
};

// One GetVariable call as the code made it.
struct variable_read {
  std::u16string name;
  bool mok_vendor;         // MOK_VARIABLE_GUID, else EFI_GLOBAL_VARIABLE
  bool asks_attributes;
  // The buffer size the caller offered, copied before the call because GetVariable can write the
  // variable's real size back through the same pointer.
  uint32_t size_in;
  // Lets a whole vector of reads be compared at once, so a missing, extra, reordered or
  // differently sized read fails the row.
  bool operator==(const variable_read&) const = default;
};

// Kept at namespace scope because the GetVariable service is a plain function pointer and its
// replacement cannot capture the fixture. It outlives a single row, so each row has to clear it.
std::vector<variable_read> reads;

constexpr uint32_t VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// Stands in for the GetVariable service: it logs the request, then forwards it unchanged, so the
// status and the data still come from the fake firmware.
efi_status recording_get_variable(const efi_char16* name, const efi_guid* vendor,
                                  uint32_t* attributes, efi_uintn* size, void* data) {
  reads.push_back({name, efi_guid_equal(*vendor, MOK_VARIABLE_GUID),
                   attributes != nullptr, *size});
  // What a failed "MokSBStateRT" read leaves in its buffers must not count:
  // they hold a volatile 1, the override, until the firmware writes them.
  if (std::u16string(name) == u"MokSBStateRT") {
    *static_cast<uint8_t*>(data) = 1;
    // The other two reads pass no attributes pointer, and this one is checked rather than assumed.
    if (attributes != nullptr) *attributes = VOLATILE;
  }
  return fake_firmware::current().get_variable(name, vendor, attributes, size, data);
}

// The expected requests: a one-byte buffer each time, with attributes wanted only for the MOK
// state, where they affect the decision. The table below copies these objects while it is
// initialized, so they must stay defined above it.
const variable_read SECURE_BOOT{u"SecureBoot", false, false, 1};
const variable_read SETUP_MODE{u"SetupMode", false, false, 1};
const variable_read MOK_STATE{u"MokSBStateRT", true, true, 1};

constexpr uint32_t NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;
constexpr uint32_t GLOBAL = NON_VOLATILE;

const std::string ENABLED_LINE = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string UNKNOWN_LINE =
    "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

struct decision_case {
  const char* what;
  // An empty optional leaves that variable unset, which is a different case from a stored 0.
  std::optional<stored> secure_boot, setup_mode, mok_state;
  efi_status first_read_fault;  // planted on the "SecureBoot" read; 0: none
  secure_boot_state result;
  std::string output;
  // The expected reads in order, which also show where the query stops.
  std::vector<variable_read> made;
};

// A missing or unreadable SecureBoot ends the query after one read. Otherwise SetupMode is read
// too, even when SecureBoot is 0. The MOK state is reached only with SecureBoot nonzero and
// SetupMode not 1, and there only a volatile 1 disables. Example: SecureBoot 1, SetupMode 2 and a
// volatile MOK 1 take three reads and give disabled; the same MOK 1 stored as non-volatile leaves
// it enabled.
const decision_case DECISIONS[] = {
    {"no SecureBoot variable", {}, stored{GLOBAL, {1}}, stored{VOLATILE, {1}}, 0,
     SECURE_BOOT_DISABLED, "", {SECURE_BOOT}},
    {"SecureBoot of two bytes", stored{GLOBAL, {1, 0}}, {}, {}, 0,
     SECURE_BOOT_UNKNOWN, UNKNOWN_LINE, {SECURE_BOOT}},
    {"SecureBoot unreadable", stored{GLOBAL, {1}}, {}, {}, EFI_DEVICE_ERROR,
     SECURE_BOOT_UNKNOWN, UNKNOWN_LINE, {SECURE_BOOT}},
    {"SecureBoot 0", stored{GLOBAL, {0}}, stored{GLOBAL, {0}}, {}, 0,
     SECURE_BOOT_DISABLED, "", {SECURE_BOOT, SETUP_MODE}},
    {"SecureBoot 0, setup mode", stored{GLOBAL, {0}}, stored{GLOBAL, {1}}, {}, 0,
     SECURE_BOOT_DISABLED, "", {SECURE_BOOT, SETUP_MODE}},
    {"setup mode", stored{GLOBAL, {1}}, stored{GLOBAL, {1}}, stored{NON_VOLATILE, {0}}, 0,
     SECURE_BOOT_DISABLED, "", {SECURE_BOOT, SETUP_MODE}},
    {"SecureBoot 2, user mode, no MOK state", stored{GLOBAL, {2}}, stored{GLOBAL, {0}}, {}, 0,
     SECURE_BOOT_ENABLED, ENABLED_LINE, {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    {"SetupMode 2 is not setup mode", stored{GLOBAL, {1}}, stored{GLOBAL, {2}}, {}, 0,
     SECURE_BOOT_ENABLED, ENABLED_LINE, {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    {"SetupMode 2, volatile MOK override", stored{GLOBAL, {1}}, stored{GLOBAL, {2}},
     stored{VOLATILE, {1}}, 0, SECURE_BOOT_DISABLED, "", {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    {"SetupMode missing counts as 0", stored{GLOBAL, {1}}, {}, stored{VOLATILE, {1}}, 0,
     SECURE_BOOT_DISABLED, "", {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    // Too long to read: the preset 0 stays, which is not setup mode.
    {"SetupMode of two bytes", stored{GLOBAL, {1}}, stored{GLOBAL, {1, 1}}, {}, 0,
     SECURE_BOOT_ENABLED, ENABLED_LINE, {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    {"non-volatile MOK override is ignored", stored{GLOBAL, {1}}, stored{GLOBAL, {0}},
     stored{NON_VOLATILE, {1}}, 0, SECURE_BOOT_ENABLED, ENABLED_LINE,
     {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    {"MOK state 0", stored{GLOBAL, {1}}, stored{GLOBAL, {0}}, stored{VOLATILE, {0}}, 0,
     SECURE_BOOT_ENABLED, ENABLED_LINE, {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    {"MOK state 2", stored{GLOBAL, {1}}, stored{GLOBAL, {0}}, stored{VOLATILE, {2}}, 0,
     SECURE_BOOT_ENABLED, ENABLED_LINE, {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
    {"MOK state of two bytes", stored{GLOBAL, {1}}, stored{GLOBAL, {0}},
     stored{VOLATILE, {1, 0}}, 0, SECURE_BOOT_ENABLED, ENABLED_LINE,
     {SECURE_BOOT, SETUP_MODE, MOK_STATE}},
};

class SecureBootState : public stub_test_with_param<decision_case> {};

TEST_P(SecureBootState, DecisionRow) {
  const decision_case& c = GetParam();
  if (c.secure_boot) fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes, c.secure_boot->data);
  if (c.setup_mode) fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes, c.setup_mode->data);
  if (c.mok_state) fw.set_variable(u"MokSBStateRT", MOK_VARIABLE_GUID, c.mok_state->attributes, c.mok_state->data);
  // The same names under the other vendor must not count.
  fw.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  // In the row without SetupMode, picking up this 1 would still give disabled, so there it is the
  // list of reads that tells the two paths apart.
  fw.set_variable(u"SetupMode", MOK_VARIABLE_GUID, VOLATILE, {1});
  // Call number 1 is the SecureBoot read, since the query asks for that variable first.
  if (c.first_read_fault) fw.fail("GetVariable", 1, c.first_read_fault);
  fw.runtime_services()->GetVariable = recording_get_variable;
  // Drops what earlier rows recorded, so that the comparison covers this query alone.
  reads.clear();

  EXPECT_EQ(query_secure_boot_state(), c.result);
  EXPECT_EQ(fw.output_ascii(), c.output);
  EXPECT_EQ(reads, c.made);
}

INSTANTIATE_TEST_SUITE_P(Rows, SecureBootState, testing::ValuesIn(DECISIONS),
                         [](const testing::TestParamInfo<decision_case>& info) {
                           std::string name;
                           // GoogleTest needs unique names without spaces or punctuation, so
                           // "SecureBoot 0, setup mode" becomes "SecureBoot0setupmode". Two
                           // descriptions that differ only in punctuation would collide.
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

using SecureBootQuiet = stub_test;

// "quiet" (level 4) hides the enabled line but not the error.
TEST_F(SecureBootQuiet, HidesTheInformationLineOnly) {
  log_level = 4;
  // SecureBoot alone is enough for the enabled result: a missing SetupMode counts as 0, and there
  // is no MOK state to override it.
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, GLOBAL, {1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_ENABLED);
  EXPECT_EQ(fw.output_ascii(), "");
  // Two bytes do not fit the one-byte read, so the state becomes unknown. The output was still
  // empty before this, so the error line must be all there is afterwards.
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, GLOBAL, {1, 1});
  EXPECT_EQ(query_secure_boot_state(), SECURE_BOOT_UNKNOWN);
  EXPECT_EQ(fw.output_ascii(), UNKNOWN_LINE);
}

}  // namespace
