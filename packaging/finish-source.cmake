# Run by cpack on the source release it has made, to write it again with
# GNU tar: CPack's archive records the packager's user and group, and
# Debian's reproducible tarballs name root, give every entry the release's
# time and its modes without the packager's umask, and sort the names.
list(GET CPACK_PACKAGE_FILES 0 archive)
get_filename_component(staged "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
          tar --create --format=gnu --sort=name --mtime=@$ENV{SOURCE_DATE_EPOCH}
              --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX
              --directory=${staged} ${top}
  COMMAND gzip -9n
  OUTPUT_FILE ${archive}
  COMMAND_ERROR_IS_FATAL ANY)
