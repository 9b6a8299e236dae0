/*
 * Serves the embedded page files to GET requests under fixed security headers, and separately
 * turns one account's stored activity into a JSON object; the two functions share no state.
 */
#include "hub/page.h"

namespace orvex::hub {

std::optional<ApiReply> page_reply(std::string_view method, std::string_view path) {
  // The match is exact: "/ui" without its trailing slash, or a HEAD of "/", yields nullopt rather
  // than a 404.
  if (method != "GET" || (path != "/" && !path.starts_with("/ui/"))) return std::nullopt;
  const EmbeddedFile* file = find_embedded(hub_page_files(), path == "/" ? "/ui/index.html" : path);
  if (file == nullptr) return message_reply(404, "no page " + std::string(path) + " — the catalogue's page is at /");
  ApiReply reply;
  reply.headers = {{"Content-Security-Policy", std::string(kPageSecurityPolicy)},
                   {"X-Content-Type-Options", "nosniff"},
                   {"Referrer-Policy", "no-referrer"},
                   {"Cache-Control", "no-cache"}};
  // Once text is set, to_response sends it instead of the JSON body, even when the file is empty.
  reply.text = std::string(file->bytes);
  reply.content_type = std::string(file->content_type);
  return reply;
}

StoreResult<Json> activity_json(Store& store, const std::string& account) {
  auto activity = store.activity(account);
  if (!activity) return std::unexpected(activity.error());
  // Starts as an array so that an account without activity gives [].
  Json days = Json::array();
  for (const MoneyDay& day : activity->days) {
    days.push_back({{"day", day.day}, {"charged_micros", day.charged_micros}, {"earned_micros", day.earned_micros}});
  }
  Json keys = Json::array();
  for (const KeyMade& key : activity->api_keys) {
    // A key with no recorded creation time keeps its created_at field, holding a default Json
    // value.
    keys.push_back({{"label", key.label}, {"created_at", key.created_at ? Json(*key.created_at) : Json()}});
  }
  return Json{{"account", account},
              {"created_at", activity->created_at},
              {"keys", activity->keys},
              {"api_keys", std::move(keys)},
              {"days", std::move(days)}};
}

}  // namespace orvex::hub
