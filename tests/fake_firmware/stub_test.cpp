// The stub-test fixture's checks and the snapshot of the globals' image
// defaults.
#include "tests/fake_firmware/stub_test.h"

#include <cstdio>
#include <string>

namespace {

// Taken during static initialisation, before any test can write a global:
// the globals themselves are constant-initialised.
struct stub_globals_snapshot {
  uint64_t runtime_virtual_base = ::runtime_virtual_base;
  efi_system_table* firmware_system_table = ::firmware_system_table;
  uint8_t flat_runtime_mapping = ::flat_runtime_mapping;
  graphics_request_record graphics_request = ::graphics_request;
  cpu_state_record* entry_cpu_state = ::entry_cpu_state;
  int32_t log_level = ::log_level;
  uint8_t opt_nokaslr = ::opt_nokaslr;
  uint8_t opt_nosoftreserve = ::opt_nosoftreserve;
  uint8_t opt_noinitrd = ::opt_noinitrd;
  uint8_t opt_nochunk = ::opt_nochunk;
  uint8_t opt_novamap = ::opt_novamap;
  uint8_t opt_disable_pci_dma = ::opt_disable_pci_dma;
};

const stub_globals_snapshot image_defaults;

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

void restore_stub_globals() {
  const stub_globals_snapshot& d = image_defaults;
  runtime_virtual_base = d.runtime_virtual_base;
  firmware_system_table = d.firmware_system_table;
  flat_runtime_mapping = d.flat_runtime_mapping;
  graphics_request = d.graphics_request;
  entry_cpu_state = d.entry_cpu_state;
  log_level = d.log_level;
  opt_nokaslr = d.opt_nokaslr;
  opt_nosoftreserve = d.opt_nosoftreserve;
  opt_noinitrd = d.opt_noinitrd;
  opt_nochunk = d.opt_nochunk;
  opt_novamap = d.opt_novamap;
  opt_disable_pci_dma = d.opt_disable_pci_dma;
}

void stub_test::TearDown() {
  for (const std::string& line : fw.unfired_plans())
    ADD_FAILURE() << "fake firmware: " << line;
  // Guards of every block still allocated, tables into freed memory, the
  // TPL; a hang was reported when it happened.
  fw.check_end_state();

  std::set<const void*> pool_left;
  for (const fake_pool_block& b : fw.pool_blocks()) {
    pool_left.insert(b.address);
    if (kept_pool_.count(b.address) == 0)
      ADD_FAILURE() << "pool block " << hex(reinterpret_cast<uintptr_t>(b.address))
                    << " of " << b.size << " bytes, type " << b.type
                    << ", left allocated";
  }
  for (const void* p : kept_pool_)
    if (pool_left.count(p) == 0)
      ADD_FAILURE() << "pool block " << hex(reinterpret_cast<uintptr_t>(p))
                    << " was to stay allocated but is not";

  std::set<uint64_t> pages_left;
  for (const fake_page_block& b : fw.page_blocks()) {
    pages_left.insert(b.address);
    if (kept_pages_.count(b.address) == 0)
      ADD_FAILURE() << b.pages << " pages at " << hex(b.address) << ", type "
                    << b.type << ", left allocated";
  }
  for (uint64_t a : kept_pages_)
    if (pages_left.count(a) == 0)
      ADD_FAILURE() << "pages at " << hex(a)
                    << " were to stay allocated but are not";

  if (fw.open_events() != kept_events_)
    ADD_FAILURE() << fw.open_events() << " events open, " << kept_events_
                  << " expected";
}
