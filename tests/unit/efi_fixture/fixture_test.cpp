// The stub-test fixture: each case plants something its teardown must
// refuse, runs the teardown checks under EXPECT_NONFATAL_FAILURE, then
// tidies up so that the real teardown passes.
#include "tests/fake_firmware/stub_test.h"

#include <gtest/gtest-spi.h>

#include <cstring>
#include <functional>
#include <vector>

namespace {

// The table is looked up on each call instead of being kept, so the undo closures, which run
// later, take the same route as the code that planted the fault.
efi_boot_services* bs() { return efi_firmware()->BootServices; }

using StubFixtureTables = stub_test;

// One row of the suite. `name` becomes the test's suffix, so it must be unique and made of
// characters googletest accepts in names. `message` need only be a substring of the teardown's
// complaint.
struct refusal {
  const char* name;
  // Plants the fault; returns what undoes it.
  std::function<std::function<void()>(fake_firmware&, class StubFixture&)> plant;
  const char* message;
};

// The using declarations make the fixture's bookkeeping public, because the `plant` lambdas are no
// members and reach it through a reference.
class StubFixture : public stub_test_with_param<refusal> {
 public:
  using stub_test::forget_kept;
  using stub_test::keep_pages;
  using stub_test::keep_pool;
  // Runs the base class checks in the middle of the test. Googletest still calls TearDown after
  // the body, so each case goes through the checks twice.
  void check() { stub_test::TearDown(); }
};

TEST_P(StubFixture, TeardownRefuses) {
  const refusal& c = GetParam();
  std::function<void()> undo = c.plant(fw, *this);
  // The macro wants exactly one non-fatal failure holding the message, so a `plant` that upsets
  // two checks at once fails its own case.
  EXPECT_NONFATAL_FAILURE(check(), c.message);
  // Must follow the check: undone earlier there would be nothing to refuse, and not undone the
  // real teardown would fail.
  undo();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StubFixture,
    testing::Values(
        refusal{"FaultNeverFired",
                [](fake_firmware& fw, StubFixture&) {
                  fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
                  void* p = nullptr;
                  bs()->AllocatePool(EfiLoaderData, 8, &p);
                  bs()->FreePool(p);
                  return std::function<void()>([] {
                    bs()->AllocatePool(EfiLoaderData, 8, nullptr);
                  });
                },
                "of \"AllocatePool\" never fired (1 calls)"},
        refusal{"FaultOnMisspeltService",
                [](fake_firmware& fw, StubFixture&) {
                  fw.fail_from("AllocatePages ", 1, EFI_OUT_OF_RESOURCES);
                  return std::function<void()>([&fw] {
                    efi_status s;
                    fw.enter("AllocatePages ", &s);
                  });
                },
                "which no service answers to"},
        refusal{"HookNeverRan",
                [](fake_firmware& fw, StubFixture&) {
                  fw.make_exit_key_stale(1);
                  return std::function<void()>([&fw] {
                    bs()->ExitBootServices(fw.image_handle(), 0);
                  });
                },
                "hook on call 1 of \"ExitBootServices\" never fired"},
        refusal{"PoolLeft",
                [](fake_firmware&, StubFixture&) {
                  void* p = nullptr;
                  bs()->AllocatePool(EfiRuntimeServicesData, 24, &p);
                  return std::function<void()>([p] { bs()->FreePool(p); });
                },
                "of 24 bytes, type 6, left allocated"},
        refusal{"PagesLeft",
                [](fake_firmware& fw, StubFixture&) {
                  fw.add_memory(0x80000000, 4);
                  efi_physical_address a = 0;
                  bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a);
                  return std::function<void()>([a] { bs()->FreePages(a, 2); });
                },
                "2 pages at 0x80002000, type 2, left allocated"},
        refusal{"EventLeft",
                [](fake_firmware&, StubFixture&) {
                  efi_event e = nullptr;
                  bs()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &e);
                  return std::function<void()>([e] { bs()->CloseEvent(e); });
                },
                "1 events open, 0 expected"},
        refusal{"KeptPoolFreed",
                [](fake_firmware&, StubFixture& t) {
                  void* p = nullptr;
                  bs()->AllocatePool(EfiLoaderData, 8, &p);
                  t.keep_pool(p);
                  bs()->FreePool(p);
                  return std::function<void()>([&t] { t.forget_kept(); });
                },
                "was to stay allocated but is not"},
        refusal{"KeptPagesFreed",
                [](fake_firmware&, StubFixture& t) {
                  t.keep_pages(0x80000000);
                  return std::function<void()>([&t] { t.forget_kept(); });
                },
                "were to stay allocated but are not"},
        // Guards are checked on every block still allocated, kept or not.
        refusal{"KeptBlockWrittenPastItsEnd",
                [](fake_firmware&, StubFixture& t) {
                  void* p = nullptr;
                  bs()->AllocatePool(EfiACPIReclaimMemory, 36, &p);
                  t.keep_pool(p);
                  auto* end = static_cast<uint8_t*>(p) + 36;
                  uint8_t was = *end;
                  *end = 0;
                  return std::function<void()>([&t, p, end, was] {
                    *end = was;
                    t.forget_kept();
                    bs()->FreePool(p);
                  });
                },
                "of 36 bytes written outside its bounds"},
        // Each block's guards differ: bytes copied from the guard behind
        // another block show too.
        refusal{"GuardCopiedFromAnotherBlock",
                [](fake_firmware&, StubFixture& t) {
                  void* a = nullptr;
                  void* b = nullptr;
                  bs()->AllocatePool(EfiLoaderData, 20, &a);
                  bs()->AllocatePool(EfiLoaderData, 20, &b);
                  t.keep_pool(a);
                  t.keep_pool(b);
                  auto* a_end = static_cast<uint8_t*>(a) + 20;
                  auto* b_end = static_cast<uint8_t*>(b) + 20;
                  std::vector<uint8_t> was(b_end, b_end + 32);
                  std::memcpy(b_end, a_end, 32);
                  return std::function<void()>([&t, a, b, b_end, was] {
                    std::memcpy(b_end, was.data(), 32);
                    t.forget_kept();
                    bs()->FreePool(a);
                    bs()->FreePool(b);
                  });
                },
                "of 20 bytes written outside its bounds"},
        refusal{"TableIntoFreedPool",
                [](fake_firmware&, StubFixture&) {
                  void* p = nullptr;
                  bs()->AllocatePool(EfiRuntimeServicesData, 64, &p);
                  bs()->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, p);
                  bs()->FreePool(p);
                  return std::function<void()>([] {
                    bs()->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, nullptr);
                  });
                },
                "configuration table E03FC20A-85DC-406E-B90E-4AB502371D95 points at"},
        refusal{"TableIntoFreedPages",
                [](fake_firmware& fw, StubFixture&) {
                  fw.add_memory(0x80000000, 4);
                  efi_physical_address a = 0;
                  bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a);
                  bs()->InstallConfigurationTable(&CPU_STATE_TABLE_GUID,
                                                  reinterpret_cast<void*>(uintptr_t(a + 8)));
                  bs()->FreePages(a, 2);
                  return std::function<void()>([] {
                    bs()->InstallConfigurationTable(&CPU_STATE_TABLE_GUID, nullptr);
                  });
                },
                "points at 0x80002008 in 2 pages at 0x80002000, which was freed"},
        refusal{"TplLeftRaised",
                [](fake_firmware&, StubFixture&) {
                  efi_tpl old = bs()->RaiseTPL(TPL_NOTIFY);
                  return std::function<void()>([old] { bs()->RestoreTPL(old); });
                },
                "TPL left at 16"}),
    [](const testing::TestParamInfo<refusal>& i) { return i.param.name; });

// A table that points at a live block is no fault, nor one at memory the
// firmware never handed out; a block freed and its address handed out
// again is live again.
TEST_F(StubFixtureTables, LiveTablesPass) {
  void* p = nullptr;
  bs()->AllocatePool(EfiRuntimeServicesData, 64, &p);
  bs()->InstallConfigurationTable(&SCREEN_INFO_TABLE_GUID, p);
  static uint8_t firmware_owned[16];
  fw.add_table(CPU_STATE_TABLE_GUID, firmware_owned);
  fw.add_memory(0x80000000, 4);
  efi_physical_address a = 0;
  bs()->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &a);
  bs()->FreePages(a, 2);
  bs()->AllocatePages(AllocateAddress, EfiLoaderData, 2, &a);
  bs()->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, reinterpret_cast<void*>(uintptr_t(a)));
  EXPECT_TRUE(fw.dangling_tables().empty());
  keep_pool(p);
  keep_pages(a);
}

// A loop that never ends is stopped at the call budget: reported as a
// hang by the test's name and the calls it makes, and then every call
// fails, so that the loop ends.
TEST_F(StubFixtureTables, HangReportedAndEnded) {
  fw.set_call_budget(100);
  fw.fail_from("GetMemoryMap", 1, EFI_BUFFER_TOO_SMALL);
  unsigned rounds = 0;
  auto loop = [&] {
    efi_uintn size = 0;
    while (bs()->GetMemoryMap(&size, nullptr, nullptr, nullptr, nullptr) ==
           EFI_BUFFER_TOO_SMALL)
      ++rounds;
  };
  EXPECT_NONFATAL_FAILURE(loop(), "hang in StubFixtureTables.HangReportedAndEnded: "
                                  "GetMemoryMap is call 101, over the budget of 100 "
                                  "firmware calls; the last 64 calls: GetMemoryMap x64");
  EXPECT_EQ(rounds, 100u);
  EXPECT_TRUE(fw.hung());
  efi_status s = EFI_SUCCESS;
  EXPECT_TRUE(fw.enter("AllocatePool", &s));
  EXPECT_EQ(s, EFI_ABORTED);
}

// A loop that ignores the failures ends the test binary.
TEST_F(StubFixtureTables, HangThatGoesOnEndsTheBinary) {
  fw.set_call_budget(10);
  EXPECT_EXIT(
      {
        for (;;) bs()->Stall(1);
      },
      testing::ExitedWithCode(1), "hang in StubFixtureTables.HangThatGoesOnEndsTheBinary: still");
}

// A test that writes every global hands the next one the image defaults.
TEST(StubGlobals, RestoredToTheImageDefaults) {
  // Plain TEST, so no fixture resets anything before the explicit call below. The pointer values
  // of 8 are only markers and are never followed.
  runtime_virtual_base = 1;
  firmware_system_table = reinterpret_cast<efi_system_table*>(8);
  flat_runtime_mapping = 1;
  graphics_request = {GRAPHICS_REQUEST_LIST, 1, 2, 3, 4};
  entry_cpu_state = reinterpret_cast<cpu_state_record*>(8);
  log_level = 0;
  // Flipping instead of setting moves every flag off its default, whichever that is: opt_nokaslr
  // goes from 1 to 0, the others from 0 to 1.
  for (uint8_t* flag : {&opt_nokaslr, &opt_nosoftreserve, &opt_noinitrd,
                        &opt_nochunk, &opt_novamap, &opt_disable_pci_dma})
    *flag = *flag ^ 1;
  restore_stub_globals();
  EXPECT_EQ(runtime_virtual_base, 0x20000000u);
  EXPECT_EQ(firmware_system_table, nullptr);
  EXPECT_EQ(flat_runtime_mapping, 0);
  EXPECT_EQ(graphics_request.kind, GRAPHICS_REQUEST_NONE);
  EXPECT_EQ(graphics_request.depth, 0);
  EXPECT_EQ(entry_cpu_state, nullptr);
  EXPECT_EQ(log_level, 7);
  EXPECT_EQ(opt_nokaslr, 1);
  for (uint8_t flag : {opt_nosoftreserve, opt_noinitrd, opt_nochunk,
                       opt_novamap, opt_disable_pci_dma})
    EXPECT_EQ(flag, 0);
}

}  // namespace
