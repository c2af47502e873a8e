#include "tests/unit/efi_road/handover_recorder.h"

#include "efi_stub/handover.h"

handover_call handover;
std::jmp_buf back_to_test;

extern "C" [[noreturn]] void enter_boot_wrapper(uint32_t kernel, const void* tree,
                                                uint32_t size) {
  handover = {true, kernel, tree, size};
  std::longjmp(back_to_test, 1);
}
