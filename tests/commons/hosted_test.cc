// The hosted catalogue client against a scripted service on loopback.
#include "commons/hosted.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "support/run.h"
#include "util/files.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::ScriptedReply;

// Every trailing slash goes, not just one, so "/" and "///" both end as an empty base. Of the
// keys, only the empty string counts as unset: " " comes through untouched, because hosted_config
// does not trim keys.
TEST(HostedTest, config_trims_trailing_slashes_and_ignores_an_empty_key) {
  struct Case {
    std::optional<std::string> url, key;
    std::string want_base;
    std::optional<std::string> want_key;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::string(kDefaultApiUrl), std::nullopt},
      {"http://127.0.0.1:1/api", "k1", "http://127.0.0.1:1/api", "k1"},
      {"http://127.0.0.1:1/api///", "", "http://127.0.0.1:1/api", std::nullopt},
      {"/", " ", "", " "},
      {"///", std::nullopt, "", std::nullopt},
      {"", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    // The test itself puts in kDefaultApiUrl for an unset URL, so the first row shows that the
    // constant passes through hosted_config unchanged. That holds only while the constant has no
    // trailing slash, which is checked below.
    const HostedConfig config = hosted_config(c.url.value_or(std::string(kDefaultApiUrl)), c.key);
    EXPECT_EQ(config.base_url, c.want_base) << c.url.value_or("(unset)");
    EXPECT_EQ(config.api_key, c.want_key) << c.key.value_or("(unset)");
  }
  EXPECT_FALSE(kDefaultApiUrl.ends_with('/'));
  // Requests carry the write key in a header, so the default address has to be an encrypted one.
  EXPECT_TRUE(kDefaultApiUrl.starts_with("https://"));
  EXPECT_TRUE(kDefaultApiUrl.ends_with("/api"));
}

TEST(HostedTest, request_sends_json_headers_and_compact_sorted_body) {
  FakeHttpServer server;
  server.reply("POST", "/api/v1/listings", {200, R"({"ok":true})"});
  server.reply("GET", "/api/v1/wallet", {200, R"({"account":"a"})"});

  const HostedConfig keyed{server.url("/api"), "sk-123"};
  // The members are deliberately out of alphabetical order. The body expected below starts with
  // model and ends with schema_id, so it can match only if the keys are sorted on the way out.
  const Json body = {{"schema_id", "s"}, {"price_micros", 5}, {"model", "m"}};
  auto posted = hosted_request(keyed, "POST", "/v1/listings", body);
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, Json({{"ok", true}}));

  // With no body argument the request must go out with an empty body, not "{}" or "null", yet
  // still with the JSON content type.
  auto got = hosted_request(HostedConfig{server.url("/api"), std::nullopt}, "GET", "/v1/wallet");
  ASSERT_TRUE(got) << got.error();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/listings");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-123");
  // Compared as text, not as parsed JSON: a space after a colon or another key order would fail
  // here.
  EXPECT_EQ(requests[0].body, R"({"model":"m","price_micros":5,"schema_id":"s"})");

  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].path, "/api/v1/wallet");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_EQ(requests[1].body, "");
}

TEST(HostedTest, trailing_slashes_in_the_url_give_the_same_requests) {
  FakeHttpServer server;
  server.reply("GET", "/api/v1/usage", {200, "{}"});
  // The trimming is done by hosted_config, and hosted_request then appends the path to the base.
  // All three suffixes give the base "/api", and so "/api" + "/v1/usage". Without the trimming the
  // last one would ask for "/api///v1/usage", which has no scripted reply.
  for (const std::string suffix : {"/api", "/api/", "/api///"}) {
    ASSERT_TRUE(hosted_request(hosted_config(server.url(suffix), std::nullopt), "GET", "/v1/usage")) << suffix;
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& request : requests) EXPECT_EQ(request.path, "/api/v1/usage");
}

TEST(HostedTest, statuses_and_bodies_become_replies_or_error_texts) {
  struct Case {
    int status;
    std::string body;
    bool is_reply;
    // Failure rows put nullptr here; it is never compared, since a failure has only an error text.
    Json want_body;          // for replies
    std::string want_error;  // for failures
  };
  // Statuses below 400 are replies, and so is 402, whose body the caller gets to read. In a reply,
  // an empty or unparsable body becomes {}, while valid JSON of another kind, such as [1,2], is
  // kept. The other statuses from 400 up are failures: the text is the body's "message" if that is
  // a non-empty string, otherwise method, path and status. So "", 42, HTML and an array all fall
  // back to the form "GET /v1/usage -> HTTP 500".
  const std::vector<Case> cases = {
      {200, R"({"a":1})", true, {{"a", 1}}, ""},
      {201, "", true, Json::object(), ""},
      {200, "not json", true, Json::object(), ""},
      {200, "[1,2]", true, Json::array({1, 2}), ""},
      {302, "", true, Json::object(), ""},
      {402, R"({"error":"payment_required"})", true, {{"error", "payment_required"}}, ""},
      {500, R"({"message":"boom"})", false, nullptr, "boom"},
      {404, R"({"message":"no such listing","error":"x"})", false, nullptr, "no such listing"},
      {500, "", false, nullptr, "GET /v1/usage -> HTTP 500"},
      {500, R"({"message":""})", false, nullptr, "GET /v1/usage -> HTTP 500"},
      {401, R"({"message":42})", false, nullptr, "GET /v1/usage -> HTTP 401"},
      {403, "<html>denied</html>", false, nullptr, "GET /v1/usage -> HTTP 403"},
      {400, R"(["message"])", false, nullptr, "GET /v1/usage -> HTTP 400"},
  };
  for (const Case& c : cases) {
    // A new server for each row, so that no row can be answered with the reply scripted for
    // another.
    FakeHttpServer server;
    server.reply("GET", "/v1/usage", {c.status, c.body});
    auto reply = hosted_request(HostedConfig{server.url(), std::nullopt}, "GET", "/v1/usage");
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // This must stop the row on a mismatch: reading the status of a failed result, or the error of
    // a good one, is undefined.
    ASSERT_EQ(reply.has_value(), c.is_reply);
    if (c.is_reply) {
      EXPECT_EQ(reply->status, c.status);
      EXPECT_EQ(reply->body, c.want_body);
    } else {
      EXPECT_EQ(reply.error(), c.want_error);
    }
  }
}

TEST(HostedTest, unreachable_service_names_method_and_path) {
  const HostedConfig config{"http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/api", "sk-secret"};
  auto reply = hosted_request(config, "POST", "/v1/recall", Json::object());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("POST /v1/recall -> ")) << reply.error();
  // What follows the arrow comes from the transport and may differ between systems, so the test
  // only asks that there is something.
  EXPECT_GT(reply.error().size(), std::string("POST /v1/recall -> ").size());
  EXPECT_EQ(reply.error().find("sk-secret"), std::string::npos);
}

// ensure_write_key with a scratch data directory.
class WriteKeyTest : public ::testing::Test {
 protected:
  // The key passes through hosted_config first, so ensure("") reaches ensure_write_key as no key
  // at all, the same as ensure().
  std::expected<WriteKey, std::string> ensure(std::optional<std::string> configured_key = std::nullopt) {
    return ensure_write_key(hosted_config(server_.url("/api"), std::move(configured_key)), data_);
  }

  testkit::Sandbox sandbox_;
  // Neither "fresh" nor "data" exists yet, so saving a key has to create both. Declared after
  // sandbox_ because members are initialized in order and this one reads sandbox_.root.
  std::filesystem::path data_ = sandbox_.root / "fresh" / "data";
  FakeHttpServer server_;
};

TEST_F(WriteKeyTest, configured_key_is_used_as_is) {
  const auto result = ensure("sk-env");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->key, "sk-env");
  EXPECT_EQ(result->minted, std::nullopt);
  EXPECT_TRUE(server_.requests().empty());
  // A configured key is not copied to disk, so a later run without it does not find it there.
  EXPECT_FALSE(std::filesystem::exists(data_ / "apikey"));
}

TEST_F(WriteKeyTest, key_file_is_read_trimmed_when_no_key_is_configured) {
  for (const std::optional<std::string>& configured : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    // Whitespace is stripped at both ends, including the \r of a file saved with Windows line
    // ends.
    for (const std::string content : {"sk-file\n", "  \t sk-file \r\n\n", "sk-file"}) {
      sandbox_.write(data_ / "apikey", content);
      const auto result = ensure(configured);
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->key, "sk-file");
      EXPECT_EQ(result->minted, std::nullopt);
    }
  }
  // No reply was scripted and no request was made in the six rounds: a usable key file is enough
  // to keep the service out of it.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(WriteKeyTest, mints_and_saves_an_owner_only_key_file) {
  server_.reply("POST", "/api/v1/keys", {201, R"({"key":"sk-minted-9","account":"acct-42"})"});
  // A permissive umask must not widen the file's permissions.
  const mode_t old_mask = ::umask(0);
  const auto result = ensure("");
  ::umask(old_mask);
  // The umask belongs to the whole process, so it is put back before this check, which leaves the
  // test at once when it fails.
  ASSERT_TRUE(result) << result.error();

  const auto key_file = data_ / "apikey";
  EXPECT_EQ(result->key, "sk-minted-9");
  EXPECT_EQ(result->minted, "minted a free write key (account acct-42) → " + key_file.string() + "\n");
  // The notice is meant to be shown, so it names the account and the file but not the key.
  EXPECT_EQ(result->minted->find("sk-minted-9"), std::string::npos);
  EXPECT_EQ(result->save_failure, std::nullopt);
  EXPECT_EQ(sandbox_.read(key_file), "sk-minted-9\n");
  struct stat info {};
  // The mask 07777 drops the file type from st_mode and keeps the setuid, setgid and sticky bits,
  // so the mode must be exactly 0600.
  ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // Nothing but the key file and the record of its catalogue (owner-only
  // too) is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_), std::filesystem::directory_iterator()), 2);
  const auto catalogue_file = data_ / "apikey.url";
  // The record holds the base URL as hosted_config left it, plus a newline.
  EXPECT_EQ(sandbox_.read(catalogue_file), server_.url("/api") + "\n");
  ASSERT_EQ(::stat(catalogue_file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/v1/keys");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // There is no key to send yet: this request is the one that asks for it.
  EXPECT_FALSE(requests[0].has_header("authorization"));
}

TEST_F(WriteKeyTest, blank_key_file_is_replaced_by_a_minted_key) {
  sandbox_.write(data_ / "apikey", " \n\t\n");
  server_.reply("POST", "/api/v1/keys", {200, R"({"key":"sk-new"})"});
  const auto result = ensure();
  ASSERT_TRUE(result) << result.error();
  // Only the key is required in the response. A missing account leaves its place in the notice
  // empty.
  EXPECT_EQ(result->minted, "minted a free write key (account ) → " + (data_ / "apikey").string() + "\n");
  EXPECT_EQ(sandbox_.read(data_ / "apikey"), "sk-new\n");
}

TEST_F(WriteKeyTest, failed_minting_writes_no_file) {
  struct Case {
    ScriptedReply reply;
    std::string want_error;
  };
  // The first three rows are successful replies without a string "key"; "not json" gets there as
  // {}. The last two are failures of hosted_request, whose text is passed on unchanged.
  const std::vector<Case> cases = {
      {{200, R"({"account":"acct-1"})"}, "no key in response"},
      {{200, R"({"key":17})"}, "no key in response"},
      {{200, "not json"}, "no key in response"},
      {{503, R"({"message":"minting paused"})"}, "minting paused"},
      {{500, ""}, "POST /v1/keys -> HTTP 500"},
  };
  // All rows share one data directory. A key file left behind by one row would be read by the
  // next, which would then succeed without asking the server.
  for (const Case& c : cases) {
    server_.reply("POST", "/api/v1/keys", c.reply);
    const auto result = ensure();
    ASSERT_FALSE(result) << c.reply.body;
    EXPECT_EQ(result.error(), c.want_error);
    EXPECT_FALSE(std::filesystem::exists(data_ / "apikey"));
  }
}

TEST_F(WriteKeyTest, key_that_cannot_be_saved_serves_this_run_and_says_so) {
  // The data directory's place is taken by a file, so the key file cannot be written.
  sandbox_.write(data_, "in the way");
  server_.reply("POST", "/api/v1/keys", {200, R"({"key":"sk-unsaved","account":"acct-3"})"});
  const auto result = ensure();
  // By now the service has issued the key, so a failed save is not a failed call: the key is
  // returned, and save_failure tells the caller that no file holds it.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->key, "sk-unsaved");
  EXPECT_EQ(result->minted, "minted a free write key (account acct-3) → " + (data_ / "apikey").string() + "\n");
  ASSERT_TRUE(result->save_failure);
  const std::string& err = *result->save_failure;
  // The system's reason stands between the two checked ends and is left open, as its wording can
  // vary.
  EXPECT_TRUE(err.starts_with("orvex: could not save the write key to " + (data_ / "apikey").string() + ": "))
      << err;
  EXPECT_TRUE(err.ends_with(" — it is used for this run only\n")) << err;
  EXPECT_EQ(err.find("sk-unsaved"), std::string::npos);
}

TEST(MoneyTest, micros_print_as_dollars_with_six_decimals) {
  struct Case {
    std::int64_t micros;
    std::string want;
  };
  // A dollar is 1000000 micros, and the remainder is padded to six digits: 1200 is 0 and 001200.
  // The sign has to be handled apart, since -5 / 1000000 is 0 and would lose it. The smallest
  // int64 has no positive counterpart, so its magnitude only fits an unsigned type.
  const std::vector<Case> cases = {
      {0, "0.000000"},
      {1, "0.000001"},
      {1200, "0.001200"},
      {2500, "0.002500"},
      {999999, "0.999999"},
      {1000000, "1.000000"},
      {123456789, "123.456789"},
      {-5, "-0.000005"},
      {-1500000, "-1.500000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854.775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_micros(c.micros), c.want) << c.micros;
}

TEST(MoneyTest, money_members_of_any_number_kind) {
  struct Case {
    Json value;
    std::optional<std::string> want;
  };
  // Fractions round to the nearest micro, halves away from zero: 1500.5 gives 1501 and -2.5 gives
  // -3. A value that rounds to zero, like -0.4, prints without a minus sign. The largest uint64
  // and 1e20 do not fit an int64 and must still come out whole. Anything that is not a JSON number
  // gives nothing, even "1500" and true.
  const std::vector<Case> cases = {
      {Json(1500), "0.001500"},
      {Json(-5), "-0.000005"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709.551615"},
      {Json(1500.0), "0.001500"},
      {Json(1500.4), "0.001500"},
      {Json(1500.5), "0.001501"},
      {Json(-2.5), "-0.000003"},
      {Json(-0.4), "0.000000"},
      {Json(1e20), "100000000000000.000000"},
      {Json("1500"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json(true), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(format_money(c.value), c.want) << c.value.dump();
}

}  // namespace
}  // namespace orvex
