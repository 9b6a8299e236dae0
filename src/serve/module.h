// `serve` runs its listener from a module the program opens only then
// (orvex-serve.so, beside the executable or in ../lib/orvex/ once installed):
// the HTTP library it is built on loads OpenSSL's TLS library, zlib and
// brotli, and running their start-up code in every command cost about as much
// as everything else a short command does. The module finds the rest of the
// program in the executable, which exports its own functions for it
// (src/serve/http/exported.list).
#pragma once

#include <expected>
#include <string>

#include "serve/serve.h"

namespace orvex {

// What the module and the program that opens it must agree on, computed on
// each side: a module of another version, or built with other definitions of
// what it is handed, would read the settings with another layout. Internal
// to each file, so the module computes its own and does not call the
// executable's copy.
[[maybe_unused]] static std::string serve_module_build() {
  return "orvex 0.1.0 serve module; settings " + std::to_string(sizeof(ServeSettings)) + ", service " +
         std::to_string(sizeof(DecisionService)) + ", backend " + std::to_string(sizeof(BackendSettings));
}

// Opens the module and serves as serve() does; fails ("serve: ...") when the
// module cannot be found, opened or used, or when serve() fails.
std::expected<void, std::string> serve_from_module(const ServeSettings& settings, const DecisionService& service);

}  // namespace orvex
