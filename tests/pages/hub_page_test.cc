// orvex-hub's page in headless Chromium, after a scripted run of the real
// orvex commands against the real hub: the market as GET /api/v1/listings
// has it, sorted and filtered; the account once a key is entered, as the
// API reports it; a wrong key says so; the page only reads; a page of
// another site reads nothing; --no-ui leaves / as it was.
#include <gtest/gtest.h>

#include "browser_fixture.h"
#include "fakes/fake_http.h"
#include "hub/hub_fixture.h"
#include "hub/keys.h"
#include "store/record.h"

namespace orvex::hub {
namespace {

using testkit::Sandbox;

// Both sandboxes get this same text in SetUp, so publisher and buyer agree on what each schema id
// and version means.
const std::string kSchemas =
    R"([{"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","technical"]}}},)"
    R"({"id":"lead.score","version":1,"questions":{"hot":{"type":"boolean"}}}])";

// Each test gets its own hub process on a new SQLite store, with two sandboxes acting as separate
// accounts. The helpers build JavaScript by joining strings, so ids and keys passed to them must
// not hold a single quote, a backslash or a line break.
class HubPage : public testkit::BrowserTest {
 protected:
  void SetUp() override {
    testkit::BrowserTest::SetUp();
    // A skip in the base SetUp returns from that function alone; without this check a hub would be
    // started for a test that is not going to run.
    if (IsSkipped()) return;
    hub = std::make_unique<HubProcess>(fresh_store_url(Backend::sqlite, hub_dir.root), hub_dir.home);
    for (Sandbox* user : {&publisher, &buyer}) {
      // The hub has to be running by now, because its address goes into each user's environment
      // and sends that user's commands to this hub.
      user->env["ORVEX_API_URL"] = hub->api_url();
      user->write("orvex.schemas.json", kSchemas);
    }
  }

  // Needs at least one argument, since args[0] names the command in the failure text. The ASSERT
  // leaves this helper only: a caller goes on to its next step after a failed command.
  void run(const Sandbox& user, const std::vector<std::string>& args) {
    const testkit::RunResult result = user.run(args);
    ASSERT_EQ(result.exit_code, 0) << "orvex " << args[0] << ": " << result.err << result.out;
  }

  // A publisher with two listings and a buyer who paid for three recalls
  // (each at the price it agreed to pay).
  void scripted_run() {
    for (const char* text : {"You charged my card twice", "The app crashes", "Change my plan"}) {
      // The text is put into the JSON unescaped, so it must hold no quotes or backslashes.
      publisher.write("ticket.json", std::string(R"({"text":")") + text + "\"}");
      run(publisher, {"decide", "--schema", "support.route", "--state", "ticket.json"});
    }
    publisher.write("lead.json", R"({"lead":"acme"})");
    run(publisher, {"decide", "--schema", "lead.score", "--state", "lead.json"});
    run(publisher, {"publish", "--remote"});
    // Prices are in millionths of a dollar: 1500 is shown as $0.001500 and 250 as $0.000250.
    run(publisher, {"publish", "--price", "1500", "--schema", "support.route"});
    run(publisher, {"publish", "--price", "250", "--schema", "lead.score"});
    run(buyer, {"publish", "--remote"});
    // Enough for the purchases below: 2 x 1500 + 250 = 3250, which leaves 6750.
    run(buyer, {"wallet", "deposit", "10000"});
    std::string route_listing, lead_listing;
    const Json listings = hub->call("GET", "/api/v1/listings").body["listings"];
    // The hub gives the listings their ids, so they are looked up by schema. Anything that is not
    // support.route is taken for lead.score, which holds while these two are the only listings.
    for (const Json& listing : listings) {
      (listing["schema_id"] == "support.route" ? route_listing : lead_listing) = listing["id"].get<std::string>();
    }
    // These states repeat two of the publisher's three tickets word for word. Two recalls here
    // against one for lead.score also settle the market's order, most recalled first.
    for (const char* text : {"You charged my card twice", "The app crashes"}) {
      buyer.write("ticket.json", std::string(R"({"text":")") + text + "\"}");
      run(buyer, {"use", "--schema", "support.route", "--state", "ticket.json", "--listing", route_listing,
                  "--max-price", "1500"});
    }
    buyer.write("lead.json", R"({"lead":"acme"})");
    run(buyer, {"use", "--schema", "lead.score", "--state", "lead.json", "--listing", lead_listing, "--max-price",
                "250"});
  }

  // Gives the key a user's commands left in its data directory, so call it after scripted_run.
  // Trailing newlines and spaces are cut: the key is compared exactly and is put inside a
  // JavaScript string, which a newline would break. An empty file gives an empty key.
  std::string key_of(const Sandbox& user) {
    std::string key = user.read(user.data / "apikey");
    while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
    return key;
  }

  std::string page() const { return "http://127.0.0.1:" + std::to_string(hub->port()) + "/"; }

  // One array per table row, holding the text of its cells from left to right. Numbers come back
  // as strings too, so expected values have to be turned into text first.
  Json market_rows() {
    return eval("[...document.querySelectorAll('#market-rows tr')].map(r => [...r.children].map(c => c.textContent))");
  }

  // requestSubmit fires the form's submit event as a user's click would; submit() would bypass the
  // page's handler. This returns before the hub has answered, so callers wait for the outcome
  // themselves.
  void enter_key(const std::string& key) {
    eval("document.getElementById('key-input').value = '" + key +
         "'; document.getElementById('key-form').requestSubmit()");
  }

  // Reads the raw value from the data-value attribute, not the formatted text. An element without
  // the attribute gives NaN and not 0, so a figure never filled in cannot pass for zero.
  Json number_of(const std::string& id) {
    return eval("Number(document.getElementById('" + id + "').dataset.value)");
  }

  // The hub is declared after the sandboxes and so destroyed before them, while the directories it
  // was given still exist.
  Sandbox hub_dir, publisher, buyer;
  std::unique_ptr<HubProcess> hub;
};

// Whole dollars, then six digits of millionths: 1500 gives 0 and 001500, so "$0.001500". For
// amounts of zero or more; a negative remainder would put its sign after the point.
std::string dollars(std::int64_t micros) {
  char text[48];
  std::snprintf(text, sizeof text, "$%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  return text;
}

TEST_F(HubPage, shows_the_market_sorted_and_filtered_as_the_api_lists_it) {
  scripted_run();
  ASSERT_TRUE(browser->open(page(), "document.body.dataset.loaded == '1'"));
  expect_clean_load("the market");
  // Most recalled first, as the API lists them.
  Json expected = Json::array();
  const Json listings = hub->call("GET", "/api/v1/listings").body["listings"];
  for (const Json& l : listings) {
    // In the order of the table's columns. The recall count becomes a string because a JSON number
    // never equals a cell's text.
    expected.push_back(Json::array({l["schema_id"], l["model"], dollars(l["price_micros"]), l["publisher"],
                                    std::to_string(l["recalls"].get<int>()), l["id"]}));
  }
  // Stops here on a wrong count, before the rows are indexed below.
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(market_rows(), expected);
  EXPECT_EQ(expected[0][0], "support.route");
  EXPECT_EQ(expected[0][4], "2");

  // Sorted by price, cheapest first, and dearest first after a second click.
  eval("document.querySelector('th[data-sort=price_micros]').click()");
  // Read straight after the click with no wait, so the page has to sort within the click handler,
  // from rows it already holds.
  EXPECT_EQ(market_rows()[0][2], "$0.000250");
  eval("document.querySelector('th[data-sort=price_micros]').click()");
  EXPECT_EQ(market_rows()[0][2], "$0.001500");
  // Filtered by schema.
  eval("const f = document.getElementById('schema-filter'); f.value = 'lead.score'; "
       "f.dispatchEvent(new Event('change'))");
  // Setting a control's value from script fires no event, which is why the change event is
  // dispatched by hand above.
  Json filtered = market_rows();
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0][0], "lead.score");
  EXPECT_EQ(eval("document.getElementById('market-count').textContent"), "1 of 2 listings");
}

TEST_F(HubPage, shows_an_account_once_its_key_is_entered_and_says_when_a_key_is_wrong) {
  scripted_run();
  ASSERT_TRUE(browser->open(page(), "document.body.dataset.loaded == '1'"));
  EXPECT_TRUE(eval("document.getElementById('account').hidden").get<bool>());

  // The wrong key goes first, while no account is shown, so the checks below can tell that a
  // refusal opens nothing.
  enter_key("ohk_not-a-key");
  wait_for("!document.getElementById('key-message').hidden");
  EXPECT_NE(eval("document.getElementById('key-message').textContent").get<std::string>().find("not accepted"),
            std::string::npos);
  EXPECT_TRUE(eval("document.getElementById('account').hidden").get<bool>());
  // getItem gives null for a missing entry, and a default Json is null.
  EXPECT_EQ(eval("sessionStorage.getItem('orvex.hub.key')"), Json()) << "a refused key is not kept";

  const std::string key = key_of(buyer);
  ASSERT_FALSE(key.empty());
  // Drops what the browser recorded so far, so the request checks below cover what the page does
  // from the accepted key on.
  browser->forget_events();
  enter_key(key);
  wait_for("document.body.dataset.account !== undefined");
  expect_only_local_gets("the account");
  // Asked for after the page has its figures. Both sides can be compared because nothing is bought
  // in between.
  const Json wallet = hub->call("GET", "/api/v1/wallet", std::nullopt, key).body;
  const Json usage = hub->call("GET", "/api/v1/usage", std::nullopt, key).body;
  const Json earnings = hub->call("GET", "/api/v1/earnings", std::nullopt, key).body;
  const Json activity = hub->call("GET", "/api/v1/account/activity", std::nullopt, key).body;
  EXPECT_EQ(number_of("balance"), wallet["balance_micros"]);
  EXPECT_EQ(eval("document.getElementById('balance').textContent"), dollars(wallet["balance_micros"]));
  EXPECT_EQ(number_of("recalls"), usage["recalls"]);
  EXPECT_EQ(number_of("charged"), usage["charged_micros"]);
  EXPECT_EQ(number_of("earned"), earnings["earned_micros"]);
  // Two recalls at 1500 and one at 250.
  EXPECT_EQ(usage["charged_micros"], 3250);
  EXPECT_EQ(wallet["balance_micros"], 10000 - 3250);
  EXPECT_EQ(eval("document.getElementById('keys').dataset.createdAt"), activity["created_at"]);
  EXPECT_EQ(activity["keys"], 1);
  // The keys panel: each key's label and when it was made, as the API has
  // them; neither the key nor its whole digest anywhere on the page.
  ASSERT_EQ(activity["api_keys"].size(), 1u);
  EXPECT_EQ(activity["api_keys"][0]["label"], key_digest(key).substr(0, 8));
  const std::string made = activity["api_keys"][0]["created_at"].get<std::string>();
  // The row's attributes hold the API's values and its cells the readable form:
  // 2025-01-02T03:04:05Z becomes "2025-01-02 03:04:05 UTC", with the T skipped and the Z dropped.
  EXPECT_EQ(eval("[...document.querySelectorAll('#key-rows tr')].map(r => [r.dataset.label, r.dataset.createdAt, "
                 "r.children[0].textContent, r.children[1].textContent])"),
            Json::array({Json::array({key_digest(key).substr(0, 8), made, key_digest(key).substr(0, 8),
                                      made.substr(0, 10) + " " + made.substr(11, 8) + " UTC"})}));
  EXPECT_FALSE(eval("document.documentElement.outerHTML.includes('" + key_digest(key) + "')").get<bool>());

  // The chart: a bar per day for 30 days, today's the day's charges.
  ASSERT_EQ(activity["days"].size(), 1u);
  // The API lists a single day here, so the page itself fills in the other 29. The last bar and
  // the sum below together show that those add up to nothing.
  EXPECT_EQ(eval("Chart.getChart('money-chart').data.datasets[0].data.length"), 30);
  EXPECT_EQ(eval("Chart.getChart('money-chart').data.datasets[0].data.at(-1)"), activity["days"][0]["charged_micros"]);
  EXPECT_EQ(eval("Chart.getChart('money-chart').data.datasets[0].data.reduce((a, b) => a + b, 0)"),
            usage["charged_micros"]);
  // The second dataset is earnings, and the buyer has sold nothing.
  EXPECT_EQ(eval("Chart.getChart('money-chart').data.datasets[1].data.reduce((a, b) => a + b, 0)"), 0);
  // The key is in the tab's storage and nowhere on the page or in a URL.
  EXPECT_EQ(eval("sessionStorage.getItem('orvex.hub.key')"), key);
  // outerHTML covers attributes as well as text, but not what was typed into a field, since that
  // is a property and not markup.
  EXPECT_FALSE(eval("document.documentElement.outerHTML.includes('" + key + "')").get<bool>());
  for (const std::string& request : browser->requests()) EXPECT_EQ(request.find(key), std::string::npos) << request;
  EXPECT_EQ(hub->call("GET", "/api/v1/wallet", std::nullopt, key).body, wallet) << "the page moved no money";
}

TEST_F(HubPage, a_publisher_sees_its_listings_and_earnings) {
  scripted_run();
  const std::string key = key_of(publisher);
  ASSERT_TRUE(browser->open(page(), "document.body.dataset.loaded == '1'"));
  enter_key(key);
  wait_for("document.body.dataset.account !== undefined");
  expect_clean_load("a publisher's account");
  const Json earnings = hub->call("GET", "/api/v1/earnings", std::nullopt, key).body;
  EXPECT_EQ(number_of("earned"), earnings["earned_micros"]);
  // The same 3250 the buyer was charged: the whole price reaches the publisher.
  EXPECT_EQ(earnings["earned_micros"], 3250);
  Json expected = Json::array();
  for (const Json& l : earnings["listings"]) {
    expected.push_back(Json::array({l["schema_id"], l["model"], std::to_string(l["recalls"].get<int>()),
                                    dollars(l["earned_micros"]), l["id"]}));
  }
  EXPECT_EQ(eval("[...document.querySelectorAll('#listing-rows tr')].map(r => [...r.children].map(c => c.textContent))"),
            expected);
  EXPECT_EQ(eval("Chart.getChart('money-chart').data.datasets[1].data.at(-1)"), 3250);

  // A reload keeps the account; forgetting the key goes back to the market alone.
  ASSERT_TRUE(browser->open(page(), "document.body.dataset.account !== undefined"));
  // The load above showed the account without enter_key, because sessionStorage survives a reload
  // in the same tab.
  eval("document.getElementById('forget-key').click()");
  EXPECT_TRUE(eval("document.getElementById('account').hidden").get<bool>());
  EXPECT_EQ(eval("sessionStorage.getItem('orvex.hub.key')"), Json());
}

TEST_F(HubPage, a_page_of_another_site_reads_nothing) {
  scripted_run();
  const std::string key = key_of(buyer);
  testkit::FakeHttpServer site;
  site.reply("GET", "/foreign.html",
             {200, R"(<!doctype html><html><body><pre id="result">running</pre><script>
async function read(path, headers) {
  try {
    const reply = await fetch("http://127.0.0.1:)" + std::to_string(hub->port()) + R"(" + path, {headers});
    return String(reply.status) + " " + (await reply.text()).length;
  } catch (e) {
    return "blocked";
  }
}
(async () => {
  const key = {Authorization: "Bearer )" + key + R"("};
  const cells = [];
  for (const path of ["/", "/api/v1/listings", "/api/v1/wallet", "/api/v1/account/activity"]) {
    cells.push(path + " " + await read(path, {}) + " " + await read(path, key));
  }
  document.getElementById("result").textContent = cells.join("; ");
})();
</script></body></html>)",
              "text/html"});
  // The resolver rule is a launch switch, so the browser is started with it here. It points
  // foreign.test at this machine, which gives the page an origin other than the hub's.
  start_browser({"--host-resolver-rules=MAP foreign.test 127.0.0.1"});
  ASSERT_TRUE(browser->open("http://foreign.test:" + std::to_string(site.port()) + "/foreign.html",
                            "document.getElementById('result').textContent != 'running'"));
  // The hub lets no other origin read its answers, and a call with a key
  // needs a preflight it does not grant.
  EXPECT_EQ(eval("document.getElementById('result').textContent"),
            "/ blocked blocked; /api/v1/listings blocked blocked; /api/v1/wallet blocked blocked; "
            "/api/v1/account/activity blocked blocked");
}

TEST_F(HubPage, screenshot_for_make_screenshots) {
  const auto dir = screenshots_dir();
  if (!dir) GTEST_SKIP() << "make screenshots sets ORVEX_SCREENSHOTS_DIR";
  scripted_run();
  ASSERT_TRUE(browser->open(page(), "document.body.dataset.loaded == '1'"));
  expect_clean_load("the market");
  save_screenshot(*dir / "hub-market.png");
  enter_key(key_of(publisher));
  // Without this wait the picture could be taken before the account has arrived.
  wait_for("document.body.dataset.account !== undefined");
  save_screenshot(*dir / "hub-account.png");
}

TEST(HubPageOff, no_ui_leaves_the_root_as_the_api_answers_it) {
  Sandbox dir;
  for (const bool ui : {true, false}) {
    // A directory for each round, so the second hub does not open the first one's store.
    std::filesystem::create_directories(dir.root / (ui ? "on" : "off"));
    HubProcess hub(fresh_store_url(Backend::sqlite, dir.root / (ui ? "on" : "off")), dir.home,
                   ui ? std::vector<std::string>{} : std::vector<std::string>{"--no-ui"});
    for (const char* path : {"/", "/ui/hub.js", "/ui/chart.min.js"}) {
      const HttpReply reply = hub.call("GET", path);
      EXPECT_EQ(reply.status, ui ? 200 : 404) << path;
      // The exact body shows that with --no-ui these paths get the API's own answer for an unknown
      // endpoint.
      if (!ui) {
        EXPECT_EQ(reply.body, Json({{"message", std::string("no endpoint ") + path +
                                                    " — the API is served under /api/v1/"}}))
            << path;
      }
    }
    // These three hold in both rounds: the option changes neither unknown files nor the API.
    EXPECT_EQ(hub.call("GET", "/ui/nothing.js").status, 404);
    EXPECT_EQ(hub.call("GET", "/api/v1/listings").status, 200);
    EXPECT_EQ(hub.call("GET", "/api/v1/account/activity").status, 401) << "the activity needs a key";
  }
}

// What the account's page charts, from each kind of store: the charges of
// the buyer and the earnings of the publisher on the day they happened.
class Activity : public ::testing::TestWithParam<Backend> {};

TEST_P(Activity, gives_each_account_its_charges_and_earnings_by_day_and_its_keys) {
  Sandbox dir;
  HubProcess hub(fresh_store_url(GetParam(), dir.root), dir.home);
  const Market market = make_market(hub, 700, 5000);
  // The same body is sent three times and charged each time: 3 x 700 = 2100, the figure both
  // accounts show below.
  for (int recall = 0; recall < 3; ++recall) {
    ASSERT_EQ(hub.call("POST", "/api/v1/recall", market.recall_body(), market.buyer_key).status, 200);
  }
  const std::string today = utc_timestamp().substr(0, 10);
  const HttpReply buyer = hub.call("GET", "/api/v1/account/activity", std::nullopt, market.buyer_key);
  const HttpReply seller = hub.call("GET", "/api/v1/account/activity", std::nullopt, market.publisher_key);
  ASSERT_EQ(buyer.status, 200);
  ASSERT_EQ(seller.status, 200);
  EXPECT_EQ(buyer.body["account"], market.buyer);
  EXPECT_EQ(buyer.body["keys"], 1);
  EXPECT_EQ(buyer.body["created_at"].get<std::string>().substr(0, 10), today);
  // In UTC, in the same form on every store whatever its session's time zone.
  const std::string made = buyer.body["created_at"].get<std::string>();
  // Twenty characters, as in 2025-01-02T03:04:05Z: the date fills 0 to 9, T is at 10 and Z at 19.
  // The ASSERT keeps those two lookups inside the string.
  ASSERT_EQ(made.size(), 20u) << buyer.body;
  EXPECT_EQ(made[10], 'T') << made;
  EXPECT_EQ(made[19], 'Z') << made;
  // Its one key, by label and minting time (in the account's form).
  ASSERT_EQ(buyer.body["api_keys"].size(), 1u) << buyer.body;
  EXPECT_EQ(buyer.body["api_keys"][0]["label"], key_digest(market.buyer_key).substr(0, 8));
  EXPECT_EQ(buyer.body["api_keys"][0]["created_at"].get<std::string>().size(), 20u) << buyer.body;
  // Timestamps of this one form sort as text in time order, so this says the key is no older than
  // its account.
  EXPECT_GE(buyer.body["api_keys"][0]["created_at"].get<std::string>(), made);
  EXPECT_EQ(compact(buyer.body).find(key_digest(market.buyer_key)), std::string::npos) << "never a whole digest";
  // Compared whole, so a further day or member would fail. A side with no money that day is given
  // as 0 and not left out.
  EXPECT_EQ(buyer.body["days"], Json::array({Json{{"day", today}, {"charged_micros", 2100}, {"earned_micros", 0}}}));
  EXPECT_EQ(seller.body["days"], Json::array({Json{{"day", today}, {"charged_micros", 0}, {"earned_micros", 2100}}}));
  EXPECT_EQ(compact(buyer.body).find(market.buyer_key), std::string::npos) << "never a key";
  EXPECT_EQ(hub.call("GET", "/api/v1/account/activity", std::nullopt, "ohk_wrong").status, 401);
}

// Runs the test once for each store, with backend_name supplying the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, Activity, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

}  // namespace
}  // namespace orvex::hub
