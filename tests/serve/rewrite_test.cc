// The server rewrites its ledger beside the serving loop: while the new file
// is being written (here: held up behind another holder of
// ledger.log.compact) every route keeps answering, and correctly; once it is
// written it is taken in, idle or not, and the file holds everything, the
// lines a command appended meanwhile included.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "serve/running_server.h"
#include "support/metrics_reader.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::Sandbox;
using testkit::send_request;
using testkit::start_server;

constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

std::string decision(int n) {
  return std::string(R"({"schema":)") + kSchema + R"(,"state":{"subject":"ticket )" + std::to_string(n) + R"("}})";
}

Json json_of(const httplib::Result& result) {
  if (!result) return Json();
  return parse_json(result->body).value_or(Json("(not JSON) " + result->body));
}

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool rewritten(const std::filesystem::path& log) { return first_line(log).starts_with("{\"t\":\"counters\""); }

// The figures `orvex stats` gives, from the file, in a process of its own.
Json command_stats(const Sandbox& box) {
  const auto result = box.run({"stats"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  Json stats = Json::object();
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    std::uint64_t value = 0;
    if (words >> name >> value && (name == "decisions" || name == "hits" || name == "misses")) stats[name] = value;
  }
  return stats;
}

Json server_stats(httplib::Client& client) {
  Json stats = json_of(send_request(client, "GET", "/stats"));
  return Json{{"decisions", stats["decisions"]}, {"hits", stats["hits"]}, {"misses", stats["misses"]}};
}

// The rewrites GET /metrics counts, and checks its histogram counts as many.
double rewrites_scraped(httplib::Client& client) {
  const auto result = send_request(client, "GET", "/metrics");
  if (!result) return -1;
  const testkit::Scrape scrape = testkit::read_scrape(result->body);
  EXPECT_EQ(scrape.error, "");
  EXPECT_EQ(scrape("orvex_ledger_rewrite_duration_seconds_count"), scrape("orvex_ledger_rewrites_total"));
  return scrape("orvex_ledger_rewrites_total");
}

TEST(ServeRewrite, server_keeps_answering_while_a_rewrite_is_written_and_takes_it_in_with_everything) {
  Sandbox box;
  const std::filesystem::path log = box.data / "ledger.log";
  std::filesystem::create_directories(box.data);
  // Another holder of ledger.log.compact: the server's rewrite waits behind it.
  const std::filesystem::path compact = box.data / "ledger.log.compact";
  const int held = ::open(compact.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  box.write("orvex.schemas.json", std::string("[") + kSchema + "]");
  box.env["ORVEX_SERVE_METRICS"] = "1";
  auto server = start_server(box);
  auto client = server.client();
  constexpr int kDecisions = 40;
  for (int n = 0; n < kDecisions; ++n) {
    ASSERT_EQ(json_of(send_request(*client, "POST", "/decide", decision(n)))["cached"], false) << n;
  }
  // Hits, far past the rule (the file holding more than twice as many lines
  // as live entries): a rewrite has started, and has to wait.
  int hits = 0;
  for (; hits < 100; ++hits) {
    ASSERT_EQ(json_of(send_request(*client, "POST", "/recall", decision(hits % kDecisions)))["hit"], true) << hits;
  }
  // Meanwhile a command appends a decision of its own.
  const auto added = box.run({"decide", "--schema", "support.route", "--state", "-"}, R"({"subject":"from a command"})");
  ASSERT_EQ(added.exit_code, 0) << added.err;

  // The server goes on answering every route, and as a fresh read of the file does.
  EXPECT_EQ(json_of(send_request(*client, "GET", "/health"))["ok"], true);
  EXPECT_EQ(json_of(send_request(*client, "POST", "/decide", decision(1000)))["cached"], false);
  EXPECT_EQ(json_of(send_request(*client, "POST", "/recall", decision(7)))["hit"], true);
  ++hits;
  const Json during = server_stats(*client);
  EXPECT_EQ(during, command_stats(box));
  EXPECT_EQ(during["hits"], hits);
  EXPECT_EQ(during["decisions"], kDecisions + 2);
  EXPECT_FALSE(rewritten(log)) << "the rewrite went on before its turn";
  EXPECT_EQ(rewrites_scraped(*client), 0) << "a rewrite still under way is not counted";

  // Its turn: once written, the new file is taken in, without waiting for
  // another request.
  ::unlink(compact.c_str());
  ::close(held);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!rewritten(log) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(rewritten(log));
  EXPECT_EQ(rewrites_scraped(*client), 1);
  const Json after = server_stats(*client);
  EXPECT_EQ(after, command_stats(box));
  EXPECT_EQ(after["hits"], hits);
  EXPECT_EQ(after["decisions"], kDecisions + 2);
  for (const int n : {0, 17, 39, 1000}) {
    EXPECT_EQ(json_of(send_request(*client, "POST", "/recall", decision(n)))["hit"], true) << n;
  }
  const auto recalled = box.run({"recall", "--schema", "support.route", "--state", "-"}, R"({"subject":"from a command"})");
  EXPECT_EQ(recalled.exit_code, 0) << recalled.err;
  server.stop();
}

}  // namespace
}  // namespace orvex
