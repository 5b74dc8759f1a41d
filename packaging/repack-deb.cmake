# Run by cpack on the .deb it has made, to write it again with Debian's own
# dpkg-deb: CPack gives the archive's members the modes of the packager's
# umask, and has no field for what a static binary carries (Built-Using).
list(GET CPACK_PACKAGE_FILES 0 deb)
set(staged "${CPACK_TEMPORARY_DIRECTORY}")
set(tree "${CPACK_TOPLEVEL_DIRECTORY}/repack")
file(REMOVE_RECURSE "${tree}")
file(MAKE_DIRECTORY "${tree}/DEBIAN")
file(CHMOD "${tree}" "${tree}/DEBIAN" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The staged files have their final modes; CPack's control files and
# archives beside them were written through the umask.
file(GLOB contents LIST_DIRECTORIES true "${staged}/*")
list(FILTER contents EXCLUDE REGEX "/(control|md5sums|debian-binary|[a-z]+\\.tar\\.[a-z]+)$")
file(COPY ${contents} DESTINATION "${tree}")
file(COPY "${staged}/md5sums" DESTINATION "${tree}/DEBIAN"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

file(READ "${staged}/control" control)
string(STRIP "${control}" control)
if(CPACK_PERSON_STATIC)
  # The C library and GCC's runtime linked in, each named by its source
  # package and exact version, as Debian's static packages do: the archives
  # the compiler links, and the packages dpkg says they came from.
  set(sources "")
  foreach(library IN ITEMS libc.a libstdc++.a libgcc.a libgcc_eh.a)
    execute_process(COMMAND "${CPACK_PERSON_CXX}" -print-file-name=${library}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
    file(REAL_PATH "${path}" path)
    execute_process(COMMAND dpkg-query --search "${path}" OUTPUT_VARIABLE owner
                    RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+(:[a-z0-9]+)?): ")
      message(FATAL_ERROR "No installed package holds ${path}, which person links: ${error}")
    endif()
    execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})"
                            ${CMAKE_MATCH_1}
                    OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(SORT sources)
  list(JOIN sources ", " built_using)
  string(APPEND control "\nBuilt-Using: ${built_using}")
endif()
file(WRITE "${tree}/DEBIAN/control" "${control}\n")
file(CHMOD "${tree}/DEBIAN/control" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Every time is the release's, so that dpkg-deb has nothing to clamp.
file(GLOB_RECURSE paths LIST_DIRECTORIES true "${tree}/*")
execute_process(COMMAND touch --no-dereference --date=@$ENV{SOURCE_DATE_EPOCH} "${tree}" ${paths}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
