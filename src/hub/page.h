// The catalogue's own page (GET / and its files under /ui/, on unless
// `--no-ui`): the market for anyone, and an account's wallet, usage,
// earnings and money by day once its key is entered. The page only reads:
// it calls GET routes of the API and nothing that moves money.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hub/api.h"
#include "hub/store.h"
#include "util/embedded_file.h"
#include "util/json.h"

namespace orvex {
// The page's files (written by the build: cmake/embed_files.cmake).
std::span<const EmbeddedFile> hub_page_files();
}  // namespace orvex

namespace orvex::hub {

// For a GET of / or of a path under /ui/: the file, or 404 for an unknown
// one. Nothing for any other request (the API answers it).
std::optional<ApiReply> page_reply(std::string_view method, std::string_view path);

// The body of GET /api/v1/account/activity: when the account was made, how
// many keys it has (never a key) and its charges and earnings by day.
StoreResult<Json> activity_json(Store& store, const std::string& account);

}  // namespace orvex::hub
