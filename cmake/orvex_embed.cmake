# orvex_embed(<target> <function> <served path>=<file> ...): builds the files
# into <target>, found at run time through `std::span<const EmbeddedFile>
# <function>()` (src/util/embedded_file.h). The source is written again
# whenever one of the files changes.
function(orvex_embed target symbol)
  set(output ${CMAKE_BINARY_DIR}/generated/${symbol}.cc)
  set(files "")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 1 source)
    list(APPEND files ${source})
  endforeach()
  # "|" between entries: a list's ";" does not survive the command line.
  string(REPLACE ";" "|" entries "${ARGN}")
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DSYMBOL=${symbol} "-DENTRIES=${entries}"
                             -P ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
                     DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/embed_files.cmake
                             ${CMAKE_SOURCE_DIR}/cmake/write_if_changed.cmake
                     COMMENT "Embedding the files of ${symbol}" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
