# The job limit and the host tools of the host build and both cross builds,
# set once: the host build sets them and hands them to the cross builds
# (_cross_args in CMakeLists.txt).
#
# KIRVO_JOBS: compilers and tests run at once, at every level: each build's
# compiles and links (a Ninja pool, whatever -j the build was given), each
# cross sub-build, the unit tests' own ctest; scripts/test hands it to ctest.
cmake_host_system_information(RESULT _kirvo_cores QUERY NUMBER_OF_LOGICAL_CORES)
set(KIRVO_JOBS ${_kirvo_cores} CACHE STRING "compilers and tests run at once (default: the processor count)")
if(NOT KIRVO_JOBS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "KIRVO_JOBS must be a positive number, not '${KIRVO_JOBS}'")
endif()
set_property(GLOBAL PROPERTY JOB_POOLS kirvo_jobs=${KIRVO_JOBS})
set(CMAKE_JOB_POOL_COMPILE kirvo_jobs)
set(CMAKE_JOB_POOL_LINK kirvo_jobs)
#
# KIRVO_PYTHON: the boot harness parses device trees with Debian's
# python3-libfdt, which only the system's own interpreter may see when
# another python3 comes first in PATH.
if(NOT KIRVO_PYTHON)
  find_program(_kirvo_path_python3 python3)
  foreach(_py ${_kirvo_path_python3} /usr/bin/python3)
    execute_process(COMMAND ${_py} -c "import libfdt" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(KIRVO_PYTHON ${_py} CACHE FILEPATH "python3 that imports libfdt")
      break()
    endif()
  endforeach()
  if(NOT KIRVO_PYTHON)
    message(FATAL_ERROR "no python3 that imports libfdt (python3-libfdt; run scripts/setup)")
  endif()
endif()
find_program(KIRVO_DTC dtc REQUIRED)

# kirvo_dtb(DTB DTS [DTC_OPTION...]): DTB compiled from DTS at build time;
# the caller names it in a target's DEPENDS.
function(kirvo_dtb dtb dts)
  get_filename_component(_dir ${dtb} DIRECTORY)
  add_custom_command(OUTPUT ${dtb}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${KIRVO_DTC} -q -I dts -O dtb ${ARGN} -o ${dtb} ${dts}
    DEPENDS ${dts}
    VERBATIM)
endfunction()
