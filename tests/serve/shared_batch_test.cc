// Recalls answered from the shared tier within one batch of requests: the
// received records and their hits go into the ledger together, and a second
// request of the same batch for the same decision is a local hit, as it is
// when the requests are answered one by one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "decide/decide.h"
#include "serve/hit_batch.h"
#include "serve/routes.h"
#include "shared/hit_count.h"
#include "support/redis_server.h"
#include "util/json.h"

namespace orvex {
namespace {

constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

std::string body_for(int n) {
  return std::string(R"({"schema":)") + kSchema + R"(,"state":{"n":)" + std::to_string(n) + "}}";
}

std::vector<std::string> line_kinds(const std::filesystem::path& log) {
  std::vector<std::string> kinds;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) kinds.push_back((*parse_json(line))["t"]);
  return kinds;
}

struct Scratch {
  Scratch() {
    std::random_device random;
    dir = std::filesystem::temp_directory_path() / ("orvex-shared-batch-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

// The requests answered as the serving loop answers one batch of them, or one by one.
std::vector<ApiReply> answer_all(const std::filesystem::path& dir, SharedTier& tier, const std::vector<int>& states,
                                 bool batched) {
  DecisionService service{.data_dir = dir, .default_model = "default"};
  service.backend.name = "mock";
  Ledger ledger = Ledger::open(dir);
  ApiContext context{ledger, service, std::nullopt, SiteAccess{}, &tier};
  std::vector<ApiReply> replies;
  HitBatch batch(ledger, [&](RequestQueue::Job&, ApiReply reply) { replies.push_back(std::move(reply)); });
  if (batched) context.batch = &batch;
  for (int n : states) {
    RequestQueue::Job job{ApiRequest{"POST", "/recall", {}, body_for(n)}};
    ApiReply reply = answer(job.request, context);
    if (batched) {
      batch.hand_out_or_hold(std::move(job), std::move(reply));
    } else {
      replies.push_back(std::move(reply));
    }
  }
  batch.flush();
  return replies;
}

TEST(SharedBatch, recalls_from_the_shared_tier_in_one_batch_write_what_one_by_one_writes) {
  testkit::RedisServer redis;
  const SharedSettings settings = *parse_shared_settings(redis.address(), std::nullopt, std::nullopt);
  // Another machine decided states 1 and 2.
  {
    Scratch other;
    Ledger ledger = Ledger::open(other.dir);
    SharedTier tier(settings, SharedReconnect::never, nullptr);
    const Schema schema = *validate_schema(*parse_json(kSchema));
    BackendSettings mock;
    mock.name = "mock";
    for (int n : {1, 2}) ASSERT_TRUE(decide_cached(ledger, schema, Json{{"n", n}}, "default", mock, &tier));
  }
  const std::vector<int> states{1, 3, 1, 2, 2, 1};
  Scratch batched_dir, alone_dir;
  SharedTier batched_tier(settings, SharedReconnect::never, nullptr);
  SharedTier alone_tier(settings, SharedReconnect::never, nullptr);
  const auto batched = answer_all(batched_dir.dir, batched_tier, states, true);
  const auto alone = answer_all(alone_dir.dir, alone_tier, states, false);
  ASSERT_EQ(batched.size(), alone.size());
  for (std::size_t i = 0; i < alone.size(); ++i) {
    EXPECT_EQ(batched[i].status, alone[i].status) << i;
    EXPECT_EQ(batched[i].body, alone[i].body) << i;
  }
  // The same lines but for their order: one put per decision taken, a hit per hit answered.
  auto kinds_batched = line_kinds(batched_dir.dir / "ledger.log");
  auto kinds_alone = line_kinds(alone_dir.dir / "ledger.log");
  std::sort(kinds_batched.begin(), kinds_batched.end());
  std::sort(kinds_alone.begin(), kinds_alone.end());
  EXPECT_EQ(kinds_batched, kinds_alone);
  EXPECT_EQ(std::count(kinds_batched.begin(), kinds_batched.end(), "put"), 2);
  EXPECT_EQ(std::count(kinds_batched.begin(), kinds_batched.end(), "hit"), 5);
  EXPECT_EQ(shared_hits(batched_dir.dir), shared_hits(alone_dir.dir));
  EXPECT_EQ(shared_hits(batched_dir.dir), 2u);
}

}  // namespace
}  // namespace orvex
