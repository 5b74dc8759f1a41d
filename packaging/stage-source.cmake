# Run by cpack to stage the source release: exactly the files that git
# tracks, as they are in the work tree, and no build tree beside them.
execute_process(COMMAND git -C "${CPACK_PERSON_SOURCE_DIR}" ls-files
                OUTPUT_VARIABLE tracked RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "A source release is made from a git checkout: ${error}")
endif()
string(REGEX REPLACE "\n$" "" tracked "${tracked}")
string(REPLACE "\n" ";" tracked "${tracked}")
foreach(path IN LISTS tracked)
  # git quotes a name with unusual bytes, which no file here has.
  if(path MATCHES "^\"")
    message(FATAL_ERROR "Cannot release a file named ${path}")
  endif()
  get_filename_component(folder "${path}" DIRECTORY)
  file(COPY "${CPACK_PERSON_SOURCE_DIR}/${path}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${folder}")
endforeach()
