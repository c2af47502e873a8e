// Protocol fakes; see fake_protocols.h.
#include "tests/fake_firmware/fake_protocols.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// Fakes UEFI protocols as tables of captureless lambdas, whose state comes from the fake behind
// This and from the current fake_firmware. A constructor fills its table and then publishes the
// table's address with add_protocol, so a fake has to stay at that address while code under test
// may look it up. Handlers go through faulted, which applies call counts, hooks and planted faults
// before the real work. Some record their arguments ahead of that step, so even a faulted call
// shows in their lists.
fake_firmware& fw() { return fake_firmware::current(); }

// The fake behind a protocol record that is its first member.
template <typename Fake, typename Protocol>
Fake* owner(Protocol* p) {
  // The cast adjusts nothing: a member placed before protocol would make the handlers read the
  // wrong memory, without a compile error.
  return reinterpret_cast<Fake*>(p);
}

// Callers read *s only after a true result, since it carries a status only when a fault was
// injected.
bool faulted(const char* name, efi_status* s) { return fw().enter(name, s); }

}  // namespace

// ----- Graphics Output

fake_graphics_output::fake_graphics_output(fake_firmware& f,
                                           std::vector<fake_graphics_mode> m,
                                           uint32_t current,
                                           uint64_t frame_buffer,
                                           bool console_out)
    : protocol{}, mode{}, info{}, modes(std::move(m)) {
  protocol.QueryMode = [](efi_graphics_output_protocol* This, uint32_t n,
                          efi_uintn* size,
                          efi_graphics_output_mode_information** out) {
    efi_status s;
    if (faulted("Gop.QueryMode", &s)) return s;
    auto* g = owner<fake_graphics_output>(This);
    if (n >= g->modes.size() || size == nullptr || out == nullptr)
      return EFI_INVALID_PARAMETER;
    const fake_graphics_mode& fm = g->modes[n];
    const efi_graphics_output_mode_information info = {
        0, fm.width, fm.height, fm.pixel_format, fm.masks,
        fm.pixels_per_scan_line ? fm.pixels_per_scan_line : fm.width};
    auto found = g->info_sizes.find(n);
    const uint32_t bytes = found == g->info_sizes.end() ? sizeof info : found->second;
    void* block = fw().firmware_pool(EfiBootServicesData, bytes);
    std::memcpy(block, &info, std::min<size_t>(bytes, sizeof info));
    *size = bytes;
    *out = static_cast<efi_graphics_output_mode_information*>(block);
    return EFI_SUCCESS;
  };
  protocol.SetMode = [](efi_graphics_output_protocol* This, uint32_t n) {
    efi_status s;
    if (faulted("Gop.SetMode", &s)) return s;
    auto* g = owner<fake_graphics_output>(This);
    g->set_mode_calls.push_back(n);
    if (n >= g->modes.size()) return EFI_UNSUPPORTED;
    g->make_current(n);
    return EFI_SUCCESS;
  };
  protocol.Mode = &mode;
  mode.MaxMode = static_cast<uint32_t>(modes.size());
  mode.Info = &info;
  mode.SizeOfInfo = sizeof info;
  mode.FrameBufferBase = frame_buffer;
  make_current(current);
  handle = f.new_handle();
  f.add_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
  if (console_out) f.add_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &mode);
}

// The mode number is stored before the range check, so a test can start with a current mode
// outside the list. In that case info and FrameBufferSize stay as they were, zero after
// construction. SetMode rejects such numbers before it gets here.
void fake_graphics_output::make_current(uint32_t n) {
  mode.Mode = n;
  if (n >= modes.size()) return;
  const fake_graphics_mode& fm = modes[n];
  uint32_t stride = fm.pixels_per_scan_line ? fm.pixels_per_scan_line : fm.width;
  info = {0, fm.width, fm.height, fm.pixel_format, fm.masks, stride};
  // Four bytes a pixel over the stride, not the visible width: 800x600 with a stride of 1024 gives
  // 1024 * 600 * 4 = 2457600.
  mode.FrameBufferSize = stride * fm.height * 4;
}

// ----- Simple File System and File

namespace {

// Declared ahead because the two functions need each other: new_file builds the table, and the
// table's Open calls new_file.
efi_file_protocol make_file_protocol();

// Each open gets its own heap record with its own read position. open_handles rises here and falls
// in Close, which also deletes the record.
fake_file* new_file(fake_file_system* fs, bool volume, std::u16string name) {
  auto* f = new fake_file{make_file_protocol(), fs, volume, std::move(name), 0};
  ++fs->open_handles;
  return f;
}

efi_file_protocol make_file_protocol() {
  efi_file_protocol p{};
  p.Revision = 0x00010000;
  p.Open = [](efi_file_protocol* This, efi_file_protocol** out,
              const efi_char16* name, uint64_t mode, uint64_t) {
    efi_status s;
    if (faulted("File.Open", &s)) return s;
    auto* dir = owner<fake_file>(This);
    if (!dir->volume || out == nullptr || name == nullptr)
      return EFI_INVALID_PARAMETER;
    std::u16string n(name);
    dir->fs->opened.push_back(n);
    if (mode != EFI_FILE_MODE_READ) return EFI_WRITE_PROTECTED;
    if (dir->fs->files.count(n) == 0) return EFI_NOT_FOUND;
    *out = &new_file(dir->fs, false, n)->protocol;
    return EFI_SUCCESS;
  };
  p.Close = [](efi_file_protocol* This) {
    efi_status s;
    faulted("File.Close", &s);  // Close always closes
    auto* f = owner<fake_file>(This);
    --f->fs->open_handles;
    delete f;
    return EFI_SUCCESS;
  };
  p.Read = [](efi_file_protocol* This, efi_uintn* size, void* buffer) {
    efi_status s;
    if (faulted("File.Read", &s)) return s;
    auto* f = owner<fake_file>(This);
    if (f->volume || size == nullptr) return EFI_UNSUPPORTED;
    const std::vector<uint8_t>& data = f->fs->files[f->name];
    uint64_t left = data.size() > f->position ? data.size() - f->position : 0;
    uint64_t n = std::min<uint64_t>(*size, left);
    if (f->fs->read_chunk) n = std::min<uint64_t>(n, f->fs->read_chunk);
    if (n) std::memcpy(buffer, data.data() + f->position, n);
    f->position += n;
    *size = static_cast<efi_uintn>(n ? n + f->fs->read_over_report : 0);
    return EFI_SUCCESS;
  };
  p.GetInfo = [](efi_file_protocol* This, const efi_guid* type,
                 efi_uintn* size, void* buffer) {
    efi_status s;
    if (faulted("File.GetInfo", &s)) return s;
    auto* f = owner<fake_file>(This);
    if (type == nullptr || !efi_guid_equal(*type, EFI_FILE_INFO_ID))
      return EFI_UNSUPPORTED;
    std::u16string own = f->name.substr(f->name.rfind(u'\\') + 1);
    if (f->fs->info_names.count(f->name)) own = f->fs->info_names[f->name];
    uint32_t needed = EFI_FILE_INFO_HEADER_SIZE +
                      static_cast<uint32_t>(own.size() + 1) * 2;
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    auto* b = static_cast<uint8_t*>(buffer);
    std::memset(b, 0, needed);
    uint64_t file_size = f->volume ? 0 : f->fs->files[f->name].size();
    if (f->fs->info_sizes.count(f->name)) file_size = f->fs->info_sizes[f->name];
    uint64_t record = needed;
    std::memcpy(b, &record, 8);
    std::memcpy(b + 8, &file_size, 8);
    std::memcpy(b + 16, &file_size, 8);
    if (f->fs->info_attributes.count(f->name))
      std::memcpy(b + 72, &f->fs->info_attributes[f->name], 8);
    std::memcpy(b + EFI_FILE_INFO_HEADER_SIZE, own.c_str(), (own.size() + 1) * 2);
    *size = needed;
    return EFI_SUCCESS;
  };
  return p;
}

}  // namespace

fake_file_system::fake_file_system(fake_firmware& f, efi_handle device)
    : protocol{} {
  protocol.Revision = 0x00010000;
  protocol.OpenVolume = [](efi_simple_file_system_protocol* This,
                           efi_file_protocol** root) {
    efi_status s;
    if (faulted("Fs.OpenVolume", &s)) return s;
    if (root == nullptr) return EFI_INVALID_PARAMETER;
    *root = &new_file(owner<fake_file_system>(This), true, u"")->protocol;
    return EFI_SUCCESS;
  };
  // Without an explicit device, the volume sits on the device the image was loaded from.
  f.add_protocol(device ? device : f.image_device_handle(),
                 EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol);
}

fake_file_system::~fake_file_system() {
  // Handles left open are reported when the file system goes out of scope, as a non-fatal failure
  // that lets the test carry on.
  if (open_handles != 0)
    ADD_FAILURE() << open_handles << " file handle(s) left open";
}

// ----- Load File 2

fake_load_file2::fake_load_file2(fake_firmware& f, std::vector<uint8_t> d,
                                 std::vector<uint8_t> path)
    : protocol{}, data(std::move(d)), device_path(std::move(path)) {
  protocol.LoadFile = [](efi_load_file2_protocol* This,
                         efi_device_path_protocol* file_path,
                         efi_boolean policy, efi_uintn* size, void* buffer) {
    efi_status s;
    auto* l = owner<fake_load_file2>(This);
    // Recorded before the fault check, with a null size logged as 0.
    l->calls.push_back({file_path, policy, size ? *size : 0, buffer != nullptr});
    if (faulted("LoadFile2.LoadFile", &s)) return s;
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    efi_uintn n = static_cast<efi_uintn>(l->data.size());
    // Serves the usual two-step call: for 100 bytes of data, a null buffer yields size 100 and
    // EFI_BUFFER_TOO_SMALL, and a second call with 100 bytes of room copies them.
    if (buffer == nullptr || *size < n) {
      *size = n;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, l->data.data(), n);
    *size = n;
    return EFI_SUCCESS;
  };
  // The default has to be in place before set_device_path copies the path; later changes to
  // device_path do not reach the firmware.
  if (device_path.empty())
    device_path = fake_vendor_media_path(KIRVO_EFI_INITRD_MEDIA_GUID);
  handle = f.new_handle();
  f.add_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
  f.set_device_path(handle, device_path);
}

// ----- RNG

fake_rng::fake_rng(fake_firmware& f) : protocol{} {
  protocol.GetInfo = [](efi_rng_protocol*, efi_uintn*, efi_guid*) {
    efi_status s;
    if (faulted("Rng.GetInfo", &s)) return s;
    return EFI_UNSUPPORTED;
  };
  protocol.GetRNG = [](efi_rng_protocol* This, const efi_guid* algorithm,
                       efi_uintn length, uint8_t* value) {
    auto* r = owner<fake_rng>(This);
    bool raw = algorithm && efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW);
    r->calls.push_back({raw, length});
    efi_status s;
    if (faulted("Rng.GetRNG", &s)) return s;
    // A null algorithm asks for the default and passes. The raw algorithm passes only with
    // raw_supported set, and other GUIDs are refused.
    if (algorithm && (!raw || !r->raw_supported)) return EFI_UNSUPPORTED;
    if (value == nullptr || length == 0) return EFI_INVALID_PARAMETER;
    // The sequence runs on across calls, so two successive reads differ yet stay predictable.
    // Refused or faulted calls consume nothing.
    for (efi_uintn i = 0; i < length; ++i) value[i] = r->next_byte++;
    return EFI_SUCCESS;
  };
  handle = f.new_handle();
  f.add_protocol(handle, EFI_RNG_PROTOCOL_GUID, &protocol);
}

// ----- TCG2

fake_tcg2::fake_tcg2(fake_firmware& f) : protocol{} {
  protocol.GetEventLog = [](efi_tcg2_protocol* This, uint32_t format,
                            efi_physical_address* location,
                            efi_physical_address* last,
                            efi_boolean* truncated) {
    auto* t = owner<fake_tcg2>(This);
    t->formats_asked.push_back(format);
    efi_status s;
    if (faulted("Tcg2.GetEventLog", &s)) return s;
    auto it = t->logs.find(format);
    // A format the test did not put in logs gets the same answer as a null output pointer.
    if (it == t->logs.end() || location == nullptr || last == nullptr)
      return EFI_INVALID_PARAMETER;
    *location = it->second.first;
    *last = it->second.second;
    if (truncated) *truncated = 0;
    return EFI_SUCCESS;
  };
  handle = f.new_handle();
  f.add_protocol(handle, EFI_TCG2_PROTOCOL_GUID, &protocol);
}

// ----- PCI I/O

namespace {

// Widths 0, 1 and 2 mean 1, 2 and 4 bytes. Larger codes give 0, which makes the byte count in Read
// and Write 0 and so gets the access refused.
uint32_t width_bytes(uint32_t width) { return width <= 2 ? 1u << width : 0; }

}  // namespace

fake_pci_device::fake_pci_device(fake_firmware& f, uint32_t b,
                                 uint16_t class_word, uint16_t cmd,
                                 uint32_t dev)
    : protocol{}, segment(0), bus(b), device(dev), function(0), config{} {
  // Configuration space is little-endian: a cmd of 0x0107 stores 0x07 at offset 4 and 0x01 at
  // offset 5. The class word is split the same way, with the base class in the upper byte.
  config[4] = uint8_t(cmd);
  config[5] = uint8_t(cmd >> 8);
  config[0x0A] = uint8_t(class_word);
  config[0x0B] = uint8_t(class_word >> 8);
  protocol.GetLocation = [](efi_pci_io_protocol* This, efi_uintn* seg,
                            efi_uintn* bus_out, efi_uintn* dev_out,
                            efi_uintn* fn) {
    efi_status s;
    if (faulted("PciIo.GetLocation", &s)) return s;
    auto* d = owner<fake_pci_device>(This);
    if (!seg || !bus_out || !dev_out || !fn) return EFI_INVALID_PARAMETER;
    *seg = d->segment;
    *bus_out = d->bus;
    *dev_out = d->device;
    *fn = d->function;
    return EFI_SUCCESS;
  };
  protocol.Pci.Read = [](efi_pci_io_protocol* This, uint32_t width,
                         uint32_t offset, efi_uintn count, void* buffer) {
    efi_status s;
    if (faulted("PciIo.Pci.Read", &s)) return s;
    auto* d = owner<fake_pci_device>(This);
    uint32_t n = width_bytes(width) * count;
    if (n == 0 || offset + n > sizeof d->config || buffer == nullptr)
      return EFI_INVALID_PARAMETER;
    std::memcpy(buffer, d->config + offset, n);
    return EFI_SUCCESS;
  };
  protocol.Pci.Write = [](efi_pci_io_protocol* This, uint32_t width,
                          uint32_t offset, efi_uintn count, void* buffer) {
    efi_status s;
    if (faulted("PciIo.Pci.Write", &s)) return s;
    auto* d = owner<fake_pci_device>(This);
    uint32_t n = width_bytes(width) * count;
    if (n == 0 || offset + n > sizeof d->config || buffer == nullptr)
      return EFI_INVALID_PARAMETER;
    // The log keeps at most the first 4 bytes of a write, zero-extended if shorter, while config
    // receives all n bytes.
    uint32_t value = 0;
    std::memcpy(&value, buffer, std::min<uint32_t>(n, 4));
    d->writes.push_back({width, offset, value});
    std::memcpy(d->config + offset, buffer, n);
    return EFI_SUCCESS;
  };
  // Accepts any operation without storing it and reports no attributes.
  protocol.Attributes = [](efi_pci_io_protocol*, uint32_t, uint64_t,
                           uint64_t* result) {
    efi_status s;
    if (faulted("PciIo.Attributes", &s)) return s;
    if (result) *result = 0;
    return EFI_SUCCESS;
  };
  handle = f.new_handle();
  f.add_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &protocol);
}
