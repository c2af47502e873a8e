// The stub-test fixture: each case plants something its teardown must
// refuse, runs the teardown checks under EXPECT_NONFATAL_FAILURE, then
// tidies up so that the real teardown passes.
#include "tests/fake_firmware/stub_test.h"

#include <gtest/gtest-spi.h>

#include <functional>

namespace {

// The table is looked up on each call instead of being kept, so the undo closures, which run
// later, take the same route as the code that planted the fault.
efi_boot_services* bs() { return efi_firmware()->BootServices; }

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
                  // The fault waits for call 2 and only one call follows, hence "(1 calls)". The
                  // undo makes the second call, which uses the fault up and leaves no block
                  // behind.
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
                  // The trailing space makes this a name no service has. The undo enters that very
                  // name by hand so that the fault counts as fired.
                  fw.fail_from("AllocatePages ", 1, EFI_OUT_OF_RESOURCES);
                  return std::function<void()>([&fw] {
                    efi_status s;
                    fw.enter("AllocatePages ", &s);
                  });
                },
                "which no service answers to"},
        refusal{"HookNeverRan",
                [](fake_firmware& fw, StubFixture&) {
                  // The stale key is planted as a hook on ExitBootServices. The undo's key of 0
                  // and its status don't matter; making the call is what runs the hook.
                  fw.make_exit_key_stale(1);
                  return std::function<void()>([&fw] {
                    bs()->ExitBootServices(fw.image_handle(), 0);
                  });
                },
                "hook on call 1 of \"ExitBootServices\" never fired"},
        refusal{"PoolLeft",
                [](fake_firmware&, StubFixture&) {
                  // The undo captures `p` by value, since this local is gone when it runs.
                  void* p = nullptr;
                  bs()->AllocatePool(EfiRuntimeServicesData, 24, &p);
                  return std::function<void()>([p] { bs()->FreePool(p); });
                },
                "of 24 bytes, type 6, left allocated"},
        refusal{"PagesLeft",
                [](fake_firmware& fw, StubFixture&) {
                  // Four pages end at 0x80004000 and allocation goes top-down, so two pages land
                  // at 0x80002000, the address in the message.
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
                  // The block is freed after being declared kept. Nothing is left allocated, so
                  // the broken promise is the single complaint, and dropping the promise is the
                  // whole undo.
                  void* p = nullptr;
                  bs()->AllocatePool(EfiLoaderData, 8, &p);
                  t.keep_pool(p);
                  bs()->FreePool(p);
                  return std::function<void()>([&t] { t.forget_kept(); });
                },
                "was to stay allocated but is not"},
        refusal{"KeptPagesFreed",
                [](fake_firmware&, StubFixture& t) {
                  // Nothing was ever allocated at this address, which to the check is the same as
                  // pages freed too early.
                  t.keep_pages(0x80000000);
                  return std::function<void()>([&t] { t.forget_kept(); });
                },
                "were to stay allocated but are not"}),
    [](const testing::TestParamInfo<refusal>& i) { return i.param.name; });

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
