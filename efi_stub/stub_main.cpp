// The UEFI road. Every failure prints its message, releases what the road
// took so far, newest first, and returns the status; configuration tables
// other than the screen information stay installed. Once ExitBootServices
// has been called nothing is freed any more, and after a successful exit
// nothing is printed either.
#include "efi_stub/stub_main.h"

#include "efi_stub/boot_exit.h"
#include "efi_stub/cmdline.h"
#include "efi_stub/console.h"
#include "efi_stub/cpu_check.h"
#include "efi_stub/graphics.h"
#include "efi_stub/handover.h"
#include "efi_stub/initrd.h"
#include "efi_stub/kernel_tree.h"
#include "efi_stub/memory.h"
#include "efi_stub/option_files.h"
#include "efi_stub/options.h"
#include "efi_stub/placement.h"
#include "efi_stub/random_seed.h"
#include "efi_stub/secure_boot.h"
#include "efi_stub/stub_globals.h"
#include "efi_stub/tpm_log.h"
#include "lib/string_routines.h"
#include "wrapper/bench_clock.h"

namespace {

// Takes the machine from the firmware's entry call to the boot wrapper. stub_main checks the table
// and processor, then reads the command line, whose options steer what follows. It reserves the
// kernel's memory, picks a device tree and loads the initrd, publishes tables for the kernel, and
// lets finish_tree_and_exit build the final tree and leave boot services. Whatever has to be freed
// on failure is recorded in one road_state, which give_back unwinds; tables, graphics, seed and
// initrd problems do not stop the boot.
constexpr efi_char16 DTB_PREFIX[] = u"dtb=";
constexpr uint32_t DTB_PREFIX_SIZE = 8;  // bytes, without the terminator
static_assert(sizeof DTB_PREFIX - 2 == DTB_PREFIX_SIZE);

// What the road holds, in the order it was taken, so that a failure can
// give it back newest first. Sizes of 0 free nothing.
struct road_state {
  char* command_line = nullptr;
  screen_info_record* screen_info = nullptr;
  // place_kernel_image sets image_size to 0, so the kernel's pages are freed through the reserve
  // pair alone.
  uint32_t image_addr = 0, image_size = 0;
  uint32_t reserve_addr = 0, reserve_size = 0;
  // Set only for a tree loaded from a file. A tree found in the configuration table belongs to
  // someone else and must not be freed here.
  uint32_t file_tree = 0, file_tree_size = 0;
  uint32_t initrd = 0, initrd_size = 0;
};

// Each name is an entry point into the switch below, ordered from least held to most held.
enum release_from { AFTER_OPTIONS, AFTER_PLACEMENT, AFTER_TREE_SOURCE, AFTER_EXIT_ATTEMPT };

// Enters at the latest stage reached and falls through to the oldest. The status comes back
// unchanged so that a caller can release and return in one statement. A new resource needs its
// case placed above those taken before it.
efi_status give_back(const road_state& s, release_from from, efi_status status) {
  switch (from) {
    case AFTER_EXIT_ATTEMPT:
      free_pages_of_size(s.initrd_size, s.initrd);
      free_pages_of_size(s.file_tree_size, s.file_tree);
      [[fallthrough]];
    case AFTER_TREE_SOURCE:
      free_pages_of_size(s.image_size, s.image_addr);
      free_pages_of_size(s.reserve_size, s.reserve_addr);
      [[fallthrough]];
    case AFTER_PLACEMENT:
      // The pointer is null when no graphics table was set up, so the callee has to accept null.
      destroy_screen_info_table(s.screen_info);
      [[fallthrough]];
    case AFTER_OPTIONS:
      efi_boot()->FreePool(s.command_line);
  }
  return status;
}

// Only a probe that finds a graphics output leads to a table, and only a
// filled one stays. Kept here, not in graphics.cpp: the road's step tests
// stand in for the screen-table routines it calls.
screen_info_record* set_up_graphics(efi_boot_services* bs) {
  efi_uintn size = 0;
  // With a size of 0, EFI_BUFFER_TOO_SMALL means at least one handle exists, and size then tells
  // how many bytes the handle list needs.
  if (bs->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                       nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  screen_info_record* record = create_screen_info_table();
  if (record == nullptr) return nullptr;
  if (setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS) {
    destroy_screen_info_table(record);
    return nullptr;
  }
  return record;
}

// The memory-reservation table left for the kernel: an empty list.
struct reserve_table_header {
  int32_t size;
  int32_t count;
  uint64_t next;
};
static_assert(sizeof(reserve_table_header) == 16);
static_assert(offsetof(reserve_table_header, count) == 4);
static_assert(offsetof(reserve_table_header, next) == 8);

void install_memreserve_table(efi_boot_services* bs) {
  void* block = nullptr;
  if (bs->AllocatePool(EfiLoaderData, sizeof(reserve_table_header), &block) !=
      EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  auto* header = static_cast<reserve_table_header*>(block);
  // Pool memory arrives with arbitrary contents, so an empty list has to be written out field by
  // field.
  header->size = 0;
  header->count = 0;
  header->next = 0;
  if (bs->InstallConfigurationTable(&MEMRESERVE_TABLE_GUID, block) != EFI_SUCCESS)
    stub_log(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
}

// The tree the kernel's is built from: the dtb= files (not while Secure
// Boot is enforced), else the firmware's, else none (an empty one is made).
// Files read are the road's to release.
efi_status choose_tree_source(const efi_loaded_image_protocol* image, road_state& s,
                              uint32_t* tree, uint32_t* tree_size) {
  if (query_secure_boot_state() == SECURE_BOOT_DISABLED) {
    efi_status status = load_files_from_option(image, DTB_PREFIX, DTB_PREFIX_SIZE,
                                               ADDRESS_SPACE_TOP, ADDRESS_SPACE_TOP,
                                               tree, tree_size);
    if (status != EFI_SUCCESS) {
      stub_log(LOG_ERROR "ERROR: Failed to load device tree!\n");
      return status;
    }
    s.file_tree = *tree;
    s.file_tree_size = *tree_size;
  } else if (LIB_NAME(strstr)(s.command_line, "dtb=") != nullptr) {
    stub_log(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }
  if (*tree != 0) {
    stub_log(LOG_INFO "Using DTB from command line\n");
  } else {
    *tree = uint32_t(uintptr_t(tree_from_config_table(tree_size)));
    if (*tree != 0)
      stub_log(LOG_INFO "Using DTB from configuration table\n");
    else
      stub_log(LOG_INFO "Generating empty DTB\n");
  }
  return EFI_SUCCESS;
}

}  // namespace

extern "C" efi_status stub_main(efi_handle image_handle,
                                efi_system_table* system_table) {
  uint64_t clock_entry = bench_clock_begin();
  firmware_system_table = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
    return EFI_INVALID_PARAMETER;

  efi_status status = check_processor_support();
  if (status != EFI_SUCCESS) return status;

  efi_boot_services* bs = efi_boot();
  void* interface = nullptr;
  status = bs->HandleProtocol(image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }
  const auto* image = static_cast<const efi_loaded_image_protocol*>(interface);

  road_state s;
  int32_t command_line_size = 0;  // write-only: load_options_to_command_line sets it, nothing reads it
  s.command_line = load_options_to_command_line(image, &command_line_size);
  if (s.command_line == nullptr) {
    stub_log(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  status = parse_stub_options(s.command_line);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to parse options\n");
    return give_back(s, AFTER_OPTIONS, status);
  }

  stub_log(LOG_INFO "Booting Kirvo Kernel...\n");
  s.screen_info = set_up_graphics(bs);

  status = place_kernel_image(&s.image_addr, &s.image_size, &s.reserve_addr,
                              &s.reserve_size, image);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to relocate kernel\n");
    return give_back(s, AFTER_PLACEMENT, status);
  }

  install_tpm_event_log_table();

  uint32_t tree = 0, tree_size = 0;
  status = choose_tree_source(image, s, &tree, &tree_size);
  if (status != EFI_SUCCESS) return give_back(s, AFTER_TREE_SOURCE, status);

  if (!opt_noinitrd) {
    status = load_initrd_from_media_path(image, &s.initrd, &s.initrd_size,
                                         ADDRESS_SPACE_TOP,
                                         initrd_ceiling(s.image_addr));
    if (status != EFI_SUCCESS) stub_log(LOG_ERROR "ERROR: Failed to load initrd!\n");
  }

  install_random_seed_table();
  read_runtime_properties();
  install_memreserve_table(bs);

  uint32_t new_tree = 0;
  bool exit_called = false;
  status = finish_tree_and_exit(image_handle, &new_tree, s.initrd, s.initrd_size,
                                s.command_line,
                                reinterpret_cast<const void*>(uintptr_t(tree)),
                                tree_size, &exit_called);
  if (status != EFI_SUCCESS) {
    stub_log(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
    // After an ExitBootServices call the firmware may be partly shut down:
    // no boot service any more, so what the road holds stays allocated.
    if (exit_called) return status;
    return give_back(s, AFTER_EXIT_ATTEMPT, status);
  }

  record_exit_cpu_state();
  const void* kernel_tree = reinterpret_cast<const void*>(uintptr_t(new_tree));
  // Boot services are gone: kit-bench's report goes out through emit_text.
  bench_clock_end("stub", clock_entry);
  enter_boot_wrapper(s.image_addr, kernel_tree, tree_total_size(kernel_tree));
}
