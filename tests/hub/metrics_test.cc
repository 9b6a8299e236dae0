// GET /metrics of orvex-hub: with ORVEX_HUB_METRICS=1 a scrape after a
// scripted run of the market holds exactly its recalls, charges, earnings and
// store operations; without it the path answers as any unknown one does.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "hub/hub_fixture.h"
#include "support/metrics_reader.h"

namespace orvex::hub {
namespace {

using testkit::read_scrape;
using testkit::Sandbox;
using testkit::Scrape;

// Keeps the body as text and the content type beside it. A scrape is not JSON, so
// `HubProcess::call` would lose both.
struct RawReply {
  int status = 0;
  std::string content_type, body;
};

RawReply get(const HubProcess& hub, const std::string& path) {
  httplib::Client client("127.0.0.1", hub.port());
  client.set_read_timeout(20);
  const auto result = client.Get(path);
  // Without a reply the status stays 0, which fails the caller's check for 200.
  if (!result) return {};
  return {result->status, result->get_header_value("Content-Type"), result->body};
}

TEST(HubMetrics, a_scrape_after_a_market_run_holds_its_exact_counts) {
  Sandbox dir;
  HubProcess hub(fresh_store_url(Backend::sqlite, dir.root), dir.home, {}, {{"ORVEX_HUB_METRICS", "1"}});
  // The setup itself is counted: two keys and one schema appear in the expected figures below.
  const Market market = make_market(hub, /*price=*/2000, /*balance=*/10000);
  // The one paid hit: 2000 micros leave the buyer's 10000 and are credited to the publisher, hence
  // the equal charged and earned sums.
  ASSERT_EQ(hub.call("POST", "/api/v1/recall", market.recall_body(), market.buyer_key).status, 200);
  // Nobody published the fingerprint of b's, so this is a miss. It is still answered with 200, and
  // no listing is named because there is nothing to pay for.
  Json miss = market.recall_body();
  miss["fingerprint"] = std::string(64, 'b');
  miss.erase("listing_id");
  ASSERT_EQ(hub.call("POST", "/api/v1/recall", miss, market.buyer_key).status, 200);
  // Turned away for want of a key. It counts as a request, but not as a recall or a store
  // operation.
  ASSERT_EQ(hub.call("POST", "/api/v1/recall", miss, "").status, 401);

  const RawReply scraped = get(hub, "/metrics");
  ASSERT_EQ(scraped.status, 200) << scraped.body;
  EXPECT_EQ(scraped.content_type, "text/plain; version=0.0.4; charset=utf-8");
  const Scrape figures = read_scrape(scraped.body);
  ASSERT_EQ(figures.error, "") << scraped.body;
  // The three recall requests split into 2 with status 200 and 1 with 401, while the store saw
  // only the first 2. Comparing doubles for equality is exact here, as the counters hold small
  // whole numbers.
  const std::map<std::string, double> expected = {
      {R"(orvex_hub_requests_total{route="POST /v1/keys",status="201"})", 2},
      {R"(orvex_hub_requests_total{route="POST /v1/schemas",status="201"})", 1},
      {R"(orvex_hub_requests_total{route="POST /v1/recall",status="200"})", 2},
      {R"(orvex_hub_requests_total{route="POST /v1/recall",status="401"})", 1},
      {R"(orvex_hub_request_duration_seconds_count{route="POST /v1/recall"})", 3},
      {R"(orvex_hub_recalls_total{result="hit"})", 1},
      {R"(orvex_hub_recalls_total{result="miss"})", 1},
      {"orvex_hub_charges_total", 1},
      {"orvex_hub_charged_micros_total", 2000},
      {"orvex_hub_earned_micros_total", 2000},
      {R"(orvex_hub_store_duration_seconds_count{operation="recall"})", 2},
      {R"(orvex_hub_store_duration_seconds_count{operation="create_account"})", 2},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(figures(key), value) << key << "\n" << scraped.body;
  // Under the API's prefix too, and the first scrape is counted by then.
  const Scrape again = read_scrape(get(hub, "/api/metrics").body);
  // The label drops the /api prefix, so both paths share one series. The value is 1 because the
  // scrape now being answered is not yet in its own figures.
  EXPECT_EQ(again(R"(orvex_hub_requests_total{route="GET /metrics",status="200"})"), 1);
}

TEST(HubMetrics, without_the_variable_the_path_is_unknown_as_before) {
  Sandbox dir;
  HubProcess hub(fresh_store_url(Backend::sqlite, dir.root), dir.home);
  // The two paths get different hints: outside /api the message names the prefix, under it the
  // help command.
  const struct {
    std::string path, message;
  } cases[] = {
      {"/metrics", "no endpoint /metrics — the API is served under /api/v1/"},
      {"/api/metrics", "no endpoint /api/metrics — see `orvex-hub help` for the API"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = hub.call("GET", c.path);
    EXPECT_EQ(reply.status, 404) << c.path;
    // Compares the whole object, so an extra field would fail as well.
    EXPECT_EQ(reply.body, Json({{"message", c.message}})) << c.path;
  }
}

}  // namespace
}  // namespace orvex::hub
