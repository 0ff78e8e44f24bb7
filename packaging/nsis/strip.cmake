# Run by CPack once the files are staged (CPACK_PRE_BUILD_SCRIPTS).  The
# installer's programs and DLL lose their debug information, however they were
# installed: prodstation.exe comes from the station's own tree as a plain
# file, which CPACK_STRIP_FILES does not reach.  The zip keeps the symbols for
# a developer's debugger.
if(CPACK_GENERATOR STREQUAL "NSIS")
  file(GLOB_RECURSE binaries ${CPACK_TEMPORARY_DIRECTORY}/*.exe ${CPACK_TEMPORARY_DIRECTORY}/*.dll)
  foreach(binary IN LISTS binaries)
    execute_process(COMMAND ${CPACK_PRODUCTION_STRIP} ${binary} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "${CPACK_PRODUCTION_STRIP} ${binary} failed")
    endif()
  endforeach()
endif()
