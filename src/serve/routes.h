// The server's answer to one request, apart from any socket: routing,
// authorisation and the four operations. Private to the serve module; runs on
// the serving loop's thread only, because it uses the ledger.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "schema/schema_cache.h"
#include "serve/access.h"
#include "serve/auth.h"
#include "shared/tier.h"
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
// with Content-Type application/json and Access-Control-Allow-Origin *, and
// with `headers` besides (only the answer to a browser's preflight has any).
struct ApiReply {
  int status = 200;
  std::string body;
  HeaderList headers;
};

// What the routes work on: the server's open ledger, what it decides with
// and the token it asks for, and the schema files read so far (reused while
// they are unchanged).
struct ApiContext {
  Ledger& ledger;
  const DecisionService& service;
  std::optional<std::string> token;
  SiteAccess site;
  SharedTier* shared = nullptr;  // when one is configured
  SchemaCache schemas{};
  // Why the last decision could not be kept in the ledger, once logged; the
  // next cause is logged again.
  std::string keep_fault_logged{};
};

// The request target up to, not including, the first "?".
std::string_view path_of(std::string_view target);

// A JSON error answer: {"error": message}.
ApiReply error_reply(int status, std::string_view message);

// Who may ask, before anything else is done with a request: 403 for a page
// or host name of another site, 204 for a browser's preflight (which never
// carries the token), 401 without the token; nothing when it may go on.
std::optional<ApiReply> admission(const ApiRequest& request, const std::optional<std::string>& token,
                                  const SiteAccess& site);

// Answers one complete request: admission first, then OPTIONS, GET /health,
// GET /stats, POST /decide, POST /recall, else 404.
ApiReply answer(const ApiRequest& request, ApiContext& context);

}  // namespace orvex
