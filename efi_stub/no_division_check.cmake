# cmake -DNM=nm -DSTAMP=file -P no_division_check.cmake -- OBJECT...
# Fails when an EFI stub object calls a division routine. The image links
# one set of them, whose zero-divisor path is the boot wrapper's halt: under
# the firmware that would stop the machine without a word.
set(_objects)
set(_after_dashes FALSE)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(_i RANGE ${_last})
  if(_after_dashes)
    list(APPEND _objects "${CMAKE_ARGV${_i}}")
  elseif(CMAKE_ARGV${_i} STREQUAL "--")
    set(_after_dashes TRUE)
  endif()
endforeach()
if(NOT _objects)
  message(FATAL_ERROR "no_division_check: no objects given")
endif()
foreach(_object IN LISTS _objects)
  execute_process(COMMAND ${NM} -u ${_object} OUTPUT_VARIABLE _undefined RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "no_division_check: ${NM} failed on ${_object}")
  endif()
  if(_undefined MATCHES "__aeabi_[a-z]*div[a-z0]*")
    message(FATAL_ERROR "${_object} calls ${CMAKE_MATCH_0}: the EFI stub must not divide "
                        "(a zero divisor would halt silently under the firmware)")
  endif()
endforeach()
file(TOUCH ${STAMP})
