#include "serve/module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "serve/module_seal.h"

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

// Closes a descriptor when it goes out of scope.
struct Descriptor {
  int fd = -1;
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string hex(const std::array<std::uint8_t, SHA256_DIGEST_SIZE>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// The module at `place` copied into a sealed memory file (one no one can
// change any more) when its bytes are the ones this program was built with;
// the reason otherwise. Opening the copy rather than the file means the bytes
// checked are the bytes loaded, whatever happens to the file meanwhile: a
// damaged module is never mapped (a cut one would end the process with
// SIGBUS, a half-cut one could even start).
std::expected<Descriptor, std::string> sealed_copy(const std::filesystem::path& place) {
  const std::string damaged = "serve: the server module " + place.string() +
                              " is damaged or belongs to another build of orvex (its size or digest differs from "
                              "the one built with this program); reinstall orvex";
  Descriptor file{::open(place.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat status {};
  if (file.fd < 0 || ::fstat(file.fd, &status) != 0) {
    return std::unexpected("serve: cannot read " + place.string() + ": " + std::strerror(errno));
  }
  if (static_cast<std::uint64_t>(status.st_size) != kServeModuleSeal.size) return std::unexpected(damaged);

  Descriptor copy{::memfd_create(kModuleName, MFD_CLOEXEC | MFD_ALLOW_SEALING)};
  if (copy.fd < 0) return std::unexpected(std::string("serve: cannot load the server module: ") + std::strerror(errno));
  sha256_ctx hashing;
  sha256_init(&hashing);
  std::uint64_t total = 0;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t got = ::read(file.fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected("serve: cannot read " + place.string() + ": " + std::strerror(errno));
    if (got == 0) break;
    sha256_update(&hashing, static_cast<std::size_t>(got), reinterpret_cast<const std::uint8_t*>(chunk.data()));
    if (!write_all(copy.fd, chunk.data(), static_cast<std::size_t>(got))) {
      return std::unexpected(std::string("serve: cannot load the server module: ") + std::strerror(errno));
    }
    total += static_cast<std::uint64_t>(got);
  }
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> digest{};
  sha256_digest(&hashing, digest.size(), digest.data());
  if (total != kServeModuleSeal.size || hex(digest) != kServeModuleSeal.sha256_hex) return std::unexpected(damaged);
  if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return std::unexpected(std::string("serve: cannot load the server module: ") + std::strerror(errno));
  }
  return copy;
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
  const auto copy = sealed_copy(*found);
  if (!copy) return std::unexpected(copy.error());
  const std::string copy_path = "/proc/self/fd/" + std::to_string(copy->fd);
  // Never closed: the server runs until the process ends.
  void* handle = dlopen(copy_path.c_str(), RTLD_NOW | RTLD_LOCAL);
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
