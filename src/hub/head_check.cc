#include "hub/head_check.h"

#include <strings.h>

#include <algorithm>
#include <array>

#include "hub/api.h"

namespace orvex::hub {
namespace {

// The routes anyone may call, as route_label names them; every other route
// of the table wants a key.
constexpr std::array<std::string_view, 4> kOpenRoutes{"GET /health", "POST /v1/keys", "GET /v1/listings",
                                                      "GET /metrics"};

}  // namespace

bool route_needs_key(std::string_view method, std::string_view path) {
  const std::string_view label = route_label(method, path);
  return label != "other" && std::find(kOpenRoutes.begin(), kOpenRoutes.end(), label) == kOpenRoutes.end();
}

bool may_carry_key(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() <= kScheme.size()) return false;
  if (::strncasecmp(authorization.data(), kScheme.data(), kScheme.size()) != 0) return false;
  return authorization.find_first_not_of(' ', kScheme.size()) != std::string_view::npos;
}

}  // namespace orvex::hub
