# Read by cpack before each package it makes, so that each gets only the
# steps meant for it: the .deb its Debian ones, the source release its own.

# Without a setting, every time in a package is that of the newest release
# in the changelog, so that rebuilds give the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND date -u -d "${CPACK_PERSON_RELEASE_DATE}" +%s
                  OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()

if(CPACK_PACKAGE_FILE_NAME STREQUAL CPACK_SOURCE_PACKAGE_FILE_NAME)
  set(CPACK_INSTALL_SCRIPTS ${CPACK_PERSON_PACKAGING_DIR}/stage-source.cmake)
  set(CPACK_POST_BUILD_SCRIPTS ${CPACK_PERSON_PACKAGING_DIR}/finish-source.cmake)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PRE_BUILD_SCRIPTS ${CPACK_PERSON_PACKAGING_DIR}/finish-deb.cmake)
  set(CPACK_POST_BUILD_SCRIPTS ${CPACK_PERSON_PACKAGING_DIR}/repack-deb.cmake)
endif()
