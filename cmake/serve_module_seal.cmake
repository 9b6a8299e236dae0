# Writes the size and SHA-256 digest of the built server module into a source
# file of the program, which checks the module against them before opening it
# (src/serve/module.cc). Run by the build after the module is linked:
#   cmake -DMODULE=<orvex-serve.so> -DOUTPUT=<file.cc> -P serve_module_seal.cmake
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
file(SIZE "${MODULE}" size)
file(SHA256 "${MODULE}" digest)
set(text "// Written by the build from the server module it made (cmake/serve_module_seal.cmake).
#include \"serve/module_seal.h\"

namespace orvex {
const ServeModuleSeal kServeModuleSeal{${size}u, \"${digest}\"};
}  // namespace orvex
")
# Rewritten only when it changes, so an unchanged module relinks nothing.
write_if_changed("${OUTPUT}" "${text}")
