# Run by cpack on the staged package, before it is archived: the last steps
# Debian asks of a package, which the install rules do not take.

# The install makes folders through the packager's umask; a package's are
# for everyone to read, as dh_fixperms makes them.
file(GLOB_RECURSE folders LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY "${folder}")
    file(CHMOD "${folder}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(path IN LISTS staged)
  get_filename_component(name "${path}" NAME)
  # Manual pages and the changelog are installed compressed, without a
  # name or time in the header.
  if(name MATCHES "^(person\\.1|changelog)$")
    execute_process(COMMAND gzip -9nf "${path}" COMMAND_ERROR_IS_FATAL ANY)
  # The compiler's and the C library's version strings serve no one at run
  # time; dh_strip removes them the same way.
  elseif(path MATCHES "/bin/person$")
    execute_process(COMMAND "${CPACK_PERSON_OBJCOPY}" --remove-section=.comment
                            --remove-section=.note "${path}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
