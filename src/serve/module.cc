#include "serve/module.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace orvex {
namespace {

constexpr const char* kModuleName = "orvex-serve.so";

using BuildFunction = const char* (*)();
using RunFunction = bool (*)(const ServeSettings&, const DecisionService&, std::string&);

// Beside the executable (the build tree), then where `make install` puts it.
// Only these places: a module is code, so none is taken from the environment
// or the working directory.
std::vector<std::filesystem::path> module_places() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const std::filesystem::path dir = executable.parent_path();
  return {dir / kModuleName, dir.parent_path() / "lib" / "orvex" / kModuleName};
}

}  // namespace

std::expected<void, std::string> serve_from_module(const ServeSettings& settings, const DecisionService& service) {
  const auto places = module_places();
  const auto found = std::find_if(places.begin(), places.end(), [](const std::filesystem::path& place) {
    std::error_code error;
    return std::filesystem::is_regular_file(place, error);
  });
  if (found == places.end()) {
    return std::unexpected(std::string("serve: the server module ") + kModuleName +
                           " is missing (it belongs beside the orvex executable or in ../lib/orvex/)");
  }
  // Never closed: the server runs until the process ends.
  void* handle = dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return std::unexpected("serve: cannot load " + found->string() + ": " + (reason ? reason : "unknown reason"));
  }
  const auto build = reinterpret_cast<BuildFunction>(dlsym(handle, "orvex_serve_module_build"));
  const auto run = reinterpret_cast<RunFunction>(dlsym(handle, "orvex_serve_module_run"));
  if (build == nullptr || run == nullptr || build() != serve_module_build()) {
    return std::unexpected("serve: " + found->string() + " belongs to another build of orvex");
  }
  std::string error;
  if (!run(settings, service, error)) return std::unexpected(error);
  return {};
}

}  // namespace orvex
