# What a release carries besides the program and its manual page, and the
# Debian package and the source release that cpack makes. Included by the
# top CMakeLists.txt, which has read the release's version and date from the
# changelog.

install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Only the package has a use for it, and only when it holds a static-pie
# executable: cpack installs this component beside the rest.
if(person_static)
  install(FILES packaging/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME person
          COMPONENT deb EXCLUDE_FROM_ALL)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CMAKE_BINARY_DIR};person;ALL;/" "${CMAKE_BINARY_DIR};person;deb;/")
endif()

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "person maintainers <maintainers@person.invalid>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "write the first names of three persons")
set(CPACK_PACKAGE_DESCRIPTION "person creates three persons, names them Tolbi, Kerp and Mosk,
and writes each first name on a line of its own to standard output,
flushing every line as it is written. When its output cannot be written,
it says so on standard error and exits with status 1.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A static binary needs nothing; a dynamic one gets its libraries worked out.
if(NOT person_static)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
# The source release, the package_source target: what git tracks, and
# nothing of any build tree, under person-VERSION/.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
set(CPACK_SOURCE_INSTALLED_DIRECTORIES "")

# What the scripts that cpack runs need to know; per-package.cmake picks
# which of them each package gets.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/packaging/per-package.cmake)
set(CPACK_PERSON_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
set(CPACK_PERSON_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PERSON_RELEASE_DATE ${person_release_date})
set(CPACK_PERSON_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_PERSON_STATIC ${person_static})
set(CPACK_PERSON_CXX ${CMAKE_CXX_COMPILER})
include(CPack)
