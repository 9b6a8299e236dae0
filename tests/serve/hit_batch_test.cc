// Requests answered together as the serving loop answers a batch: each
// sequence gives the same replies and the same lines, in the same order, as
// the requests answered one by one, and no hit reply is handed out before
// its hit line is in ledger.log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <fstream>
#include <string>
#include <vector>

#include "serve/hit_batch.h"
#include "serve/routes.h"
#include "util/json.h"

namespace orvex {
namespace {

constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";

std::string body_for(const std::string& state) {
  return std::string(R"({"schema":)") + kSchema + R"(,"state":)" + state + "}";
}

const std::string kKnown = R"({"n":1})";  // decided before every sequence
const std::string kFresh = R"({"n":2})";  // not decided before

struct Request {
  std::string method, target, body;
};
const Request kHit{"POST", "/recall", body_for(kKnown)};
const Request kMiss{"POST", "/recall", body_for(kFresh)};
const Request kDecideFresh{"POST", "/decide", body_for(kFresh)};
const Request kDecideKnown{"POST", "/decide", body_for(kKnown)};
const Request kHitFresh{"POST", "/recall", body_for(kFresh)};
const Request kBadRecall{"POST", "/recall", "{"};
const Request kStats{"GET", "/stats", ""};
const Request kHealth{"GET", "/health", ""};

// One reply as the client would see it, and which request it answers.
struct HandedOut {
  std::size_t request = 0;
  int status = 0;
  std::string body;
  bool hit = false;
};

// The "t" member of every line of ledger.log, in order.
std::vector<std::string> line_kinds(const std::filesystem::path& log) {
  std::vector<std::string> kinds;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto parsed = parse_json(line);
    kinds.push_back(parsed && parsed->contains("t") ? (*parsed)["t"].get<std::string>() : "?");
  }
  return kinds;
}

std::size_t hit_lines(const std::filesystem::path& log) {
  const auto kinds = line_kinds(log);
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), "hit"));
}

// A data directory holding one decision (on kKnown), served by the mock.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("orvex-batch-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    service_.data_dir = dir_;
    service_.default_model = "default";
    service_.backend.name = "mock";
    ledger_.emplace(Ledger::open(dir_));
    ApiContext context{*ledger_, service_, std::nullopt, SiteAccess{}};
    EXPECT_EQ(answer(ApiRequest{"POST", "/decide", {}, body_for(kKnown)}, context).status, 200);
  }
  ~Scratch() {
    ledger_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::filesystem::path log() const { return dir_ / "ledger.log"; }

  // The requests answered one by one, without a batch.
  std::vector<HandedOut> one_by_one(const std::vector<Request>& requests) {
    ApiContext context{*ledger_, service_, std::nullopt, SiteAccess{}};
    std::vector<HandedOut> replies;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const ApiReply reply = answer(ApiRequest{requests[i].method, requests[i].target, {}, requests[i].body}, context);
      replies.push_back({i, reply.status, reply.body});
    }
    return replies;
  }

  // The requests answered as one batch, in hand-out order. Each reply notes
  // whether it tells of a hit, and each hit reply checks that the log holds
  // at least as many hit lines as hit replies have been handed out.
  std::vector<HandedOut> as_one_batch(const std::vector<Request>& requests) {
    const std::size_t hits_before = hit_lines(log());
    std::vector<HandedOut> replies;
    std::size_t hits_handed_out = 0;
    HitBatch batch(*ledger_, [&](RequestQueue::Job& job, ApiReply reply) {
      const std::size_t index = std::stoul(job.request.headers.at(0).second);
      const auto parsed = parse_json(reply.body);
      const bool hit = parsed && parsed->is_object() && (parsed->value("hit", false) || parsed->value("cached", false));
      if (hit) {
        ++hits_handed_out;
        EXPECT_GE(hit_lines(log()) - hits_before, hits_handed_out) << "reply to request " << index << " before its line";
      }
      replies.push_back({index, reply.status, reply.body, hit});
    });
    ApiContext context{*ledger_, service_, std::nullopt, SiteAccess{}};
    context.batch = &batch;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      // The request's place rides in a header of its own, which no route reads.
      RequestQueue::Job job{ApiRequest{requests[i].method, requests[i].target,
                                       HeaderList{{"X-Place", std::to_string(i)}}, requests[i].body}};
      ApiReply reply = answer(job.request, context);
      batch.hand_out_or_hold(std::move(job), std::move(reply));
    }
    batch.flush();
    return replies;
  }

 private:
  std::filesystem::path dir_;
  DecisionService service_;
  std::optional<Ledger> ledger_;
};

TEST(HitBatch, a_batch_answers_and_writes_exactly_as_one_request_at_a_time) {
  const struct {
    const char* name;
    std::vector<Request> requests;
    // Requests in the order their replies are handed out.
    std::vector<std::size_t> hand_out_order;
  } cases[] = {
      {"hits alone wait for the end of the batch", {kHit, kHit, kHit}, {0, 1, 2}},
      {"stats sees every hit before it", {kHit, kHit, kStats, kHit}, {0, 1, 2, 3}},
      {"a miss line comes after the hits before it", {kHit, kMiss, kHit}, {0, 1, 2}},
      {"a decision's put line, then the hit on it", {kHit, kDecideFresh, kHitFresh, kHit}, {0, 1, 2, 3}},
      {"a decide hit after recall hits", {kHit, kDecideKnown, kHit}, {0, 1, 2}},
      {"a refused recall is answered at once", {kHit, kBadRecall, kHit}, {1, 0, 2}},
      {"health flushes too", {kHit, kHealth}, {0, 1}},
      {"nothing to append", {kMiss, kStats}, {0, 1}},
  };
  for (const auto& c : cases) {
    Scratch alone;
    Scratch batched;
    const std::vector<HandedOut> expected = alone.one_by_one(c.requests);
    const std::vector<HandedOut> got = batched.as_one_batch(c.requests);
    ASSERT_EQ(got.size(), c.requests.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].request, c.hand_out_order[i]) << c.name << ": reply " << i;
      const HandedOut& same = expected[got[i].request];
      EXPECT_EQ(got[i].status, same.status) << c.name << ": request " << same.request;
      EXPECT_EQ(got[i].body, same.body) << c.name << ": request " << same.request;
    }
    EXPECT_EQ(line_kinds(batched.log()), line_kinds(alone.log())) << c.name;
  }
}

}  // namespace
}  // namespace orvex
