# Writes the files a program serves into a source file of it, as byte arrays,
# so its pages need nothing from the disk or the network. Run by the build:
#   cmake -DOUTPUT=<file.cc> -DSYMBOL=<name> -DENTRIES=<path>=<file>|... -P embed_files.cmake
# Each entry is the path the file is served under and the file whose bytes it
# holds; its content type follows from its extension.
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
set(arrays "")
set(table "")
set(n 0)
string(REPLACE "|" ";" ENTRIES "${ENTRIES}")
foreach(entry IN LISTS ENTRIES)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 served)
  list(GET parts 1 source)
  if(served MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(served MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(served MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(served MATCHES "\\.svg$")
    set(type "image/svg+xml")
  else()
    message(FATAL_ERROR "embed_files: no content type for ${served}")
  endif()
  file(READ "${source}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "const unsigned char file_${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${served}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(file_${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(text "// Written by the build from the files it embeds (cmake/embed_files.cmake).
#include \"util/embedded_file.h\"

namespace orvex {
namespace {
${arrays}
const EmbeddedFile files[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> ${SYMBOL}() { return files; }
}  // namespace orvex
")
write_if_changed("${OUTPUT}" "${text}")
