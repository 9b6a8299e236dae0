// Where the shared decision tier lives and how long to wait for it: the
// address (redis://[[user]:password@]host[:port][/db] or
// unix://[[user]:password@]/path/to/socket[?db=N]), the time-out and the key prefix, read from
// their texts by one pure function. The password stays in the settings and
// leaves them only towards the server; shown_address() never carries it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

inline constexpr std::uint16_t kDefaultSharedPort = 6379;
inline constexpr std::chrono::milliseconds kDefaultSharedTimeout{300};
inline constexpr std::chrono::milliseconds kLongestSharedTimeout{60'000};
inline constexpr std::string_view kDefaultSharedPrefix = "orvex:";

struct SharedSettings {
  // Exactly one of the two: a TCP host (a name, an IPv4 address or an IPv6
  // address without its brackets) with a port, or the path of a unix socket.
  std::string host;
  std::uint16_t port = kDefaultSharedPort;
  std::string socket_path;
  std::int64_t database = 0;
  std::optional<std::string> user;      // sent with AUTH; empty means the default user
  std::optional<std::string> password;  // sent with AUTH; never shown
  std::chrono::milliseconds timeout = kDefaultSharedTimeout;
  std::string prefix = std::string(kDefaultSharedPrefix);

  bool uses_socket() const { return !socket_path.empty(); }
};

// The settings from ORVEX_SHARED, ORVEX_SHARED_TIMEOUT_MS and
// ORVEX_SHARED_PREFIX as texts (nothing: unset). The address is required; a
// missing time-out is 300 ms, a missing prefix "orvex:" (an empty one is no
// prefix). An error names what is wrong without repeating the address, which
// may hold a password.
std::expected<SharedSettings, std::string> parse_shared_settings(std::string_view address,
                                                                 std::optional<std::string_view> timeout_ms,
                                                                 std::optional<std::string_view> prefix);

// The address for messages and `stats`: redis://[user@]host:port/db or
// unix://[user@]/path[?db=N]. Never the password.
std::string shown_address(const SharedSettings& settings);

}  // namespace orvex
