// The server's answer to one request, apart from any socket: routing,
// authorisation and the four operations. Private to the serve module; runs on
// the serving loop's thread only, because it uses the ledger.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "schema/schema_cache.h"
#include "serve/auth.h"
#include "serve/serve.h"
#include "store/ledger.h"

namespace orvex {

struct ApiRequest {
  std::string method;
  std::string target;  // as received, query string included
  HeaderList headers;
  std::string body;    // raw bytes; not UTF-8 counts as empty
};

// A status and a compact JSON body (empty for 204). Every answer is sent
// with Content-Type application/json and Access-Control-Allow-Origin *.
struct ApiReply {
  int status = 200;
  std::string body;
};

// What the routes work on: the server's open ledger, what it decides with
// and the token it asks for, and the schema files read so far (reused while
// they are unchanged).
struct ApiContext {
  Ledger& ledger;
  const DecisionService& service;
  std::optional<std::string> token;
  SchemaCache schemas{};
};

// The request target up to, not including, the first "?".
std::string_view path_of(std::string_view target);

// A JSON error answer: {"error": message}.
ApiReply error_reply(int status, std::string_view message);

// Answers one complete request: 401 before everything else, then OPTIONS,
// GET /health, GET /stats, POST /decide, POST /recall, else 404.
ApiReply answer(const ApiRequest& request, ApiContext& context);

}  // namespace orvex
