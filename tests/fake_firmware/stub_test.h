// The fixture for the EFI stub's unit tests.
//
//   using CommandLine = stub_test;
//   TEST_F(CommandLine, Converts) {
//     fw.set_load_options(u"quiet");
//     char* line = load_options_to_cmdline(...);
//     keep_pool(line);                 // the caller owns it now
//   }
//
// Every stub global holds its image default when the test body starts and
// again after the test. At teardown the test fails when a fault or hook it
// planted never fired or names no service, and when anything is still
// allocated from the firmware (pool, pages, events) that the test did not
// name with keep_pool / keep_pages / keep_events. What a test names must
// still be allocated, too. stub_test_with_param<T> is the same for
// parameterised tests.
#ifndef KIRVO_TESTS_STUB_TEST_H
#define KIRVO_TESTS_STUB_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "tests/fake_firmware/fake_firmware.h"

// Puts every global of efi_stub/stub_globals.h back to its image default.
void restore_stub_globals();

class stub_test : public testing::Test {
 protected:
  void TearDown() override;

  void keep_pool(const void* block) { kept_pool_.insert(block); }
  void keep_pages(uint64_t address) { kept_pages_.insert(address); }
  void keep_events(size_t count) { kept_events_ = count; }
  void forget_kept() {
    kept_pool_.clear();
    kept_pages_.clear();
    kept_events_ = 0;
  }

 private:
  struct globals_reset {
    globals_reset() { restore_stub_globals(); }
    ~globals_reset() { restore_stub_globals(); }
  };
  // Declared first: the globals are reset before the firmware stores its
  // system table and again after it has cleared it.
  globals_reset reset_;

 protected:
  fake_firmware fw;

 private:
  std::set<const void*> kept_pool_;
  std::set<uint64_t> kept_pages_;
  size_t kept_events_ = 0;
};

template <class T>
class stub_test_with_param : public stub_test,
                             public testing::WithParamInterface<T> {};

#endif
