# Compiler settings and the component helper shared by the two cross builds:
# cross/bare_metal (KIRVO_BUILD "image": the boot image's code, the test
# kernel and fixtures) and cross/unit_tests (KIRVO_BUILD "unit": the same
# code as static libraries, linked into GoogleTest binaries for 32-bit ARM
# user space).
#
# A component is declared once, in its source folder:
#
#   kirvo_component(efi_stub_text ARCH armv7-a
#     SOURCES format.cpp console.cpp
#     DEPENDS lib_routines efi_stub_globals)
#
# The image build makes an OBJECT library of that name (ARMv4 or ARMv7-A
# flags) whose objects go into the kit; the unit build makes a STATIC
# library of the same name for tests to link. Arguments:
#   ARCH armv4|armv7-a   armv4 for the boot wrapper and what it calls,
#                        armv7-a for the EFI stub
#   SOURCES              compiled in both builds
#   IMAGE_SOURCES        compiled for the image only (what the tests supply)
#   DEPENDS              components whose headers or code it uses directly
#   INCLUDES             include directories, passed on to dependents
#   OPTIONS              compile options for both builds
#   IMAGE_OPTIONS        compile options for the image only
#   IMAGE_ONLY           no unit-test library
#   VARIANT              image only, and kept out of the kit's object set:
#                        an alternative that image/ chooses
#
# A unit test (tests/unit/AREA/CMakeLists.txt) links the components it tests:
#
#   kirvo_unit_test(efi_format_test format_test.cpp)
#   target_link_libraries(efi_format_test PRIVATE efi_stub_text)
#
# The code folders are listed once, below (KIRVO_CODE_DIRS).

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

if(NOT KIRVO_BUILD MATCHES "^(image|unit)$")
  message(FATAL_ERROR "KIRVO_BUILD must be image or unit, not '${KIRVO_BUILD}'")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/tools.cmake)

set(KIRVO_INCLUDE_DIRS ${KIRVO_TOP}/include ${KIRVO_TOP})

# The code folders, in the order their objects go into the kit.
set(KIRVO_CODE_DIRS lib third_party wrapper efi_stub image)

# Position independent, no GOT: every definition and declaration hidden,
# so code and constants are reached relative to the program counter. Also
# used by the test kernel (tests/kernel).
set(KIRVO_FREESTANDING_FLAGS
  -ffreestanding -fno-common -fpie -fvisibility=hidden
  -include ${KIRVO_TOP}/include/kirvo/hidden.h
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-stack-protector -fno-builtin -fno-tree-loop-distribute-patterns
  -ffunction-sections -fdata-sections
  -mfloat-abi=soft -marm -Os -g -Wall -Wextra
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
set(KIRVO_ARCH_FLAGS_armv4 -march=armv4 -mno-thumb-interwork -mno-unaligned-access)
set(KIRVO_ARCH_FLAGS_armv7-a -march=armv7-a -mno-unaligned-access)

if(KIRVO_BUILD STREQUAL unit)
  add_compile_options(-Wall -Wextra -g -O1)
  # lib/lib_name.h: our routines under kirvo_ names beside the C library's.
  add_compile_definitions(KIRVO_UNIT_WORLD)
endif()
# A32 and no calls made up from loops, like the image, so the tests see the
# code the image runs.
set(KIRVO_UNIT_COMPONENT_FLAGS -marm -fno-builtin -fno-tree-loop-distribute-patterns)

function(kirvo_component name)
  cmake_parse_arguments(PARSE_ARGV 1 _c "IMAGE_ONLY;VARIANT" "ARCH"
    "SOURCES;IMAGE_SOURCES;DEPENDS;INCLUDES;OPTIONS;IMAGE_OPTIONS")
  if(_c_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kirvo_component(${name}): unknown arguments ${_c_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT DEFINED KIRVO_ARCH_FLAGS_${_c_ARCH})
    message(FATAL_ERROR "kirvo_component(${name}): ARCH must be armv4 or armv7-a")
  endif()
  if(KIRVO_BUILD STREQUAL image)
    add_library(${name} OBJECT ${_c_SOURCES} ${_c_IMAGE_SOURCES})
    target_compile_options(${name} PRIVATE ${KIRVO_FREESTANDING_FLAGS}
      ${KIRVO_ARCH_FLAGS_${_c_ARCH}} ${_c_OPTIONS} ${_c_IMAGE_OPTIONS})
    if(NOT _c_VARIANT)
      set_property(GLOBAL APPEND PROPERTY KIRVO_IMAGE_OBJECT_LIBS ${name})
    endif()
  else()
    if(_c_IMAGE_ONLY OR _c_VARIANT OR NOT _c_SOURCES)
      return()
    endif()
    add_library(${name} STATIC ${_c_SOURCES})
    target_compile_options(${name} PRIVATE ${KIRVO_UNIT_COMPONENT_FLAGS} ${_c_OPTIONS})
  endif()
  target_include_directories(${name} PUBLIC ${KIRVO_INCLUDE_DIRS} ${_c_INCLUDES})
  if(KIRVO_BUILD STREQUAL image)
    # Object libraries only need the headers (image/ links every object),
    # and may depend on each other both ways (the decoder and the arena).
    foreach(_dep IN LISTS _c_DEPENDS)
      target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${_dep},INTERFACE_INCLUDE_DIRECTORIES>)
    endforeach()
  elseif(_c_DEPENDS)
    target_link_libraries(${name} PUBLIC ${_c_DEPENDS})
  endif()
endfunction()

# Adds every code folder (KIRVO_CODE_DIRS) to the calling cross build.
macro(kirvo_add_code_dirs)
  foreach(_dir IN LISTS KIRVO_CODE_DIRS)
    add_subdirectory(${KIRVO_TOP}/${_dir} ${_dir})
  endforeach()
endmacro()

if(KIRVO_BUILD STREQUAL unit)
  function(kirvo_unit_test name)
    add_executable(${name} ${ARGN})
    target_include_directories(${name} PRIVATE ${KIRVO_INCLUDE_DIRS})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
    # GCC 7.1's note on passing 64-bit pairs is noise for these binaries.
    target_compile_options(${name} PRIVATE -Wno-psabi)
    add_test(NAME ${name} COMMAND ${name})
  endfunction()
endif()
