/*
 * Reads the shared tier's address, time-out and prefix into SharedSettings, and writes the address
 * back for display without the password. parse_shared_settings() picks a parser by scheme; each
 * one splits the text at its raw delimiters first and decodes percent-escapes afterwards, so an
 * escaped delimiter stays data. Parts that are absent keep the defaults of SharedSettings. The
 * first problem found ends the parse and is returned as a message.
 */
#include "shared/settings.h"

#include <charconv>

namespace orvex {
namespace {

constexpr std::string_view kRedisScheme = "redis://";
constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kAddressForm =
    "ORVEX_SHARED must be redis://[[user]:password@]host[:port][/db] or unix://[[user]:password@]/path/to/socket[?db=N]";

// Callers pass fixed phrases here, not pieces of the address, which could be part of a password.
std::unexpected<std::string> bad(std::string_view what) {
  return std::unexpected(std::string(kAddressForm) + " (" + std::string(what) + ")");
}

// A whole text of ASCII digits as a number no larger than `most`.
std::optional<std::int64_t> plain_number(std::string_view text, std::int64_t most) {
  // Eighteen digits always fit in 64 signed bits, so the conversion cannot overflow. Leading zeros
  // count towards the length.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts a leading minus, hence the check on the first character; "63x" fails
  // because parsing stops before the end of the text.
  if (error != std::errc{} || end != text.data() + text.size() || text.front() == '-' || text.front() == '+') {
    return std::nullopt;
  }
  if (value > most) return std::nullopt;
  return value;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-escapes (%40 for "@", %2F for "/") let a password or a path hold
// the characters that would otherwise end its part of the address.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow the "%": in "%4" i + 2 is 2 and the size is 2, so it is refused,
    // while "%40" has size 3 and passes.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "%40" this is 4 * 16 + 0 = 64, the "@". The result is not scanned again, so "%2540"
    // becomes the text "%40".
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::optional<std::int64_t> database_number(std::string_view text) {
  // Redis numbers its databases from 0; the server itself says how many it has.
  return plain_number(text, 1'000'000);
}

// The first colon divides user from password, so "ann:a:b" gives user "ann" and password "a:b"; a
// colon in the user must be written %3A. With ":secret" the user stays unset, and AUTH is then
// sent with the password alone.
std::expected<void, std::string> read_user_info(std::string_view info, SharedSettings& settings) {
  const std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return bad("a user needs a password: user:password@");
  const auto user = percent_decoded(info.substr(0, colon));
  const auto password = percent_decoded(info.substr(colon + 1));
  if (!user || !password) return bad("a bad %-escape before the @");
  if (!user->empty()) settings.user = *user;
  settings.password = *password;
  return {};
}

// Takes "host", "host:port", "[v6]" or "[v6]:port"; "[::1]:7000" gives host "::1" and port 7000.
// Without a port the default stays, but a colon with nothing after it is an error.
std::expected<void, std::string> read_host_port(std::string_view text, SharedSettings& settings) {
  std::string_view port_text;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return bad("an unclosed [ around the host");
    settings.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return bad("text after the host");
      port_text = rest.substr(1);
      if (port_text.empty()) return bad("an empty port");
    }
  } else {
    // Without brackets the first colon starts the port, so a bare IPv6 address is refused: "::1"
    // leaves an empty host, and "fe80::1" leaves ":1" as the port.
    const std::size_t colon = text.find(':');
    settings.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = text.substr(colon + 1);
      if (port_text.empty()) return bad("an empty port");
    }
  }
  if (settings.host.empty()) return bad("no host");
  if (!port_text.empty()) {
    const auto port = plain_number(port_text, 65535);
    if (!port || *port == 0) return bad("the port must be a number from 1 to 65535");
    settings.port = static_cast<std::uint16_t>(*port);
  }
  return {};
}

std::expected<SharedSettings, std::string> parse_redis(std::string_view rest) {
  SharedSettings settings;
  // The first "/" ends the credentials and host, so a slash in a password has to be written %2F.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The last "@" is the separator: ":p@ss@db1" reads as password "p@ss" and host "db1".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto read = read_user_info(authority.substr(0, at), settings); !read) return std::unexpected(read.error());
    authority = authority.substr(at + 1);
  }
  if (auto read = read_host_port(authority, settings); !read) return std::unexpected(read.error());
  if (slash != std::string_view::npos) {
    const std::string_view db = rest.substr(slash + 1);
    // A trailing "/" with nothing after it is accepted and leaves database 0.
    if (!db.empty()) {
      const auto number = database_number(db);
      if (!number) return bad("the database must be a number after the /");
      settings.database = *number;
    }
  }
  return settings;
}

std::expected<SharedSettings, std::string> parse_unix(std::string_view rest) {
  SharedSettings settings;
  // Credentials come before the path's first "/" and end with "@" (escaped
  // as %40 inside them): unix://:password@/path or unix://user:password@/path.
  if (const std::size_t slash = rest.find('/'); slash != 0 && slash != std::string_view::npos) {
    const std::string_view authority = rest.substr(0, slash);
    // The text before the slash is not empty here, so back() is valid. If it does not end in "@",
    // `rest` is left whole and the absolute-path check below refuses it.
    if (authority.back() == '@') {
      if (auto read = read_user_info(authority.substr(0, authority.size() - 1), settings); !read) {
        return std::unexpected(read.error());
      }
      rest.remove_prefix(slash);
    }
  }
  // Split before decoding, so a "?" in the path itself can be written %3F.
  const std::size_t question = rest.find('?');
  const auto path = percent_decoded(rest.substr(0, question));
  if (!path) return bad("a bad %-escape in the path");
  if (path->empty() || !path->starts_with('/')) return bad("the socket path must be absolute: unix:///path");
  // "%00" decodes to a NUL, and the path is later handed to hiredis as a C string, which would end
  // there and name another socket.
  if (path->find('\0') != std::string::npos) return bad("a NUL in the socket path");
  settings.socket_path = *path;
  if (question != std::string_view::npos) {
    const std::string_view query = rest.substr(question + 1);
    // All text after "db=" must be digits, so a second option such as "db=3&x=1" is refused as a
    // bad number.
    if (!query.starts_with("db=")) return bad("the only option is ?db=N");
    const auto number = database_number(query.substr(3));
    if (!number) return bad("the database must be a number after ?db=");
    settings.database = *number;
  }
  return settings;
}

}  // namespace

std::expected<SharedSettings, std::string> parse_shared_settings(std::string_view address,
                                                                 std::optional<std::string_view> timeout_ms,
                                                                 std::optional<std::string_view> prefix) {
  // Starts out as the error, which stands when neither scheme matches. The schemes are compared
  // exactly, lower case only.
  std::expected<SharedSettings, std::string> settings = bad("unknown scheme");
  if (address.starts_with(kRedisScheme)) {
    settings = parse_redis(address.substr(kRedisScheme.size()));
  } else if (address.starts_with(kUnixScheme)) {
    settings = parse_unix(address.substr(kUnixScheme.size()));
  }
  if (!settings) return settings;

  if (timeout_ms) {
    const auto millis = plain_number(*timeout_ms, kLongestSharedTimeout.count());
    // plain_number() checks the upper limit but lets 0 through, so zero is refused separately.
    if (!millis || *millis == 0) {
      return std::unexpected("ORVEX_SHARED_TIMEOUT_MS must be a whole number of milliseconds from 1 to " +
                             std::to_string(kLongestSharedTimeout.count()));
    }
    settings->timeout = std::chrono::milliseconds(*millis);
  }
  if (prefix) settings->prefix = std::string(*prefix);
  return settings;
}

std::string shown_address(const SharedSettings& settings) {
  if (settings.uses_socket()) {
    std::string shown = "unix://";
    if (settings.user) shown += *settings.user + "@";
    shown += settings.socket_path;
    if (settings.database != 0) shown += "?db=" + std::to_string(settings.database);
    return shown;
  }
  std::string shown = "redis://";
  if (settings.user) shown += *settings.user + "@";
  const bool ipv6 = settings.host.find(':') != std::string::npos;
  shown += ipv6 ? "[" + settings.host + "]" : settings.host;
  shown += ":" + std::to_string(settings.port) + "/" + std::to_string(settings.database);
  return shown;
}

}  // namespace orvex
