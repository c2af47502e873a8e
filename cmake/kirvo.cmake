# Compiler settings and helpers shared by the target and unit-test builds.
#
# Target world: every piece of the boot image is an OBJECT library made with
# kirvo_wrapper_objects (ARMv4, A32, for the boot wrapper and what it calls)
# or kirvo_stub_objects (ARMv7-A, for the EFI stub). image/ links them all
# into the kit's one relocatable object.
#
# Unit world: kirvo_unit_test builds a GoogleTest binary for 32-bit ARM user space.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

set(KIRVO_INCLUDE_DIRS ${KIRVO_TOP}/include ${KIRVO_TOP})

if(KIRVO_WORLD STREQUAL target)
  # Position independent, no GOT: every definition and declaration hidden,
  # so code and constants are reached relative to the program counter.
  set(KIRVO_FREESTANDING_FLAGS
    -ffreestanding -fno-common -fpie -fvisibility=hidden
    -include ${KIRVO_TOP}/include/kirvo/hidden.h
    -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fno-stack-protector -fno-builtin -fno-tree-loop-distribute-patterns
    -ffunction-sections -fdata-sections
    -mfloat-abi=soft -marm -Os -g -Wall -Wextra
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
  set(KIRVO_V4_FLAGS -march=armv4 -mno-thumb-interwork -mno-unaligned-access)
  set(KIRVO_V7_FLAGS -march=armv7-a -mno-unaligned-access)

  function(kirvo_wrapper_objects name)
    add_library(${name} OBJECT ${ARGN})
    target_compile_options(${name} PRIVATE ${KIRVO_FREESTANDING_FLAGS} ${KIRVO_V4_FLAGS})
    target_include_directories(${name} PRIVATE ${KIRVO_INCLUDE_DIRS})
    set_property(GLOBAL APPEND PROPERTY KIRVO_IMAGE_OBJECT_LIBS ${name})
  endfunction()

  # Like kirvo_wrapper_objects, but left out of the image's object set: for
  # alternatives that image/ chooses between (the silent and the semihosting
  # output hook).
  function(kirvo_wrapper_variant name)
    add_library(${name} OBJECT ${ARGN})
    target_compile_options(${name} PRIVATE ${KIRVO_FREESTANDING_FLAGS} ${KIRVO_V4_FLAGS})
    target_include_directories(${name} PRIVATE ${KIRVO_INCLUDE_DIRS})
  endfunction()

  function(kirvo_stub_objects name)
    add_library(${name} OBJECT ${ARGN})
    target_compile_options(${name} PRIVATE ${KIRVO_FREESTANDING_FLAGS} ${KIRVO_V7_FLAGS})
    target_include_directories(${name} PRIVATE ${KIRVO_INCLUDE_DIRS})
    set_property(GLOBAL APPEND PROPERTY KIRVO_IMAGE_OBJECT_LIBS ${name})
  endfunction()
else()
  add_compile_options(-Wall -Wextra -g -O1)
  function(kirvo_unit_test name)
    add_executable(${name} ${ARGN})
    target_include_directories(${name} PRIVATE ${KIRVO_INCLUDE_DIRS})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name})
  endfunction()
endif()
