# Extracts the files that the build needs from the checked tarballs that
# scripts/setup downloaded. Sets KIRVO_XZ_DIR and KIRVO_LIBFDT_DIR.
set(_downloads "${CMAKE_SOURCE_DIR}/deps/downloads")
set(_deps "${CMAKE_BINARY_DIR}/deps")

file(STRINGS "${CMAKE_SOURCE_DIR}/deps/sources.txt" _lines REGEX "^[a-z]")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "[ \t]+" ";" _f "${_line}")
  list(GET _f 0 _name)
  list(GET _f 2 _file)
  list(GET _f 3 _sum)
  set(_file_${_name} "${_file}")
  set(_sum_${_name} "${_sum}")
endforeach()

function(_kirvo_extract name prefix subdir dest)
  set(_tar "${_downloads}/${_file_${name}}")
  if(NOT EXISTS "${_tar}")
    message(FATAL_ERROR "${name} source missing (${_tar}): run scripts/setup")
  endif()
  file(SHA256 "${_tar}" _actual)
  if(NOT _actual STREQUAL _sum_${name})
    message(FATAL_ERROR "${_tar}: checksum mismatch (run scripts/setup again)")
  endif()
  set(_stamp "${dest}/.from-${_actual}")
  if(NOT EXISTS "${_stamp}")
    file(REMOVE_RECURSE "${dest}")
    file(MAKE_DIRECTORY "${dest}")
    set(_members)
    foreach(_m IN LISTS ARGN)
      list(APPEND _members "${prefix}/${subdir}/${_m}")
    endforeach()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E tar xf "${_tar}" ${_members}
      WORKING_DIRECTORY "${dest}" RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "cannot extract ${ARGN} from ${_tar}")
    endif()
    foreach(_m IN LISTS ARGN)
      get_filename_component(_base "${_m}" NAME)
      file(RENAME "${dest}/${prefix}/${subdir}/${_m}" "${dest}/${_base}")
    endforeach()
    file(REMOVE_RECURSE "${dest}/${prefix}")
    file(TOUCH "${_stamp}")
  endif()
endfunction()

set(KIRVO_XZ_DIR "${_deps}/xz-embedded")
_kirvo_extract(xz-embedded busybox-1.35.0 archival/libarchive/unxz "${KIRVO_XZ_DIR}"
  xz.h xz_private.h xz_stream.h xz_lzma2.h xz_dec_bcj.c xz_dec_lzma2.c xz_dec_stream.c)

set(KIRVO_LIBFDT_DIR "${_deps}/libfdt")
_kirvo_extract(libfdt dtc-1.7.2 libfdt "${KIRVO_LIBFDT_DIR}"
  fdt.c fdt_ro.c fdt_rw.c fdt_sw.c fdt_wip.c fdt_empty_tree.c fdt.h libfdt.h libfdt_internal.h)
