// The fake firmware's model and the C entry points that its tables hold.
// See fake_firmware.h for how tests use it.
#include "tests/fake_firmware/fake_firmware.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The tables hold plain C function pointers, which carry no instance, so the entry points find
// their model through this pointer. The constructor sets it and the destructor clears it, which
// leaves room for one instance at a time.
fake_firmware* current_instance = nullptr;

constexpr uint64_t FOUR_GIB = 0x100000000ull;
constexpr uint32_t POOL_GUARD = 32;
// Not zero, so a caller that takes fresh pool memory to be cleared reads 0xAF bytes instead.
constexpr uint8_t FRESH_POOL_BYTE = 0xAF;
constexpr uint8_t DESCRIPTOR_TAIL_BYTE = 0xEE;

fake_firmware& fw() { return fake_firmware::current(); }

uint64_t end_of(const fake_memory_region& r) { return r.start + r.pages * 4096; }

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// The types a caller may ask for. Free, persistent and unaccepted memory cannot be requested,
// numbers from EfiMaxMemoryType to 0x6FFFFFFF are refused, and those from 0x70000000 up are
// accepted.
bool valid_memory_type(efi_memory_type t) {
  if (t == EfiConventionalMemory || t == EfiPersistentMemory ||
      t == EfiUnacceptedMemoryType)
    return false;
  return t < EfiMaxMemoryType || t >= 0x70000000u;
}

size_t u16_length(const efi_char16* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

// The length is little-endian in bytes 2 and 3 and includes the 4-byte header: 0x14, 0x00 gives
// 20. It is read by bytes because nodes follow one another with no alignment.
uint16_t node_length(const uint8_t* node) {
  return static_cast<uint16_t>(node[2] | (node[3] << 8));
}

bool is_end_node(const uint8_t* node) { return node[0] == END_DEVICE_PATH_TYPE; }

// What "*" stops after a failed exit: all but the services a caller still
// needs to retry, and the runtime services.
bool stops_with_all(const std::string& name) {
  static const char* const kept[] = {"GetMemoryMap", "ExitBootServices",
                                     "GetTime", "SetVirtualAddressMap",
                                     "ConvertPointer", "GetVariable"};
  for (const char* k : kept)
    if (name == k) return false;
  return true;
}

bool runtime_type(efi_memory_type t) {
  return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData;
}

uint64_t pool_pages_for(uint32_t size) {
  // Rounds the block and its two guards up to whole pages, in 64 bits so that a size near 4 GiB
  // does not wrap. 4032 bytes fit one page, 4033 need two, and a size of 0 still takes one.
  return (static_cast<uint64_t>(size) + 2 * POOL_GUARD + 4095) / 4096;
}

// Guard byte i (0 to 31 before the block, 32 to 63 after it) of the block
// with this serial: no block's guards equal another's, and none is 0.
uint8_t guard_byte(uint32_t serial, uint32_t i) {
  return static_cast<uint8_t>(0x80 | ((serial * 7 + i) & 0x7F));
}

// Calls past the budget that a hung loop may still make before the test
// binary is ended.
constexpr unsigned HANG_GRACE = 1000;

// ----- C entry points: boot services

efi_tpl bs_raise_tpl(efi_tpl t) {
  return fw().raise_tpl(t);
}
void bs_restore_tpl(efi_tpl t) {
  fw().restore_tpl(t);
}
efi_status bs_allocate_pages(efi_allocate_type t, efi_memory_type m,
                             efi_uintn n, efi_physical_address* a) {
  return fw().allocate_pages(t, m, n, a);
}
efi_status bs_free_pages(efi_physical_address a, efi_uintn n) {
  return fw().free_pages(a, n);
}
efi_status bs_get_memory_map(efi_uintn* size, efi_memory_descriptor* map,
                             efi_uintn* key, efi_uintn* desc_size,
                             uint32_t* version) {
  return fw().get_memory_map(size, map, key, desc_size, version);
}
efi_status bs_allocate_pool(efi_memory_type t, efi_uintn size, void** out) {
  return fw().allocate_pool(t, size, out);
}
efi_status bs_free_pool(void* p) { return fw().free_pool(p); }
efi_status bs_create_event(uint32_t type, efi_tpl tpl, efi_event_notify fn,
                           void* ctx, efi_event* e) {
  return fw().create_event(type, tpl, fn, ctx, e);
}
efi_status bs_set_timer(efi_event e, efi_timer_delay t, uint64_t time) {
  return fw().set_timer(e, t, time);
}
efi_status bs_wait_for_event(efi_uintn n, efi_event* e, efi_uintn* index) {
  return fw().wait_for_event(n, e, index);
}
efi_status bs_signal_event(efi_event) {
  efi_status s;
  if (fw().enter("SignalEvent", &s)) return s;
  return EFI_SUCCESS;
}
efi_status bs_close_event(efi_event e) { return fw().close_event(e); }
efi_status bs_check_event(efi_event) {
  efi_status s;
  if (fw().enter("CheckEvent", &s)) return s;
  return EFI_NOT_READY;
}
efi_status bs_handle_protocol(efi_handle h, const efi_guid* g, void** out) {
  return fw().handle_protocol(h, g, out);
}
efi_status bs_locate_handle(efi_locate_search_type t, const efi_guid* g,
                            void* key, efi_uintn* size, efi_handle* buf) {
  return fw().locate_handle(t, g, key, size, buf);
}
efi_status bs_locate_device_path(const efi_guid* g,
                                 efi_device_path_protocol** p,
                                 efi_handle* d) {
  return fw().locate_device_path(g, p, d);
}
efi_status bs_install_configuration_table(const efi_guid* g, void* t) {
  return fw().install_configuration_table(g, t);
}
efi_status bs_exit_boot_services(efi_handle h, efi_uintn key) {
  return fw().exit_boot_services(h, key);
}
efi_status bs_stall(efi_uintn us) { return fw().stall(us); }
efi_status bs_set_watchdog_timer(efi_uintn, uint64_t, efi_uintn,
                                 const efi_char16*) {
  efi_status s;
  if (fw().enter("SetWatchdogTimer", &s)) return s;
  return EFI_SUCCESS;
}
efi_status bs_disconnect_controller(efi_handle c, efi_handle d, efi_handle ch) {
  return fw().disconnect_controller(c, d, ch);
}
efi_status bs_locate_protocol(const efi_guid* g, void* r, void** out) {
  return fw().locate_protocol(g, r, out);
}

// ----- runtime services

efi_status rt_get_time(efi_time* t, void*) {
  efi_status s;
  if (fw().enter("GetTime", &s)) return s;
  if (t == nullptr) return EFI_INVALID_PARAMETER;
  std::memset(t, 0, sizeof *t);
  t->Year = 2026;
  t->Month = 1;
  t->Day = 1;
  return EFI_SUCCESS;
}
efi_status rt_set_virtual_address_map(efi_uintn size, efi_uintn desc_size,
                                      uint32_t version,
                                      efi_memory_descriptor* map) {
  return fw().set_virtual_address_map(size, desc_size, version, map);
}
efi_status rt_convert_pointer(efi_uintn, void**) {
  efi_status s;
  if (fw().enter("ConvertPointer", &s)) return s;
  return EFI_UNSUPPORTED;
}
efi_status rt_get_variable(const efi_char16* name, const efi_guid* vendor,
                           uint32_t* attributes, efi_uintn* size, void* data) {
  return fw().get_variable(name, vendor, attributes, size, data);
}

// ----- console

efi_status con_out_simple(const char* name) {
  // Shared by the console members with little or nothing to model. A call after ExitBootServices
  // fails the test but still returns success, unlike a boot service, which boot_enter refuses.
  efi_status s;
  if (fw().enter(name, &s)) return s;
  if (fw().boot_services_exited())
    fw().report_misuse(std::string(name) + " after ExitBootServices");
  return EFI_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------

fake_firmware& fake_firmware::current() {
  if (current_instance == nullptr) {
    std::fprintf(stderr, "fake firmware called with no instance alive\n");
    std::abort();
  }
  return *current_instance;
}

// Fills the service tables and consoles, then the system table that points at them, then the
// loaded image, and last publishes the system table in firmware_system_table. The tables point at
// members of this object, so it must stay at one address while code under test uses them.
fake_firmware::fake_firmware() {
  if (current_instance != nullptr)
    ADD_FAILURE() << "two fake firmware instances alive at once";
  current_instance = this;

  boot_services_.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 70,
                        sizeof(efi_boot_services), 0, 0};
  boot_services_.RaiseTPL = bs_raise_tpl;
  boot_services_.RestoreTPL = bs_restore_tpl;
  boot_services_.AllocatePages = bs_allocate_pages;
  boot_services_.FreePages = bs_free_pages;
  boot_services_.GetMemoryMap = bs_get_memory_map;
  boot_services_.AllocatePool = bs_allocate_pool;
  boot_services_.FreePool = bs_free_pool;
  boot_services_.CreateEvent = bs_create_event;
  boot_services_.SetTimer = bs_set_timer;
  boot_services_.WaitForEvent = bs_wait_for_event;
  boot_services_.SignalEvent = bs_signal_event;
  boot_services_.CloseEvent = bs_close_event;
  boot_services_.CheckEvent = bs_check_event;
  boot_services_.HandleProtocol = bs_handle_protocol;
  boot_services_.LocateHandle = bs_locate_handle;
  boot_services_.LocateDevicePath = bs_locate_device_path;
  boot_services_.InstallConfigurationTable = bs_install_configuration_table;
  boot_services_.ExitBootServices = bs_exit_boot_services;
  boot_services_.Stall = bs_stall;
  boot_services_.SetWatchdogTimer = bs_set_watchdog_timer;
  boot_services_.DisconnectController = bs_disconnect_controller;
  boot_services_.LocateProtocol = bs_locate_protocol;

  runtime_services_.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 70,
                           sizeof(efi_runtime_services), 0, 0};
  runtime_services_.GetTime = rt_get_time;
  runtime_services_.SetVirtualAddressMap = rt_set_virtual_address_map;
  runtime_services_.ConvertPointer = rt_convert_pointer;
  runtime_services_.GetVariable = rt_get_variable;

  con_out_.Reset = [](efi_simple_text_output_protocol*, efi_boolean) {
    return con_out_simple("ConOut.Reset");
  };
  con_out_.OutputString = [](efi_simple_text_output_protocol*,
                             const efi_char16* text) {
    return fw().output_string(text);
  };
  con_out_.TestString = [](efi_simple_text_output_protocol*,
                           const efi_char16*) {
    return con_out_simple("ConOut.TestString");
  };
  con_out_.QueryMode = [](efi_simple_text_output_protocol*, efi_uintn mode,
                          efi_uintn* columns, efi_uintn* rows) {
    efi_status s = con_out_simple("ConOut.QueryMode");
    if (s != EFI_SUCCESS) return s;
    // One mode exists, mode 0 with 80 columns and 25 rows, which must agree with MaxMode below.
    if (mode != 0) return EFI_UNSUPPORTED;
    if (columns) *columns = 80;
    if (rows) *rows = 25;
    return EFI_SUCCESS;
  };
  con_out_.SetMode = [](efi_simple_text_output_protocol*, efi_uintn mode) {
    efi_status s = con_out_simple("ConOut.SetMode");
    return s != EFI_SUCCESS ? s : (mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED);
  };
  con_out_.SetAttribute = [](efi_simple_text_output_protocol*, efi_uintn) {
    return con_out_simple("ConOut.SetAttribute");
  };
  con_out_.ClearScreen = [](efi_simple_text_output_protocol*) {
    return con_out_simple("ConOut.ClearScreen");
  };
  con_out_.SetCursorPosition = [](efi_simple_text_output_protocol*, efi_uintn,
                                  efi_uintn) {
    return con_out_simple("ConOut.SetCursorPosition");
  };
  con_out_.EnableCursor = [](efi_simple_text_output_protocol*, efi_boolean) {
    return con_out_simple("ConOut.EnableCursor");
  };
  con_out_mode_.MaxMode = 1;
  con_out_.Mode = &con_out_mode_;

  con_in_.Reset = [](efi_simple_text_input_protocol*, efi_boolean) {
    return con_out_simple("ConIn.Reset");
  };
  con_in_.ReadKeyStroke = [](efi_simple_text_input_protocol*,
                             efi_input_key* key) {
    return fw().read_key_stroke(key);
  };
  // The key event is not entered in events_. wait_for_event knows it by its address and asks the
  // key queue instead; SetTimer or CloseEvent on it is reported as misuse.
  event_ids_.push_back(std::make_unique<int>(0));
  wait_for_key_ = event_ids_.back().get();
  con_in_.WaitForKey = wait_for_key_;

  system_table_.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 70,
                       sizeof(efi_system_table), 0, 0};
  system_table_.FirmwareVendor = u"Kirvo fake firmware";
  system_table_.FirmwareRevision = 0x10000;
  system_table_.ConsoleInHandle = new_handle();
  add_protocol(system_table_.ConsoleInHandle,
               EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in_);
  system_table_.ConIn = &con_in_;
  system_table_.ConsoleOutHandle = new_handle();
  add_protocol(system_table_.ConsoleOutHandle,
               EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out_);
  system_table_.ConOut = &con_out_;
  system_table_.StandardErrorHandle = system_table_.ConsoleOutHandle;
  system_table_.StdErr = &con_out_;
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;
  sync_tables();

  image_device_handle_ = new_handle();
  image_handle_ = new_handle();
  loaded_image_.Revision = 0x1000;
  loaded_image_.SystemTable = &system_table_;
  loaded_image_.DeviceHandle = image_device_handle_;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
  add_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

  firmware_system_table = &system_table_;
}

fake_firmware::~fake_firmware() {
  check_end_state();
  for (auto& [p, e] : pool_) release_pool(e);
  for (const mapping& m : mappings_) munmap(m.address, m.length);
  if (firmware_system_table == &system_table_) firmware_system_table = nullptr;
  current_instance = nullptr;
}

// ----- calls, faults and hooks

bool fake_firmware::enter(const char* service, efi_status* status) {
  std::string name(service);
  if (over_budget(name, status)) return true;
  unsigned n = ++counts_[name];
  call_log_.push_back(name);
  if (exit_failed_) calls_after_failed_exit_.push_back(name);
  auto h = hooks_.find(name);
  if (h != hooks_.end()) {
    for (hook& k : h->second)
      if (k.nth == 0 || k.nth == n) k.fn();
  }
  auto f = faults_.find(name);
  if (f != faults_.end()) {
    for (const fault& x : f->second) {
      if (x.nth == n || (x.from && n >= x.nth)) {
        *status = x.status;
        return true;
      }
    }
  }
  if (exit_failed_ && !exited_) {
    auto stop = stopped_on_failed_exit_.find(name);
    if (stop == stopped_on_failed_exit_.end() && stops_with_all(name))
      stop = stopped_on_failed_exit_.find("*");
    if (stop != stopped_on_failed_exit_.end()) {
      *status = stop->second;
      return true;
    }
  }
  return false;
}

void fake_firmware::stop_on_failed_exit(const std::string& service,
                                        efi_status status) {
  stopped_on_failed_exit_[service] = status;
}

void fake_firmware::make_exit_key_stale(unsigned nth) {
  // The hook runs inside enter, before exit_boot_services compares keys, so a key that was current
  // when the caller passed it is already stale at the comparison.
  before("ExitBootServices", nth, [this] { change_map_key(); });
}

bool fake_firmware::boot_enter(const char* service, efi_status* status) {
  // A planted status comes before the check for an exited firmware, so a faulted call after the
  // exit returns that status and is not reported as misuse.
  if (enter(service, status)) return true;
  if (exited_) {
    report_misuse(std::string(service) + " after ExitBootServices");
    *status = EFI_UNSUPPORTED;
    return true;
  }
  return false;
}

void fake_firmware::fail(const std::string& service, unsigned nth,
                         efi_status status) {
  faults_[service].push_back({nth, false, status});
}

void fake_firmware::fail_from(const std::string& service, unsigned nth,
                              efi_status status) {
  faults_[service].push_back({nth, true, status});
}

void fake_firmware::before(const std::string& service, unsigned nth,
                           std::function<void()> fn) {
  hooks_[service].push_back({nth, std::move(fn)});
}

unsigned fake_firmware::calls(const std::string& service) const {
  auto it = counts_.find(service);
  return it == counts_.end() ? 0 : it->second;
}

namespace {

// Every name a fault can be planted on: the boot and runtime services of
// the standard, the console's members and the members of the protocol
// fakes in fake_protocols.cpp.
const char* const SERVICE_NAMES[] = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap",
    "AllocatePool", "FreePool", "CreateEvent", "SetTimer", "WaitForEvent",
    "SignalEvent", "CloseEvent", "CheckEvent", "InstallProtocolInterface",
    "ReinstallProtocolInterface", "UninstallProtocolInterface",
    "HandleProtocol", "RegisterProtocolNotify", "LocateHandle",
    "LocateDevicePath", "InstallConfigurationTable", "LoadImage",
    "StartImage", "Exit", "UnloadImage", "ExitBootServices",
    "GetNextMonotonicCount", "Stall", "SetWatchdogTimer", "ConnectController",
    "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer",
    "LocateProtocol", "InstallMultipleProtocolInterfaces",
    "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx",
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime",
    "SetVirtualAddressMap", "ConvertPointer", "GetVariable",
    "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount",
    "ResetSystem", "UpdateCapsule", "QueryCapsuleCapabilities",
    "QueryVariableInfo",
    "ConOut.Reset", "ConOut.OutputString", "ConOut.TestString",
    "ConOut.QueryMode", "ConOut.SetMode", "ConOut.SetAttribute",
    "ConOut.ClearScreen", "ConOut.SetCursorPosition", "ConOut.EnableCursor",
    "ConIn.Reset", "ConIn.ReadKeyStroke",
    "Gop.QueryMode", "Gop.SetMode", "Fs.OpenVolume", "File.Open",
    "File.Close", "File.Read", "File.GetInfo", "LoadFile2.LoadFile",
    "Rng.GetInfo", "Rng.GetRNG", "Tcg2.GetEventLog", "PciIo.GetLocation",
    "PciIo.Pci.Read", "PciIo.Pci.Write", "PciIo.Attributes"};

}  // namespace

bool fake_firmware::known_service(const std::string& name) const {
  for (const char* n : SERVICE_NAMES)
    if (name == n) return true;
  return declared_.count(name) != 0 || counts_.count(name) != 0;
}

std::vector<std::string> fake_firmware::unfired_plans() const {
  std::vector<std::string> out;
  // A plan counts as fired once its service was called often enough. A fault on call 3 of a
  // service called twice is reported, and an nth of 0 needs at least one call.
  auto check = [&](const std::string& name, unsigned nth, const char* what) {
    if (name == "*") return;
    if (!known_service(name)) {
      out.push_back(std::string(what) + " on \"" + name +
                    "\", which no service answers to");
    } else if (calls(name) < std::max(nth, 1u)) {
      out.push_back(std::string(what) + " on call " + std::to_string(nth) +
                    " of \"" + name + "\" never fired (" +
                    std::to_string(calls(name)) + " calls)");
    }
  };
  for (const auto& [name, list] : faults_)
    for (const fault& f : list) check(name, f.nth, "fault");
  for (const auto& [name, list] : hooks_)
    for (const hook& h : list) check(name, h.nth, "hook");
  for (const auto& [name, status] : stopped_on_failed_exit_)
    if (name != "*" && !known_service(name))
      out.push_back("stop on \"" + name + "\", which no service answers to");
  return out;
}

// ADD_FAILURE marks the test as failed and returns, so the service can still answer its caller
// with a status.
void fake_firmware::report_misuse(const std::string& what) {
  misuse_.push_back(what);
  ADD_FAILURE() << "fake firmware: " << what;
}

// ----- memory map

void fake_firmware::add_memory(uint64_t start, uint64_t pages,
                               efi_memory_type type, uint64_t attribute,
                               bool backed) {
  if ((start & 0xFFF) != 0 || pages == 0) {
    ADD_FAILURE() << "add_memory: unaligned or empty region at " << hex(start);
    return;
  }
  uint64_t end = start + pages * 4096;
  // Pool blocks take part in the overlap check when they are shown in the map, since the host
  // chooses their addresses. Regions that merely touch are accepted.
  for (const fake_memory_region& r : map_in_address_order()) {
    if (start < end_of(r) && r.start < end) {
      ADD_FAILURE() << "add_memory: " << hex(start) << " overlaps "
                    << (r.origin == FAKE_POOL_ORIGIN ? "pool block " : "")
                    << hex(r.start);
      return;
    }
  }
  // Backing puts real memory at the very address the map reports, so code under test can write
  // there. A region that ends above 4 GiB is listed without backing, even when it was asked for.
  if (backed && end <= FOUR_GIB) {
    size_t length = static_cast<size_t>(pages * 4096);
    void* want = reinterpret_cast<void*>(static_cast<uintptr_t>(start));
    // MAP_FIXED_NOREPLACE makes mmap fail where something is already mapped; plain MAP_FIXED would
    // silently replace it, even the test program's own pages. MAP_NORESERVE maps a large region
    // without setting swap aside for it.
    void* got = mmap(want, length, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE |
                         MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (got != want) {
      // qemu-user may treat the address as a hint only.
      if (got != MAP_FAILED) munmap(got, length);
      ADD_FAILURE() << "add_memory: cannot back " << hex(start) << "-"
                    << hex(end) << " with host memory";
    } else {
      mappings_.push_back({got, length});
    }
  }
  // Each added region gets an origin number of its own, which its later pieces inherit.
  // merge_regions uses it to rejoin the pieces of one region without fusing two that the test
  // added side by side.
  regions_.push_back({start, pages, type, attribute, 0, next_origin_++});
  std::sort(regions_.begin(), regions_.end(),
            [](const fake_memory_region& a, const fake_memory_region& b) {
              return a.start < b.start;
            });
  ++map_key_;
}

void fake_firmware::set_descriptor_size(uint32_t size) {
  if (size < sizeof(efi_memory_descriptor)) {
    ADD_FAILURE() << "descriptor size below 40";
    return;
  }
  descriptor_size_ = size;
}

std::vector<fake_memory_region> fake_firmware::reported_map() const {
  std::vector<fake_memory_region> out = map_in_address_order();
  // map_order_ may rearrange the entries but must not add any: get_memory_map has checked the
  // caller's buffer against the plain list before this runs.
  if (map_order_) map_order_(out);
  return out;
}

std::vector<fake_memory_region> fake_firmware::map_in_address_order() const {
  std::vector<fake_memory_region> out = regions_;
  // Pool blocks are kept apart from regions_ because their pages come from the host. Here they
  // become regions of whole pages, guards included, and runtime types carry EFI_MEMORY_RUNTIME so
  // that SetVirtualAddressMap asks for them.
  if (pool_in_map_) {
    for (const auto& [p, e] : pool_) {
      uint64_t attribute = EFI_MEMORY_WB;
      if (runtime_type(e.type)) attribute |= EFI_MEMORY_RUNTIME;
      out.push_back({reinterpret_cast<uintptr_t>(e.raw), e.length / 4096,
                     e.type, attribute, e.virtual_start, FAKE_POOL_ORIGIN});
    }
    std::sort(out.begin(), out.end(),
              [](const fake_memory_region& a, const fake_memory_region& b) {
                return a.start < b.start;
              });
  }
  return out;
}

uint32_t fake_firmware::map_bytes() const {
  return static_cast<uint32_t>(map_in_address_order().size()) * descriptor_size_;
}

// lowest is the first address allowed and limit the first one not allowed. Taking 4 pages from a
// free region 0x100000-0x110000 gives 0x10C000 from the top or, with bottom_up_ set, 0x100000. The
// walk has the same direction, so the highest or lowest region that fits is used.
bool fake_firmware::find_free(uint64_t pages, uint64_t lowest, uint64_t limit,
                              uint64_t* start) const {
  uint64_t size = pages * 4096;
  auto fits = [&](const fake_memory_region& r, uint64_t* at) {
    if (r.type != EfiConventionalMemory) return false;
    uint64_t lo = std::max(r.start, lowest);
    uint64_t hi = std::min(end_of(r), limit);
    // hi lies below lo when the region is wholly outside the window; testing that first keeps the
    // unsigned subtraction from wrapping to a huge size.
    if (hi < lo || hi - lo < size) return false;
    *at = bottom_up_ ? lo : hi - size;
    return true;
  };
  if (bottom_up_) {
    for (const fake_memory_region& r : regions_)
      if (fits(r, start)) return true;
  } else {
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it)
      if (fits(*it, start)) return true;
  }
  return false;
}

// Moves at along the sorted regions: those that end at or below it are passed, and the next must
// contain it and be free. A range may cross into an adjoining free region, while a hole or a used
// region makes it fail.
bool fake_firmware::range_is_free(uint64_t start, uint64_t pages) const {
  uint64_t at = start;
  uint64_t end = start + pages * 4096;
  for (const fake_memory_region& r : regions_) {
    if (end_of(r) <= at) continue;
    if (r.start > at || r.type != EfiConventionalMemory) return false;
    at = end_of(r);
    if (at >= end) return true;
  }
  return false;
}

// Rebuilds the list, cutting each touched region into the parts before, inside and after the
// range; piece drops empty parts. Two pages taken at 0x3000 from a free region 0x1000-0x9000 leave
// 2 free pages, 2 of the new type and 4 free pages. Attribute and origin carry over to each part.
void fake_firmware::set_range_type(uint64_t start, uint64_t pages,
                                   efi_memory_type type, bool freeing) {
  uint64_t end = start + pages * 4096;
  std::vector<fake_memory_region> out;
  for (const fake_memory_region& r : regions_) {
    uint64_t re = end_of(r);
    if (re <= start || r.start >= end) {
      out.push_back(r);
      continue;
    }
    auto piece = [&](uint64_t a, uint64_t b, efi_memory_type t) {
      if (b <= a) return;
      fake_memory_region p = r;
      p.start = a;
      p.pages = (b - a) / 4096;
      p.type = t;
      // A virtual address set earlier shifts with the cut, so each part keeps its own mapping; 0
      // means none and stays 0.
      p.virtual_start = r.virtual_start ? r.virtual_start + (a - r.start) : 0;
      out.push_back(p);
    };
    piece(r.start, std::max(r.start, start), r.type);
    piece(std::max(r.start, start), std::min(re, end), type);
    piece(std::min(re, end), re, r.type);
  }
  regions_ = out;
  // Allocation leaves neighbours as separate map entries. A free joins matching ones again, so
  // that find_free, which looks within one region at a time, can use the whole stretch.
  if (freeing) merge_regions();
}

void fake_firmware::merge_regions() {
  std::vector<fake_memory_region> out;
  for (const fake_memory_region& r : regions_) {
    if (!out.empty()) {
      fake_memory_region& l = out.back();
      if (l.origin == r.origin && l.type == r.type &&
          l.attribute == r.attribute && end_of(l) == r.start) {
        l.pages += r.pages;
        continue;
      }
    }
    out.push_back(r);
  }
  regions_ = out;
}

efi_status fake_firmware::allocate_pages(efi_allocate_type type,
                                         efi_memory_type mtype,
                                         efi_uintn pages,
                                         efi_physical_address* memory) {
  fake_page_call call{"AllocatePages", type, mtype, pages,
                      memory ? *memory : 0, 0, EFI_SUCCESS};
  efi_status s = EFI_SUCCESS;
  if (!boot_enter("AllocatePages", &s)) {
    uint64_t at = 0;
    if (memory == nullptr || type >= MaxAllocateType ||
        !valid_memory_type(mtype) || pages == 0) {
      s = EFI_INVALID_PARAMETER;
    } else if (type == AllocateAddress) {
      at = *memory;
      s = ((at & 0xFFF) == 0 && range_is_free(at, pages)) ? EFI_SUCCESS
                                                          : EFI_NOT_FOUND;
    } else {
      uint64_t limit = FOUR_GIB;
      // The caller's address is the last one allowed, so limit is one past it, cut down to a page
      // start: 0x1FFFFF gives 0x200000, and 0x1FF800 gives 0x1FF000. In other cases the search
      // stays below 4 GiB.
      if (type == AllocateMaxAddress && *memory < FOUR_GIB - 1)
        limit = (*memory + 1) & ~0xFFFull;
      s = find_free(pages, 0, limit, &at) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    if (s == EFI_SUCCESS) {
      set_range_type(at, pages, mtype, false);
      // page_blocks_ records what was handed out, apart from the map's regions, so that free_pages
      // can refuse pages that no caller allocated, such as used memory that the test added.
      page_blocks_.push_back({at, pages, mtype});
      std::sort(page_blocks_.begin(), page_blocks_.end(),
                [](const fake_page_block& a, const fake_page_block& b) {
                  return a.address < b.address;
                });
      ++map_key_;
      *memory = at;
    }
  }
  call.status = s;
  call.address_out = memory ? *memory : 0;
  page_calls_.push_back(call);
  return s;
}

efi_status fake_firmware::free_pages(efi_physical_address memory,
                                     efi_uintn pages) {
  fake_page_call call{"FreePages", 0, 0, pages, memory, 0, EFI_SUCCESS};
  efi_status s = EFI_SUCCESS;
  if (!boot_enter("FreePages", &s)) {
    uint64_t end = memory + static_cast<uint64_t>(pages) * 4096;
    auto it = std::find_if(page_blocks_.begin(), page_blocks_.end(),
                           [&](const fake_page_block& b) {
                             return b.address <= memory &&
                                    end <= b.address + b.pages * 4096;
                           });
    if ((memory & 0xFFF) != 0 || pages == 0) {
      s = EFI_INVALID_PARAMETER;
    } else if (it == page_blocks_.end()) {
      s = EFI_NOT_FOUND;
    } else {
      fake_page_block b = *it;
      page_blocks_.erase(it);
      if (memory > b.address)
        page_blocks_.push_back({b.address, (memory - b.address) / 4096, b.type});
      uint64_t b_end = b.address + b.pages * 4096;
      if (end < b_end) page_blocks_.push_back({end, (b_end - end) / 4096, b.type});
      std::sort(page_blocks_.begin(), page_blocks_.end(),
                [](const fake_page_block& a, const fake_page_block& c) {
                  return a.address < c.address;
                });
      set_range_type(memory, pages, EfiConventionalMemory, true);
      freed_.push_back({memory, end,
                        std::to_string(pages) + " pages at " + hex(memory)});
      ++map_key_;
    }
  }
  call.status = s;
  page_calls_.push_back(call);
  return s;
}

efi_status fake_firmware::get_memory_map(efi_uintn* size,
                                         efi_memory_descriptor* map,
                                         efi_uintn* key, efi_uintn* desc_size,
                                         uint32_t* version) {
  fake_map_call call{size ? *size : 0, 0, map, EFI_SUCCESS};
  efi_status s = EFI_SUCCESS;
  if (!boot_enter("GetMemoryMap", &s)) {
    uint32_t needed = map_bytes();
    // The size is judged before the other pointers, which allows the usual first call with size 0
    // and a null map: it gets EFI_BUFFER_TOO_SMALL and the size needed.
    if (size == nullptr) {
      s = EFI_INVALID_PARAMETER;
    } else if (*size < needed) {
      *size = needed;
      // With the flag off, a too-small answer leaves desc_size and version untouched, so a caller
      // that plans its buffer from them sees its own starting values.
      if (desc_size_on_too_small_) {
        if (desc_size) *desc_size = descriptor_size_;
        if (version) *version = descriptor_version_;
      }
      s = EFI_BUFFER_TOO_SMALL;
    } else if (map == nullptr || key == nullptr || desc_size == nullptr ||
               version == nullptr) {
      s = EFI_INVALID_PARAMETER;
    } else {
      auto* out = reinterpret_cast<uint8_t*>(map);
      for (const fake_memory_region& r : reported_map()) {
        efi_memory_descriptor d{};
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.VirtualStart = r.virtual_start;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        std::memcpy(out, &d, sizeof d);
        // Fills the space between the known fields and the reported descriptor size. With a size
        // of 48 the second entry starts at 48, and a caller that steps by the 40 bytes of its own
        // struct reads eight of these bytes first.
        std::memset(out + sizeof d, DESCRIPTOR_TAIL_BYTE,
                    descriptor_size_ - sizeof d);
        out += descriptor_size_;
      }
      *size = needed;
      *key = map_key_;
      *desc_size = descriptor_size_;
      *version = descriptor_version_;
    }
  }
  call.status = s;
  call.size_out = size ? *size : 0;
  map_calls_.push_back(call);
  return s;
}

// ----- pool

void* fake_firmware::firmware_pool(efi_memory_type type, uint32_t size) {
  return new_pool_block(type, size, false);
}

void* fake_firmware::firmware_pool_before_hole(efi_memory_type type,
                                               uint32_t size) {
  return new_pool_block(type, size, true);
}

void* fake_firmware::new_pool_block(efi_memory_type type, uint32_t size,
                                    bool hole_after) {
  // With a hole: the block and its leading guard end a page, and one
  // inaccessible page follows.
  uint64_t pages = hole_after ? (uint64_t(size) + POOL_GUARD + 4095) / 4096 + 1
                              : pool_pages_for(size);
  size_t length = static_cast<size_t>(pages * 4096);
  void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  auto* raw = static_cast<uint8_t*>(mapped);
  if (hole_after && mprotect(raw + length - 4096, 4096, PROT_NONE) != 0) {
    ADD_FAILURE() << "fake firmware: cannot make the page after a pool block inaccessible";
    munmap(mapped, length);
    return nullptr;
  }
  uint64_t start = reinterpret_cast<uintptr_t>(raw);
  for (const fake_memory_region& r : regions_) {
    if (start < end_of(r) && r.start < start + length)
      ADD_FAILURE() << "fake firmware: pool pages at " << hex(start)
                    << " overlap the region at " << hex(r.start)
                    << " that the test added without host memory";
  }
  uint8_t* p = hole_after ? raw + length - 4096 - size : raw + POOL_GUARD;
  uint32_t serial = next_pool_serial_++;
  for (uint32_t i = 0; i < POOL_GUARD; ++i) {
    p[int32_t(i) - int32_t(POOL_GUARD)] = guard_byte(serial, i);
    if (!hole_after) p[size + i] = guard_byte(serial, POOL_GUARD + i);
  }
  std::memset(p, FRESH_POOL_BYTE, size);
  pool_[p] = {raw, size, type, length, 0, serial, hole_after};
  ++map_key_;
  return p;
}

void fake_firmware::release_pool(const pool_entry& e) {
  munmap(e.raw, e.length);
}

efi_status fake_firmware::allocate_pool(efi_memory_type type, efi_uintn size,
                                        void** out) {
  efi_status s;
  if (boot_enter("AllocatePool", &s)) return s;
  if (out == nullptr || !valid_memory_type(type)) return EFI_INVALID_PARAMETER;
  void* p = firmware_pool(type, size);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  *out = p;
  return EFI_SUCCESS;
}

bool fake_firmware::check_guards(const void* p, const pool_entry& e) {
  const auto* block = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < POOL_GUARD; ++i) {
    if (block[int32_t(i) - int32_t(POOL_GUARD)] != guard_byte(e.serial, i) ||
        (!e.hole_after && block[e.size + i] != guard_byte(e.serial, POOL_GUARD + i))) {
      report_misuse("pool block " + hex(reinterpret_cast<uintptr_t>(p)) +
                    " of " + std::to_string(e.size) +
                    " bytes written outside its bounds");
      return false;
    }
  }
  return true;
}

efi_status fake_firmware::free_pool(void* buffer) {
  efi_status s;
  if (boot_enter("FreePool", &s)) return s;
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    report_misuse("FreePool of " + hex(reinterpret_cast<uintptr_t>(buffer)) +
                  ", which is no pool block");
    return EFI_INVALID_PARAMETER;
  }
  check_guards(buffer, it->second);
  uint64_t start = reinterpret_cast<uintptr_t>(buffer);
  freed_.push_back({start, start + std::max<uint32_t>(it->second.size, 1),
                    "pool block " + hex(start) + " of " +
                        std::to_string(it->second.size) + " bytes"});
  release_pool(it->second);
  pool_.erase(it);
  ++map_key_;
  return EFI_SUCCESS;
}

std::vector<fake_pool_block> fake_firmware::pool_blocks() const {
  std::vector<fake_pool_block> out;
  for (const auto& [p, e] : pool_)
    out.push_back({const_cast<void*>(p), e.size, e.type});
  return out;
}

// ----- events, timers and the console input

efi_status fake_firmware::create_event(uint32_t type, efi_tpl tpl,
                                       efi_event_notify fn, void*,
                                       efi_event* event) {
  efi_status s;
  if (boot_enter("CreateEvent", &s)) return s;
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // An event's value is the address of an int that this object owns. The int outlives CloseEvent,
  // so a closed event cannot be confused with a newer one.
  event_ids_.push_back(std::make_unique<int>(0));
  efi_event e = event_ids_.back().get();
  events_[e] = {type, false, 0};
  event_calls_.push_back({"CreateEvent", e, type, tpl, fn != nullptr});
  *event = e;
  // Creating or closing an event counts as a change of the map: a key fetched before it no longer
  // passes ExitBootServices.
  ++map_key_;
  return EFI_SUCCESS;
}

efi_status fake_firmware::set_timer(efi_event event, efi_timer_delay type,
                                    uint64_t time) {
  efi_status s;
  if (boot_enter("SetTimer", &s)) return s;
  event_calls_.push_back({"SetTimer", event, type, time, false});
  auto it = events_.find(event);
  if (it == events_.end() || (it->second.type & EVT_TIMER) == 0) {
    report_misuse("SetTimer on an event that is no timer");
    return EFI_INVALID_PARAMETER;
  }
  if (type > TimerRelative) return EFI_INVALID_PARAMETER;
  // Due times count from the present clock reading in units of 100 ns: a relative time of
  // 50,000,000 falls due 5 seconds later. After TimerCancel the due time is stored but not used,
  // since armed is false.
  it->second.armed = type != TimerCancel;
  it->second.due_100ns = now_100ns_ + time;
  return EFI_SUCCESS;
}

efi_status fake_firmware::wait_for_event(efi_uintn n, efi_event* events,
                                         efi_uintn* index) {
  efi_status s;
  if (boot_enter("WaitForEvent", &s)) return s;
  if (n == 0 || events == nullptr || index == nullptr)
    return EFI_INVALID_PARAMETER;
  bool found = false;
  uint64_t best = 0;
  efi_uintn best_index = 0;
  // Finds the event that is due first, so that the clock can jump there and no real time passes.
  // From a clock at 0, with a timer due at 5 s and a key queued for 2 s, the key's index is
  // returned, the clock moves to 20,000,000 and the timer stays armed. At equal times the lower
  // index wins.
  for (efi_uintn i = 0; i < n; ++i) {
    uint64_t when;
    if (events[i] == wait_for_key_) {
      if (keys_.empty()) continue;
      when = keys_.front().first;
    } else {
      auto it = events_.find(events[i]);
      if (it == events_.end()) {
        report_misuse("WaitForEvent on an unknown event");
        return EFI_INVALID_PARAMETER;
      }
      if (!it->second.armed) continue;
      when = it->second.due_100ns;
    }
    if (!found || when < best) {
      found = true;
      best = when;
      best_index = i;
    }
  }
  if (!found) {
    // With no armed timer and no queued key among the events, nothing can end the wait, so the
    // test fails here rather than hang.
    report_misuse("WaitForEvent would wait for ever");
    return EFI_UNSUPPORTED;
  }
  // Taking the maximum keeps the clock from going back when the chosen moment is already past, as
  // with a key that was due before the call.
  now_100ns_ = std::max(now_100ns_, best);
  // The timer that fired needs a new SetTimer before it can end another wait. A key stays queued
  // until ConIn.ReadKeyStroke takes it.
  if (events[best_index] != wait_for_key_) events_[events[best_index]].armed = false;
  *index = best_index;
  return EFI_SUCCESS;
}

efi_status fake_firmware::close_event(efi_event event) {
  efi_status s;
  if (boot_enter("CloseEvent", &s)) return s;
  if (events_.erase(event) == 0) {
    report_misuse("CloseEvent on an unknown event");
    return EFI_INVALID_PARAMETER;
  }
  ++map_key_;
  return EFI_SUCCESS;
}

efi_status fake_firmware::stall(efi_uintn us) {
  efi_status s;
  if (boot_enter("Stall", &s)) return s;
  stalls_.push_back(us);
  // A stall of 1500 microseconds moves the clock by 15000 units. The product is formed in 64 bits
  // so that a long stall does not wrap.
  now_100ns_ += static_cast<uint64_t>(us) * 10;
  return EFI_SUCCESS;
}

// at_us is measured from the present clock reading. The stable sort keeps keys for the same moment
// in queueing order and puts the earliest in front, where wait_for_event and read_key_stroke look.
void fake_firmware::queue_key(efi_input_key key, uint64_t at_us) {
  keys_.push_back({now_100ns_ + at_us * 10, key});
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

efi_status fake_firmware::read_key_stroke(efi_input_key* key) {
  efi_status s;
  if (boot_enter("ConIn.ReadKeyStroke", &s)) return s;
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  // A queued key stays hidden until the clock reaches it. Polling does not move the clock; Stall
  // and WaitForEvent do.
  if (keys_.empty() || keys_.front().first > now_100ns_) return EFI_NOT_READY;
  *key = keys_.front().second;
  keys_.erase(keys_.begin());
  return EFI_SUCCESS;
}

efi_status fake_firmware::output_string(const efi_char16* text) {
  efi_status s;
  // Uses enter and not boot_enter, so text printed after the exit is reported as misuse but still
  // recorded.
  if (enter("ConOut.OutputString", &s)) return s;
  if (exited_) report_misuse("ConOut.OutputString after ExitBootServices");
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  output_.emplace_back(text, u16_length(text));
  return EFI_SUCCESS;
}

std::u16string fake_firmware::output_text() const {
  std::u16string all;
  for (const std::u16string& s : output_) all += s;
  return all;
}

std::string fake_firmware::output_ascii() const {
  std::string out;
  for (char16_t c : output_text()) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char b[16];
      std::snprintf(b, sizeof b, "\\u{%04X}", static_cast<unsigned>(c));
      out += b;
    }
  }
  return out;
}

// ----- configuration tables

void fake_firmware::sync_tables() {
  // The system table points into the vector's storage, which can move when the vector grows, so
  // each change of tables_ must be followed by this call.
  system_table_.NumberOfTableEntries = static_cast<efi_uintn>(tables_.size());
  system_table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

void fake_firmware::add_table(const efi_guid& guid, void* table) {
  // This is test set-up, not a firmware call: it is not counted, no fault applies and the map key
  // stays, in contrast to install_configuration_table.
  tables_.push_back({guid, table});
  sync_tables();
}

efi_properties_table& fake_firmware::install_properties_table(
    uint64_t memory_protection) {
  // A second call rewrites the same member, so the entry installed by the first shows the new
  // contents and the list gains no duplicate.
  properties_table_ = {EFI_PROPERTIES_TABLE_VERSION,
                       sizeof(efi_properties_table), memory_protection};
  if (table(EFI_PROPERTIES_TABLE_GUID) == nullptr)
    add_table(EFI_PROPERTIES_TABLE_GUID, &properties_table_);
  return properties_table_;
}

efi_rt_properties_table& fake_firmware::install_rt_properties_table(
    uint32_t supported) {
  rt_properties_table_ = {EFI_RT_PROPERTIES_TABLE_VERSION,
                          sizeof(efi_rt_properties_table), supported};
  if (table(EFI_RT_PROPERTIES_TABLE_GUID) == nullptr)
    add_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt_properties_table_);
  return rt_properties_table_;
}

void* fake_firmware::table(const efi_guid& guid) const {
  for (const efi_configuration_table& t : tables_)
    if (efi_guid_equal(t.VendorGuid, guid)) return t.VendorTable;
  return nullptr;
}

efi_status fake_firmware::install_configuration_table(const efi_guid* g,
                                                      void* table) {
  table_calls_.push_back({g ? *g : efi_guid{}, table});
  efi_status s;
  if (boot_enter("InstallConfigurationTable", &s)) return s;
  if (g == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(tables_.begin(), tables_.end(),
                         [&](const efi_configuration_table& t) {
                           return efi_guid_equal(t.VendorGuid, *g);
                         });
  if (it != tables_.end()) {
    if (table == nullptr)
      tables_.erase(it);
    else
      it->VendorTable = table;
  } else {
    if (table == nullptr) return EFI_NOT_FOUND;
    tables_.push_back({*g, table});
  }
  sync_tables();
  ++map_key_;
  return EFI_SUCCESS;
}

// ----- handles and protocols

efi_handle fake_firmware::new_handle() {
  // A handle is the address of an int that this object owns, so it is unique and does not move
  // when the vector grows. handle_order_ keeps the order of creation, which the searches follow so
  // that their results do not depend on addresses.
  handle_ids_.push_back(std::make_unique<int>(0));
  efi_handle h = handle_ids_.back().get();
  handles_[h];
  handle_order_.push_back(h);
  return h;
}

fake_firmware::handle_entry* fake_firmware::find_handle(efi_handle h) {
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : &it->second;
}

void fake_firmware::add_protocol(efi_handle handle, const efi_guid& guid,
                                 void* interface) {
  handle_entry* e = find_handle(handle);
  if (e == nullptr) {
    ADD_FAILURE() << "add_protocol on an unknown handle";
    return;
  }
  for (auto& [g, i] : e->protocols) {
    if (efi_guid_equal(g, guid)) {
      i = interface;
      return;
    }
  }
  e->protocols.push_back({guid, interface});
}

void fake_firmware::remove_protocol(efi_handle handle, const efi_guid& guid) {
  handle_entry* e = find_handle(handle);
  if (e == nullptr) return;
  auto& p = e->protocols;
  p.erase(std::remove_if(p.begin(), p.end(),
                         [&](const auto& x) { return efi_guid_equal(x.first, guid); }),
          p.end());
}

void fake_firmware::set_device_path(efi_handle handle,
                                    const std::vector<uint8_t>& path) {
  handle_entry* e = find_handle(handle);
  if (e == nullptr) {
    ADD_FAILURE() << "set_device_path on an unknown handle";
    return;
  }
  // The protocol's interface points into the handle's own copy of the path. It must be set again
  // after each assignment, which can move the bytes.
  e->device_path = path;
  add_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, e->device_path.data());
}

void fake_firmware::set_load_options(const std::u16string& units) {
  // No NUL is added: two units give four bytes, and a test that wants a terminator puts it into
  // units.
  std::vector<uint8_t> bytes(units.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  set_load_options_bytes(bytes);
}

void fake_firmware::set_load_options_bytes(const std::vector<uint8_t>& bytes) {
  load_options_ = bytes;
  // LoadOptions points into load_options_ and not into the argument, which may be gone when the
  // code under test reads it. Empty options give size 0 and a null pointer.
  loaded_image_.LoadOptionsSize = static_cast<uint32_t>(bytes.size());
  loaded_image_.LoadOptions = bytes.empty() ? nullptr : load_options_.data();
}

efi_status fake_firmware::handle_protocol(efi_handle h, const efi_guid* g,
                                          void** out) {
  efi_status s;
  if (boot_enter("HandleProtocol", &s)) return s;
  handle_entry* e = find_handle(h);
  if (e == nullptr || g == nullptr || out == nullptr)
    return EFI_INVALID_PARAMETER;
  for (auto& [guid, i] : e->protocols) {
    if (efi_guid_equal(guid, *g)) {
      *out = i;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

efi_status fake_firmware::locate_handle(efi_locate_search_type type,
                                        const efi_guid* g, void*,
                                        efi_uintn* size, efi_handle* buffer) {
  efi_status s;
  if (boot_enter("LocateHandle", &s)) return s;
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  if (type == ByRegisterNotify) return EFI_UNSUPPORTED;
  if (type != AllHandles && (type != ByProtocol || g == nullptr))
    return EFI_INVALID_PARAMETER;
  std::vector<efi_handle> found;
  for (efi_handle h : handle_order_) {
    const handle_entry& e = handles_[h];
    if (type == AllHandles) {
      found.push_back(h);
      continue;
    }
    for (const auto& p : e.protocols) {
      if (efi_guid_equal(p.first, *g)) {
        found.push_back(h);
        break;
      }
    }
  }
  // Decided before the size is looked at, so *size stays as it was when nothing matches. Otherwise
  // a short buffer gets the size in bytes: three handles of 4 bytes ask for 12.
  if (found.empty()) return EFI_NOT_FOUND;
  efi_uintn needed = static_cast<efi_uintn>(found.size() * sizeof(efi_handle));
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

efi_status fake_firmware::locate_device_path(const efi_guid* g,
                                             efi_device_path_protocol** path,
                                             efi_handle* device) {
  efi_status s;
  if (boot_enter("LocateDevicePath", &s)) return s;
  if (g == nullptr || path == nullptr || *path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  const auto* want = reinterpret_cast<const uint8_t*>(*path);
  // Seeks the handle whose path covers the longest leading part of *path. If a handle's path is
  // one 12-byte node and *path holds that node, a 24-byte node and the end, *device becomes that
  // handle and *path moves on 12 bytes to the second node.
  efi_handle best = nullptr;
  size_t best_length = 0;
  for (efi_handle h : handle_order_) {
    const handle_entry& e = handles_[h];
    if (e.device_path.empty()) continue;
    bool has = false;
    for (const auto& p : e.protocols) has |= efi_guid_equal(p.first, *g);
    if (!has) continue;
    // The handle's path (without its end node) must be a prefix of *path.
    size_t at = 0;
    bool match = true;
    while (at + 4 <= e.device_path.size() && !is_end_node(&e.device_path[at])) {
      uint16_t len = node_length(&e.device_path[at]);
      // A length below 4 cannot hold the node header, and 0 would keep the loop in place for ever.
      // The end test on want comes before the comparison, so a longer path on the handle does not
      // run past the end of *path.
      if (len < 4 || is_end_node(want + at) || node_length(want + at) != len ||
          std::memcmp(want + at, &e.device_path[at], len) != 0) {
        match = false;
        break;
      }
      at += len;
    }
    // The null test lets a path of length 0 match when nothing else has; at equal lengths the
    // handle created first stays.
    if (match && (best == nullptr || at > best_length)) {
      best = h;
      best_length = at;
    }
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *device = best;
  *path = reinterpret_cast<efi_device_path_protocol*>(
      const_cast<uint8_t*>(want + best_length));
  return EFI_SUCCESS;
}

efi_status fake_firmware::locate_protocol(const efi_guid* g, void*,
                                          void** out) {
  efi_status s;
  if (boot_enter("LocateProtocol", &s)) return s;
  if (g == nullptr || out == nullptr) return EFI_INVALID_PARAMETER;
  // The first handle in order of creation that carries the protocol answers, so a test with
  // several of them sets the preference by the order in which it makes the handles.
  for (efi_handle h : handle_order_) {
    for (const auto& p : handles_[h].protocols) {
      if (efi_guid_equal(p.first, *g)) {
        *out = p.second;
        return EFI_SUCCESS;
      }
    }
  }
  *out = nullptr;
  return EFI_NOT_FOUND;
}

efi_status fake_firmware::disconnect_controller(efi_handle controller,
                                                efi_handle, efi_handle) {
  efi_status s;
  if (boot_enter("DisconnectController", &s)) return s;
  if (find_handle(controller) == nullptr) return EFI_INVALID_PARAMETER;
  disconnected_.push_back(controller);
  return EFI_SUCCESS;
}

// ----- variables, exit and runtime

void fake_firmware::set_variable(const std::u16string& name,
                                 const efi_guid& vendor, uint32_t attributes,
                                 const std::vector<uint8_t>& data) {
  for (variable& v : variables_) {
    if (v.name == name && efi_guid_equal(v.vendor, vendor)) {
      v.attributes = attributes;
      v.data = data;
      return;
    }
  }
  variables_.push_back({name, vendor, attributes, data});
}

efi_status fake_firmware::get_variable(const efi_char16* name,
                                       const efi_guid* vendor,
                                       uint32_t* attributes, efi_uintn* size,
                                       void* data) {
  efi_status s;
  // As a runtime service this goes through enter, so it keeps working after ExitBootServices.
  if (enter("GetVariable", &s)) return s;
  if (name == nullptr || vendor == nullptr || size == nullptr)
    return EFI_INVALID_PARAMETER;
  std::u16string n(name, u16_length(name));
  for (const variable& v : variables_) {
    if (v.name != n || !efi_guid_equal(v.vendor, *vendor)) continue;
    efi_uintn len = static_cast<efi_uintn>(v.data.size());
    // Stored before the size check, so a caller whose buffer is too small learns the attributes as
    // well as the length.
    if (attributes) *attributes = v.attributes;
    if (*size < len) {
      *size = len;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(data, v.data.data(), len);
    *size = len;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

efi_status fake_firmware::exit_boot_services(efi_handle image, efi_uintn key) {
  efi_status s = EFI_SUCCESS;
  if (!boot_enter("ExitBootServices", &s)) {
    // Allocations, frees, events and installed tables change map_key_, so the key must come from a
    // GetMemoryMap made after the last of them.
    if (image != image_handle_ || key != map_key_)
      s = EFI_INVALID_PARAMETER;
    else
      exited_ = true;
  }
  // A planted failure counts here just like a refused key. A call after a successful exit does
  // not, since boot_enter has already reported it.
  if (s != EFI_SUCCESS && !exited_) exit_failed_ = true;
  return s;
}

efi_status fake_firmware::set_virtual_address_map(efi_uintn size,
                                                  efi_uintn desc_size,
                                                  uint32_t version,
                                                  efi_memory_descriptor* map) {
  efi_status s;
  if (enter("SetVirtualAddressMap", &s)) return s;
  fake_set_virtual_map_call call{size, desc_size, version, {}, {}, EFI_SUCCESS};
  // Taken before this call joins the list. An earlier call counts even when it was refused, so a
  // second one with a valid map gets EFI_UNSUPPORTED; a call stopped by a planted fault was not
  // recorded and does not count.
  bool again = !virtual_map_calls_.empty();
  s = check_virtual_map(size, desc_size, version, map, &call);
  if (s == EFI_SUCCESS && (!exited_ || again)) s = EFI_UNSUPPORTED;
  if (s == EFI_SUCCESS) {
    // The virtual starts are stored in both lists that make up the map, matched by start address,
    // so a later GetMemoryMap or a look at the regions shows them.
    for (const fake_virtual_mapping& m : call.mappings) {
      for (fake_memory_region& r : regions_)
        if (r.start == m.physical_start) r.virtual_start = m.virtual_start;
      for (auto& [p, e] : pool_)
        if (reinterpret_cast<uintptr_t>(e.raw) == m.physical_start)
          e.virtual_start = m.virtual_start;
    }
  }
  call.status = s;
  virtual_map_calls_.push_back(std::move(call));
  return s;
}

efi_status fake_firmware::check_virtual_map(efi_uintn size,
                                            efi_uintn desc_size,
                                            uint32_t version,
                                            efi_memory_descriptor* map,
                                            fake_set_virtual_map_call* call) {
  // The raw bytes are kept before any check, so a test can examine a refused map too.
  if (map != nullptr && size != 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(map);
    call->map.assign(p, p + size);
  }
  // The stub must hand back the layout the firmware gave it.
  if (map == nullptr || desc_size != descriptor_size_ ||
      version != descriptor_version_ || size % desc_size != 0)
    return EFI_INVALID_PARAMETER;
  std::vector<fake_memory_region> runtime;
  for (const fake_memory_region& r : map_in_address_order())
    if (r.attribute & EFI_MEMORY_RUNTIME) runtime.push_back(r);
  // Each runtime region must be matched by an entry with the same start and page count. An entry
  // that matches none gives EFI_NOT_FOUND, and a region left without an entry gives
  // EFI_NO_MAPPING, so a caller must not fuse two neighbours into one entry.
  std::vector<bool> given(runtime.size(), false);
  for (uint32_t at = 0; at < size; at += desc_size) {
    efi_memory_descriptor d;
    // Copied out because the bytes need not be aligned for the struct. size is a multiple of
    // desc_size by now, so a full entry lies at this offset.
    std::memcpy(&d, call->map.data() + at, sizeof d);
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    call->mappings.push_back(
        {d.PhysicalStart, d.VirtualStart, d.NumberOfPages, d.Type});
    bool found = false;
    for (size_t i = 0; i < runtime.size(); ++i) {
      if (runtime[i].start == d.PhysicalStart &&
          runtime[i].pages == d.NumberOfPages) {
        given[i] = found = true;
        break;
      }
    }
    if (!found) return EFI_NOT_FOUND;
  }
  for (bool g : given)
    if (!g) return EFI_NO_MAPPING;
  return EFI_SUCCESS;
}

std::vector<uint8_t> fake_vendor_media_path(const efi_guid& guid) {
  // Length 20 is the 4-byte node header plus the 16 GUID bytes, stored low byte first; with the
  // 4-byte end node the path takes 24 bytes.
  std::vector<uint8_t> p = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  p.insert(p.end(), guid.bytes, guid.bytes + 16);
  p.insert(p.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return p;
}

// ----- TPL

efi_tpl fake_firmware::raise_tpl(efi_tpl tpl) {
  efi_status s;
  efi_tpl old = tpl_;
  if (enter("RaiseTPL", &s)) return old;
  if (tpl < tpl_)
    report_misuse("RaiseTPL to " + std::to_string(tpl) + " below the current " +
                  std::to_string(tpl_));
  tpl_ = tpl;
  return old;
}

void fake_firmware::restore_tpl(efi_tpl tpl) {
  efi_status s;
  if (enter("RestoreTPL", &s)) return;
  if (tpl > tpl_)
    report_misuse("RestoreTPL to " + std::to_string(tpl) + " above the current " +
                  std::to_string(tpl_));
  tpl_ = tpl;
}

// ----- end of a test

bool fake_firmware::over_budget(const std::string& name, efi_status* status) {
  if (++total_calls_ <= call_budget_) return false;
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string test_name =
      test ? std::string(test->test_suite_name()) + "." + test->name() : "no test";
  if (!hung_) {
    hung_ = true;
    // What the loop was calling: the last calls, by name.
    std::map<std::string, unsigned> last;
    size_t from = call_log_.size() > 64 ? call_log_.size() - 64 : 0;
    for (size_t i = from; i < call_log_.size(); ++i) ++last[call_log_[i]];
    std::string names;
    for (const auto& [n, count] : last)
      names += (names.empty() ? "" : ", ") + n + " x" + std::to_string(count);
    report_misuse("hang in " + test_name + ": " + name + " is call " +
                  std::to_string(total_calls_) + ", over the budget of " +
                  std::to_string(call_budget_) + " firmware calls; the last " +
                  std::to_string(call_log_.size() - from) + " calls: " + names);
  }
  if (total_calls_ > call_budget_ + HANG_GRACE) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "fake firmware: hang in %s: still calling the firmware after every "
                 "call answered EFI_ABORTED; ending the test binary\n",
                 test_name.c_str());
    std::_Exit(1);
  }
  *status = EFI_ABORTED;
  return true;
}

size_t fake_firmware::armed_timers() const {
  size_t n = 0;
  for (const auto& [e, entry] : events_) n += entry.armed;
  return n;
}

std::vector<std::string> fake_firmware::dangling_tables() const {
  std::vector<std::string> out;
  for (const efi_configuration_table& t : tables_) {
    uint64_t at = reinterpret_cast<uintptr_t>(t.VendorTable);
    bool live = false;
    for (const auto& [p, e] : pool_) {
      uint64_t start = reinterpret_cast<uintptr_t>(e.raw);
      live |= at >= start && at < start + e.length;
    }
    for (const fake_page_block& b : page_blocks_)
      live |= at >= b.address && at < b.address + b.pages * 4096;
    if (live) continue;
    // The block freed there last (pool pages are handed out again).
    for (auto f = freed_.rbegin(); f != freed_.rend(); ++f) {
      if (at >= f->start && at < f->end) {
        char guid[40];
        const uint8_t* g = t.VendorGuid.bytes;
        std::snprintf(guid, sizeof guid, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                      g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9],
                      g[10], g[11], g[12], g[13], g[14], g[15]);
        out.push_back("configuration table " + std::string(guid) + " points at " +
                      hex(at) + " in " + f->what + ", which was freed");
        break;
      }
    }
  }
  return out;
}

void fake_firmware::check_end_state() {
  auto once = [this](const std::string& what) {
    if (reported_at_end_.insert(what).second) report_misuse(what);
  };
  for (const auto& [p, e] : pool_) {
    if (reported_at_end_.count("guards " + hex(reinterpret_cast<uintptr_t>(p))) != 0)
      continue;
    // check_guards reports; remember the block so that it is reported once.
    if (!check_guards(p, e))
      reported_at_end_.insert("guards " + hex(reinterpret_cast<uintptr_t>(p)));
  }
  for (const std::string& line : dangling_tables()) once(line);
  if (tpl_ != TPL_APPLICATION) once("TPL left at " + std::to_string(tpl_));
}
