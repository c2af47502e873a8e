// A fake UEFI firmware for the EFI stub's unit tests.
//
// A test creates one `fake_firmware` on its stack. While it lives it is the
// current instance: the C function pointers in its system table, its boot
// and runtime services and its console reach it through that, and its
// constructor stores the system table in `firmware_system_table` (the
// destructor clears it again). Everything the firmware hands out is real
// memory of the 32-bit process the tests run in (under qemu-user), so
// addresses in memory descriptors are real pointers:
//
//   fake_firmware fw;
//   fw.add_memory(0x80000000, 0x4000);            // 64 MiB conventional RAM,
//                                                 // mmap'd at that address
//   fw.add_memory(0x90000000, 16, EfiRuntimeServicesData,
//                 EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, /*backed=*/false);
//   fw.set_descriptor_size(48);                   // default 40
//   fw.fail("AllocatePool", 2, EFI_OUT_OF_RESOURCES);   // 2nd call fails
//   ... call the code under test ...
//   EXPECT_TRUE(fw.pool_blocks().empty());        // nothing left behind
//   EXPECT_EQ(fw.page_blocks().size(), 1u);       // what the kernel keeps
//
// Memory map. Regions are kept sorted by address; AllocatePages (any
// pages, at most an address, at an address) carves EfiConventionalMemory,
// top-down by default, and FreePages gives pages back, splitting and
// merging descriptors (a region only ever merges with pieces of the region
// the test added, so two regions added side by side stay two descriptors).
// Every service that allocates or frees in real firmware changes the map
// key (pages, pool, InstallConfigurationTable, CreateEvent, CloseEvent);
// ExitBootServices insists on the current key, and `make_exit_key_stale`
// changes the key just before a chosen ExitBootServices call, as an event
// that allocates would. GetMemoryMap reports the regions in address order
// unless the test sets another order with `set_map_order`. Physical memory above 4 GiB
// is never backed and only AllocateAddress hands it out (as firmware on a
// processor with large physical addresses may). Usable addresses in
// the qemu-user address space: 0x44000000-0xFEFFFFFF (the emulated stack
// sits near 0x40000000 and the binary and heap low down).
//
// Pool. AllocatePool returns blocks on pages of their own with guard bytes
// on both sides, filled with a non-zero pattern (code that needs zeroes
// must write them). FreePool and the end-of-test check test the guards. Each
// live block shows in the memory map as a descriptor of its pool type
// covering its pages, runtime-services code and data with
// EFI_MEMORY_RUNTIME, so a runtime block reaches the runtime map
// (`set_pool_in_map(false)` hides them for tests that count descriptors).
// `reported_map()` is the map as GetMemoryMap writes it.
//
// Fault injection. Every service counts its calls under a name: the UEFI
// name for boot and runtime services ("AllocatePages", "GetMemoryMap",
// "InstallConfigurationTable", "GetVariable", ...) and "Owner.Service" for
// protocol members ("ConOut.OutputString", "ConIn.ReadKeyStroke"). A fault
// makes the n-th call (1-based) return a status without doing anything;
// `fail_from` fails every call from the n-th on. `before` runs a test's
// function before the n-th call is served (for instance to grow the map
// between two reads). Fakes of further protocols, written beside the tests
// that need them, call `enter("Gop.QueryMode", &status)` on entry to get
// the same counting, hooks and faults.
//
// Misuse. Freeing what was not allocated, a damaged guard, a boot service
// after a successful ExitBootServices, an unknown event: each is reported
// as a GoogleTest failure where it happens and is also kept in `misuse()`.
//
// Exit. After an ExitBootServices call that fails, firmware may already
// have shut some services down. `calls_after_failed_exit()` lists every
// call made after the first failed exit; `stop_on_failed_exit` makes a
// service (or "*": every boot service and protocol member but GetMemoryMap
// and ExitBootServices) answer a status from then on without doing
// anything. SetVirtualAddressMap insists on the firmware's descriptor size
// and version and on one descriptor for every runtime region, records the
// virtual addresses it was given and, on success, keeps them in the map.
//
// End of a test. `check_end_state` (the stub-test fixture's teardown and
// the destructor call it) reports, once each: a live pool block whose
// guards are damaged (every block still allocated, kept ones too; each
// block's guards carry a pattern of their own, so bytes copied from
// another block's guard show), a configuration table that points into
// pool or pages that were freed, and a TPL left raised. A call budget
// bounds the firmware calls of one instance: the call past it is reported
// as a hang, naming the test and the calls it was making, and from then on
// every service answers EFI_ABORTED so that the loop ends; a loop that
// still goes on ends the test binary.
//
// Accounting. `pool_blocks()` and `page_blocks()` list what is allocated
// now (address, size, memory type); `page_calls()`, `map_calls()`,
// `event_calls()`, `stall_calls()` and `virtual_map_calls()` keep the
// arguments of those services' calls, `call_log()` every call's name.
//
// Replacing a table entry (fw.boot_services()->GetMemoryMap = ...) stands
// in for firmware that answers in ways the model never would.
// Protocols beyond the console and the loaded image: fake_protocols.h. The
// fixture that stub tests build on (globals reset, leak and fault checks):
// stub_test.h.
#ifndef KIRVO_TESTS_FAKE_FIRMWARE_H
#define KIRVO_TESTS_FAKE_FIRMWARE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "efi_stub/efi.h"
#include "efi_stub/stub_globals.h"

struct fake_memory_region {
  uint64_t start;
  uint64_t pages;
  efi_memory_type type;
  uint64_t attribute;
  uint64_t virtual_start;
  unsigned origin;  // index of the region the test added, or FAKE_POOL_ORIGIN
};
constexpr unsigned FAKE_POOL_ORIGIN = ~0u;  // a pool block's pages

struct fake_pool_block {
  void* address;
  uint32_t size;
  efi_memory_type type;
};

struct fake_page_block {
  uint64_t address;
  uint64_t pages;
  efi_memory_type type;
};

// One AllocatePages or FreePages call as the code under test made it.
struct fake_page_call {
  std::string service;          // "AllocatePages" or "FreePages"
  efi_allocate_type alloc_type;  // AllocatePages only
  efi_memory_type memory_type;   // AllocatePages only
  uint64_t pages;
  uint64_t address_in;   // *Memory on entry, or FreePages' address
  uint64_t address_out;  // *Memory on return (AllocatePages)
  efi_status status;
};

// One GetMemoryMap call.
struct fake_map_call {
  uint32_t size_in;
  uint32_t size_out;
  void* buffer;
  efi_status status;
};

// One CreateEvent or SetTimer call.
struct fake_event_call {
  std::string service;  // "CreateEvent" or "SetTimer"
  efi_event event;
  uint32_t type;        // event type, or timer delay type
  uint64_t value;       // NotifyTpl, or TriggerTime in 100 ns units
  bool has_notify;      // CreateEvent: a notify function was given
};

// One runtime descriptor handed to SetVirtualAddressMap.
struct fake_virtual_mapping {
  uint64_t physical_start;
  uint64_t virtual_start;
  uint64_t pages;
  efi_memory_type type;
};

struct fake_set_virtual_map_call {
  uint32_t map_size;
  uint32_t descriptor_size;
  uint32_t descriptor_version;
  std::vector<uint8_t> map;  // copy of what was passed
  std::vector<fake_virtual_mapping> mappings;  // its runtime descriptors
  efi_status status;
};

struct fake_firmware {
  fake_firmware();
  ~fake_firmware();
  fake_firmware(const fake_firmware&) = delete;
  fake_firmware& operator=(const fake_firmware&) = delete;

  static fake_firmware& current();

  efi_system_table* system_table() { return &system_table_; }
  efi_boot_services* boot_services() { return &boot_services_; }
  efi_runtime_services* runtime_services() { return &runtime_services_; }

  // ----- memory map
  void add_memory(uint64_t start, uint64_t pages,
                  efi_memory_type type = EfiConventionalMemory,
                  uint64_t attribute = EFI_MEMORY_WB, bool backed = true);
  void set_descriptor_size(uint32_t size);  // >= 40
  void set_descriptor_version(uint32_t version) { descriptor_version_ = version; }
  // Whether GetMemoryMap reports the descriptor size with
  // EFI_BUFFER_TOO_SMALL (the standard leaves it open); default yes.
  void set_desc_size_on_too_small(bool on) { desc_size_on_too_small_ = on; }
  void set_bottom_up(bool on) { bottom_up_ = on; }
  void set_pool_in_map(bool on) { pool_in_map_ = on; }
  // Reorders the descriptors GetMemoryMap writes (they come in address
  // order); for instance std::reverse, or a swap of two entries.
  void set_map_order(
      std::function<void(std::vector<fake_memory_region>&)> reorder) {
    map_order_ = std::move(reorder);
  }
  // The regions the test added and the page allocations carved from them,
  // in address order; no pool blocks.
  const std::vector<fake_memory_region>& memory_map() const { return regions_; }
  // What GetMemoryMap reports now: regions and pool blocks, in map order.
  std::vector<fake_memory_region> reported_map() const;
  // Direct edits (VirtualStart, attributes, ...); counts as a map change.
  std::vector<fake_memory_region>& edit_memory_map() {
    ++map_key_;
    return regions_;
  }
  uint32_t map_key() const { return map_key_; }
  void change_map_key() { ++map_key_; }
  // Bytes that GetMemoryMap needs now.
  uint32_t map_bytes() const;

  // ----- accounting
  std::vector<fake_pool_block> pool_blocks() const;
  std::vector<fake_page_block> page_blocks() const { return page_blocks_; }
  const std::vector<fake_page_call>& page_calls() const { return page_calls_; }
  const std::vector<fake_map_call>& map_calls() const { return map_calls_; }
  bool is_pool_block(const void* p) const { return pool_.count(p) != 0; }
  // Pool memory the firmware itself hands out (a protocol's result that
  // the caller frees with FreePool): tracked, but no service call.
  void* firmware_pool(efi_memory_type type, uint32_t size);

  // ----- configuration tables
  // Installs directly, without counting a service call.
  void add_table(const efi_guid& guid, void* table);
  // The UEFI properties table and the runtime-services properties table,
  // held by the fake and installed (or updated) directly.
  efi_properties_table& install_properties_table(uint64_t memory_protection);
  efi_rt_properties_table& install_rt_properties_table(uint32_t supported);
  const std::vector<efi_configuration_table>& tables() const { return tables_; }
  // Every InstallConfigurationTable call's arguments, failed ones too
  // (a null table is a removal).
  const std::vector<efi_configuration_table>& table_calls() const { return table_calls_; }
  void* table(const efi_guid& guid) const;

  // ----- handles and protocols
  efi_handle new_handle();
  void add_protocol(efi_handle handle, const efi_guid& guid, void* interface);
  void remove_protocol(efi_handle handle, const efi_guid& guid);
  // A device path for LocateDevicePath, copied; ends with an end node.
  void set_device_path(efi_handle handle, const std::vector<uint8_t>& path);
  efi_handle image_handle() const { return image_handle_; }
  efi_handle image_device_handle() const { return image_device_handle_; }
  efi_loaded_image_protocol& loaded_image() { return loaded_image_; }
  // Load options as UTF-16 units; LoadOptionsSize counts 2 bytes a unit.
  void set_load_options(const std::u16string& units);
  void set_load_options_bytes(const std::vector<uint8_t>& bytes);

  // ----- variables
  void set_variable(const std::u16string& name, const efi_guid& vendor,
                    uint32_t attributes, const std::vector<uint8_t>& data);

  // ----- console
  const std::vector<std::u16string>& output_calls() const { return output_; }
  std::u16string output_text() const;
  // The text with units below 0x80 as themselves and others as \u{XXXX}.
  std::string output_ascii() const;
  void clear_output() { output_.clear(); }
  // A key that becomes readable `at_us` microseconds of fake time from now.
  void queue_key(efi_input_key key, uint64_t at_us = 0);
  void remove_console_input() { system_table_.ConIn = nullptr; }
  uint64_t now_us() const { return now_100ns_ / 10; }
  const std::vector<uint32_t>& stall_calls() const { return stalls_; }
  size_t open_events() const { return events_.size(); }
  const std::vector<fake_event_call>& event_calls() const { return event_calls_; }

  // ----- exit and runtime
  bool boot_services_exited() const { return exited_; }
  // The nth ExitBootServices call (1-based) finds the key changed just
  // before it and answers EFI_INVALID_PARAMETER.
  void make_exit_key_stale(unsigned nth);
  bool exit_failed() const { return exit_failed_; }
  void stop_on_failed_exit(const std::string& service,
                           efi_status status = EFI_UNSUPPORTED);
  const std::vector<std::string>& calls_after_failed_exit() const {
    return calls_after_failed_exit_;
  }
  const std::vector<fake_set_virtual_map_call>& virtual_map_calls() const {
    return virtual_map_calls_;
  }

  // ----- faults, hooks, call log
  void fail(const std::string& service, unsigned nth, efi_status status);
  void fail_from(const std::string& service, unsigned nth, efi_status status);
  void before(const std::string& service, unsigned nth,
              std::function<void()> fn);
  unsigned calls(const std::string& service) const;
  // A service name that a fake outside this library answers to, so that
  // a fault planted on it is not taken for a misspelt name.
  void declare_service(const std::string& name) { declared_.insert(name); }
  bool known_service(const std::string& name) const;
  // One line for each planted fault or hook whose call never came, or
  // whose name no service answers to.
  std::vector<std::string> unfired_plans() const;
  const std::vector<std::string>& call_log() const { return call_log_; }
  // Counts a call; true when a fault was injected (its status in *status).
  bool enter(const char* service, efi_status* status);
  const std::vector<std::string>& misuse() const { return misuse_; }
  void report_misuse(const std::string& what);

  // ----- end of a test
  void check_end_state();
  // One line for each installed table whose pointer lies in freed memory.
  std::vector<std::string> dangling_tables() const;
  void set_call_budget(unsigned calls) { call_budget_ = calls; }
  unsigned total_calls() const { return total_calls_; }
  bool hung() const { return hung_; }
  // RaiseTPL and RestoreTPL keep it; TPL_APPLICATION at start.
  efi_tpl tpl() const { return tpl_; }
  // Timers among the open events that are still armed.
  size_t armed_timers() const;
  // Pool memory the firmware hands out whose last byte is the last of its
  // page, with no access to the page after it: a read past its end faults.
  void* firmware_pool_before_hole(efi_memory_type type, uint32_t size);

  // ----- the services' bodies (public for the C entry points)
  efi_tpl raise_tpl(efi_tpl tpl);
  void restore_tpl(efi_tpl tpl);
  efi_status allocate_pages(efi_allocate_type type, efi_memory_type mtype,
                            efi_uintn pages, efi_physical_address* memory);
  efi_status free_pages(efi_physical_address memory, efi_uintn pages);
  efi_status get_memory_map(efi_uintn* size, efi_memory_descriptor* map,
                            efi_uintn* key, efi_uintn* desc_size,
                            uint32_t* version);
  efi_status allocate_pool(efi_memory_type type, efi_uintn size, void** out);
  efi_status free_pool(void* buffer);
  efi_status create_event(uint32_t type, efi_tpl tpl, efi_event_notify fn,
                          void* ctx, efi_event* event);
  efi_status set_timer(efi_event event, efi_timer_delay type, uint64_t time);
  efi_status wait_for_event(efi_uintn n, efi_event* events, efi_uintn* index);
  efi_status close_event(efi_event event);
  efi_status handle_protocol(efi_handle h, const efi_guid* g, void** out);
  efi_status locate_handle(efi_locate_search_type type, const efi_guid* g,
                           void* key, efi_uintn* size, efi_handle* buffer);
  efi_status locate_device_path(const efi_guid* g,
                                efi_device_path_protocol** path,
                                efi_handle* device);
  efi_status install_configuration_table(const efi_guid* g, void* table);
  efi_status exit_boot_services(efi_handle image, efi_uintn key);
  efi_status stall(efi_uintn us);
  efi_status disconnect_controller(efi_handle controller, efi_handle driver,
                                   efi_handle child);
  efi_status locate_protocol(const efi_guid* g, void* registration,
                             void** out);
  efi_status get_variable(const efi_char16* name, const efi_guid* vendor,
                          uint32_t* attributes, efi_uintn* size, void* data);
  efi_status set_virtual_address_map(efi_uintn size, efi_uintn desc_size,
                                     uint32_t version,
                                     efi_memory_descriptor* map);
  efi_status output_string(const efi_char16* text);
  efi_status read_key_stroke(efi_input_key* key);

  // Disconnections made, in order.
  const std::vector<efi_handle>& disconnected() const { return disconnected_; }

 private:
  struct fault {
    unsigned nth;
    bool from;
    efi_status status;
  };
  struct hook {
    unsigned nth;
    std::function<void()> fn;
  };
  struct pool_entry {
    uint8_t* raw;  // start of its pages
    uint32_t size;
    efi_memory_type type;
    size_t length;  // bytes of its pages
    uint64_t virtual_start;
    uint32_t serial;     // picks its guard pattern
    bool hole_after;     // no trailing guard: an inaccessible page instead
  };
  struct freed_range {
    uint64_t start, end;
    std::string what;
  };
  struct handle_entry {
    std::vector<std::pair<efi_guid, void*>> protocols;
    std::vector<uint8_t> device_path;
  };
  struct event_entry {
    uint32_t type;
    bool armed;
    uint64_t due_100ns;
  };
  struct variable {
    std::u16string name;
    efi_guid vendor;
    uint32_t attributes;
    std::vector<uint8_t> data;
  };
  struct mapping {
    void* address;
    size_t length;
  };

  bool boot_enter(const char* service, efi_status* status);
  bool find_free(uint64_t pages, uint64_t lowest, uint64_t limit,
                 uint64_t* start) const;
  bool range_is_free(uint64_t start, uint64_t pages) const;
  void set_range_type(uint64_t start, uint64_t pages, efi_memory_type type,
                      bool freeing);
  void merge_regions();
  bool check_guards(const void* p, const pool_entry& e);
  void* new_pool_block(efi_memory_type type, uint32_t size, bool hole_after);
  bool over_budget(const std::string& name, efi_status* status);
  void release_pool(const pool_entry& e);
  std::vector<fake_memory_region> map_in_address_order() const;
  efi_status check_virtual_map(efi_uintn size, efi_uintn desc_size,
                               uint32_t version, efi_memory_descriptor* map,
                               fake_set_virtual_map_call* call);
  void sync_tables();
  handle_entry* find_handle(efi_handle h);

  efi_system_table system_table_{};
  efi_boot_services boot_services_{};
  efi_runtime_services runtime_services_{};
  efi_simple_text_output_protocol con_out_{};
  efi_simple_text_output_mode con_out_mode_{};
  efi_simple_text_input_protocol con_in_{};
  efi_loaded_image_protocol loaded_image_{};

  std::vector<fake_memory_region> regions_;
  std::vector<mapping> mappings_;
  std::vector<fake_page_block> page_blocks_;
  std::vector<fake_page_call> page_calls_;
  std::vector<fake_map_call> map_calls_;
  std::map<const void*, pool_entry> pool_;
  std::vector<efi_configuration_table> tables_;
  std::vector<std::unique_ptr<int>> handle_ids_;
  std::map<efi_handle, handle_entry> handles_;
  std::vector<efi_handle> handle_order_;
  std::vector<variable> variables_;
  std::vector<std::u16string> output_;
  std::vector<std::pair<uint64_t, efi_input_key>> keys_;
  std::map<efi_event, event_entry> events_;
  std::vector<std::unique_ptr<int>> event_ids_;
  std::vector<uint32_t> stalls_;
  std::vector<fake_event_call> event_calls_;
  std::vector<fake_set_virtual_map_call> virtual_map_calls_;
  std::vector<efi_handle> disconnected_;
  std::vector<uint8_t> load_options_;
  std::map<std::string, unsigned> counts_;
  std::map<std::string, std::vector<fault>> faults_;
  std::map<std::string, std::vector<hook>> hooks_;
  std::vector<std::string> call_log_;
  std::vector<std::string> misuse_;
  std::map<std::string, efi_status> stopped_on_failed_exit_;
  std::set<std::string> declared_;
  std::vector<std::string> calls_after_failed_exit_;
  std::function<void(std::vector<fake_memory_region>&)> map_order_;
  efi_properties_table properties_table_{};
  efi_rt_properties_table rt_properties_table_{};

  std::vector<freed_range> freed_;
  std::vector<efi_configuration_table> table_calls_;
  std::set<std::string> reported_at_end_;
  unsigned call_budget_ = 20000;
  unsigned total_calls_ = 0;
  unsigned next_pool_serial_ = 0;
  bool hung_ = false;
  efi_tpl tpl_ = TPL_APPLICATION;

  efi_handle image_handle_ = nullptr;
  efi_handle image_device_handle_ = nullptr;
  efi_event wait_for_key_ = nullptr;
  uint32_t descriptor_size_ = 40;
  uint32_t descriptor_version_ = EFI_MEMORY_DESCRIPTOR_VERSION;
  uint32_t map_key_ = 1;
  unsigned next_origin_ = 0;
  uint64_t now_100ns_ = 0;
  bool desc_size_on_too_small_ = true;
  bool bottom_up_ = false;
  bool pool_in_map_ = true;
  bool exited_ = false;
  bool exit_failed_ = false;
};

// Bytes of a device path built from nodes, for set_device_path and tests.
std::vector<uint8_t> fake_vendor_media_path(const efi_guid& guid);

#endif
