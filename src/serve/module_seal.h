// What the program knows of the server module it was built with: its size
// and SHA-256 digest, written by the build once the module is linked
// (cmake/serve_module_seal.cmake) and checked before the module is opened.
#pragma once

#include <cstdint>

namespace orvex {

struct ServeModuleSeal {
  std::uint64_t size;
  const char* sha256_hex;  // 64 lower-case hexadecimal digits
};

extern const ServeModuleSeal kServeModuleSeal;

}  // namespace orvex
