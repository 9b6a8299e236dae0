// Environment changes that last for one test: every variable touched through
// ScopedEnv gets its earlier value (or absence) back when the guard goes away.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace orvex::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = std::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

// Clears every variable the backends read, so the caller's shell cannot leak in.
inline void clear_backend_env(ScopedEnv& scoped) {
  for (const char* name : {"ORVEX_BACKEND", "ORVEX_LOCAL_URL", "ORVEX_ZARN_URL", "PELLORY_API_KEY", "ZARN_API_KEY",
                           "ORVEX_ZARN_MODEL"}) {
    scoped.unset(name);
  }
}

}  // namespace orvex::testing
