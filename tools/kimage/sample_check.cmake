# Packs KERNEL with every kit in KITS and inspects the image; fails on any
# refusal or violation. A kit whose wrapper.o is not built yet (the wrapper
# code not in the tree) is skipped with a note.
foreach(_kit IN LISTS KITS)
  get_filename_component(_name ${_kit} NAME)
  if(NOT EXISTS ${_kit}/wrapper.o)
    message(STATUS "sample image: ${_kit}/wrapper.o not built, skipped")
    continue()
  endif()
  set(_img ${OUT_DIR}/sample-${_name}.img)
  execute_process(COMMAND ${KIMAGE} pack --quiet --kernel ${KERNEL} --kit ${_kit} -o ${_img}
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "sample image with ${_kit}: kimage pack refused (see above)")
  endif()
  execute_process(COMMAND ${KIMAGE} inspect ${_img}
                  RESULT_VARIABLE _rc OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "sample image with ${_kit}: kimage inspect found violations (see above)")
  endif()
endforeach()
