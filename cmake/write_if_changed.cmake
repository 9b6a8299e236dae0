# write_if_changed(<file> <text>): writes the text into the file only when it
# holds something else, so an unchanged source file rebuilds nothing. Shared
# by the scripts the build runs to write source files.
function(write_if_changed file text)
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${file}" "${text}")
  endif()
endfunction()
