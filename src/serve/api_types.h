// The requests and replies the routes work on, apart from any socket.
// Private to the serve module.
#pragma once

#include <string>
#include <string_view>

#include "serve/auth.h"

namespace orvex {

struct ApiRequest {
  std::string method;
  std::string target;  // as received, query string included
  HeaderList headers;
  std::string body;    // raw bytes; not UTF-8 counts as empty
};

// A status and a compact JSON body (empty for 204). Every answer is sent
// with its Content-Type (application/json but for a metrics scrape) and
// Access-Control-Allow-Origin *, and with `headers` besides (only the answer
// to a browser's preflight has any).
struct ApiReply {
  int status = 200;
  std::string body;
  HeaderList headers;
  std::string content_type = "application/json";
  // Not a reply: the job was handed on (to a model call, or to wait for
  // one) and is answered when that call returns.
  bool later = false;
};

// A JSON error answer: {"error": message}.
ApiReply error_reply(int status, std::string_view message);


}  // namespace orvex
