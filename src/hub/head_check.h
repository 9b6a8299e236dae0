// What the hub can tell from a request's head alone: whether its route takes
// a key, and whether the request carries anything that could be one. A
// request for such a route without one is refused before its body is read,
// so a client with no key cannot make the hub take in a body it will refuse.
#pragma once

#include <string_view>

namespace orvex::hub {

// True when `method` and `path` (as requested, prefix included) name a route
// of the API that answers only to a request with an API key.
bool route_needs_key(std::string_view method, std::string_view path);

// True when an Authorization value could carry a key: the Bearer scheme (in
// any letter case, as HTTP's scheme names are) and a token after it. Whether
// the key is known is for the route to find out.
bool may_carry_key(std::string_view authorization);

}  // namespace orvex::hub
