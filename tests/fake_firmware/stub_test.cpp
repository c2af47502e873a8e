// The stub-test fixture's checks and the snapshot of the globals' image
// defaults.
#include "tests/fake_firmware/stub_test.h"

#include <cstdio>
#include <string>
#include <type_traits>

namespace {

// Taken during static initialisation, before any test can write a global:
// the globals themselves are constant-initialised. Every global of
// STUB_GLOBALS is in it, the GUIDs too, which restore() leaves alone.
struct stub_globals_snapshot {
#define KIRVO_SNAPSHOT_MEMBER(name, offset, size, type) std::remove_const_t<decltype(::name)> name = ::name;
  STUB_GLOBALS(KIRVO_SNAPSHOT_MEMBER)
#undef KIRVO_SNAPSHOT_MEMBER
};

const stub_globals_snapshot image_defaults;

// Puts a global back to its image default; a constant has none to restore.
template <typename T>
void restore(T& global, const T& image_default) {
  global = image_default;
}
template <typename T>
void restore(const T&, const T&) {}

// The longest result, 0x and 16 digits with the terminator, takes 19 bytes, so the buffer cannot
// truncate it.
std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

void restore_stub_globals() {
#define KIRVO_RESTORE(name, offset, size, type) restore(::name, image_defaults.name);
  STUB_GLOBALS(KIRVO_RESTORE)
#undef KIRVO_RESTORE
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
