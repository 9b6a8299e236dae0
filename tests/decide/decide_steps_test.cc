// The steps of a decision as the server runs them (look up, start, ask,
// finish) write what the whole operation writes, and the model step in a
// fleet: another machine's claim is waited for, a claim given up is not.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "decide/decide.h"
#include "support/redis_server.h"
#include "support/run.h"

namespace orvex {
namespace {

// Takes a decision apart into look_up_locally, start_decision, ask_model_once and finish_decision,
// and checks that the parts leave the same kinds of ledger lines as decide_cached. start_decision
// returns either a finished outcome or a pending decision, and a pending one must be asked and
// then finished. The later tests put two shared tiers on one Redis server to act as two machines,
// where a claim by one decides whether the other waits for its answer or asks the model itself.
Json parse(const std::string& text) { return *parse_json(text); }

const Schema kSchema{.id = "support.route",
                     .version = 1,
                     .document = parse(R"({"id":"support.route","version":1,
                         "questions":{"queue":{"type":"choice","options":["billing","sales"]}}})")};
const Json kState = parse(R"({"body":"Refund please"})");

// The "t" of every line of the data directory's ledger.log.
std::vector<std::string> line_kinds(const testkit::Sandbox& box) {
  // Reads the file and not the ledger object, so a kind is listed only once its line has been
  // written, and in the order of writing.
  std::istringstream lines(box.read(box.data / "ledger.log"));
  std::vector<std::string> kinds;
  for (std::string line; std::getline(lines, line);) kinds.push_back(parse(line)["t"]);
  return kinds;
}

// Answers without a server, so these tests need no HTTP fixture.
BackendSettings mock() {
  BackendSettings backend;
  backend.name = "mock";
  return backend;
}

TEST(DecideSteps, the_steps_write_what_the_whole_operation_writes_and_the_miss_comes_first) {
  // One directory gets two decide_cached calls, a miss and then a hit, and the other gets the same
  // pair step by step. Only the kinds of line are compared, so differing timestamps do not matter.
  testkit::Sandbox whole, steps;
  {
    Ledger ledger = Ledger::open(whole.data);
    ASSERT_TRUE(decide_cached(ledger, kSchema, kState, "default", mock()));
    ASSERT_TRUE(decide_cached(ledger, kSchema, kState, "default", mock()));
  }
  Ledger ledger = Ledger::open(steps.data);
  auto step = start_decision(ledger, kSchema, kState, "default", look_up_locally(ledger, kSchema, kState, "default"));
  ASSERT_TRUE(std::holds_alternative<PendingDecision>(step));
  // Counted and registered before the model is asked.
  EXPECT_EQ(line_kinds(steps), (std::vector<std::string>{"miss", "schema"}));
  // Moved out of the variant, so step must not be read after this. The pending decision is lent to
  // ask_model_once and then given up to finish_decision.
  PendingDecision pending = std::get<PendingDecision>(std::move(step));
  auto answer = ask_model_once(pending, mock(), nullptr);
  ASSERT_TRUE(answer && answer->reply);
  const auto stored = finish_decision(ledger, std::move(pending), std::move(*answer->reply));
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->cached);
  EXPECT_TRUE(stored->kept.written);
  // The same key is now in the ledger, so start_decision returns an outcome at once and there is
  // nothing left to ask.
  auto again = start_decision(ledger, kSchema, kState, "default", look_up_locally(ledger, kSchema, kState, "default"));
  ASSERT_TRUE(std::holds_alternative<DecideOutcome>(again));
  EXPECT_TRUE(std::get<DecideOutcome>(again).cached);
  EXPECT_EQ(line_kinds(steps), line_kinds(whole));
  EXPECT_EQ(std::get<DecideOutcome>(again).answers, stored->answers);
}

// The order of the members matters: settings needs the address of the running server, and both
// tiers need the settings. Destruction runs the other way, so the tiers go before the server.
struct Fleet {
  testkit::RedisServer redis;
  SharedSettings settings = *parse_shared_settings(redis.address(), std::nullopt, std::nullopt);
  SharedTier here{settings, SharedReconnect::never, nullptr};
  SharedTier there{settings, SharedReconnect::never, nullptr};
  testkit::Sandbox box;
};

// For keys that neither the ledger nor the tier can answer: if start_decision already has an
// outcome, std::get throws.
PendingDecision pending_for(Ledger& ledger, SharedTier& tier) {
  auto step = start_decision(ledger, kSchema, kState, "default", look_up_locally(ledger, kSchema, kState, "default"),
                             &tier, mock());
  return std::get<PendingDecision>(std::move(step));
}

TEST(DecideSteps, a_machine_that_finds_another_claim_waits_for_its_answer) {
  Fleet f;
  Ledger ledger = Ledger::open(f.box.data);
  const std::string fingerprint = look_up_locally(ledger, kSchema, kState, "default").fingerprint;
  // The other machine takes the claim first. Its 30 seconds far exceed the 50 ms delay below, so
  // the wait should end because an answer arrives and not because the claim expires.
  ASSERT_EQ(f.there.claim(kSchema.document, fingerprint, std::chrono::seconds(30)).claim, SharedTier::Claim::claimed);
  PendingDecision pending = pending_for(ledger, f.here);
  ASSERT_TRUE(pending.claimed_elsewhere);

  DecisionRecord theirs = fresh_record("default", kSchema, kState, parse(R"({"queue":{"choice":"sales"}})"), "zarn-7");
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(f.there.offer(kSchema.document, theirs));
  });
  auto answer = ask_model_once(pending, mock(), &f.here);
  // Joined before the next ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the program, and the thread uses f and theirs by reference.
  other.join();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->peer);  // the model was not asked here
  EXPECT_EQ(answer->peer->source, "zarn-7");
  // Stores the other machine's answer in the local ledger and reports it as cached, since no model
  // was asked here.
  const DecideOutcome kept = finish_from_peer(ledger, std::move(pending), *answer->peer);
  EXPECT_TRUE(kept.cached);
  EXPECT_EQ(ledger.lookup(fingerprint)->answers, theirs.answers);
  // The claim went with the answer.
  EXPECT_EQ(f.redis.command({"EXISTS", shared_claim_key("orvex:", fingerprint)}), "(integer) 0");
}

TEST(DecideSteps, a_claim_given_up_lets_the_waiting_machine_ask_at_once) {
  Fleet f;
  Ledger ledger = Ledger::open(f.box.data);
  const std::string fingerprint = look_up_locally(ledger, kSchema, kState, "default").fingerprint;
  ASSERT_EQ(f.there.claim(kSchema.document, fingerprint, std::chrono::seconds(30)).claim, SharedTier::Claim::claimed);
  PendingDecision pending = pending_for(ledger, f.here);
  ASSERT_TRUE(pending.claimed_elsewhere);
  // Released before the wait begins, so the pending decision still says claimed_elsewhere although
  // the claim is gone. ask_model_once has to go by the present state, or it would wait for an
  // answer nobody is preparing.
  f.there.release_claim(fingerprint);
  auto answer = ask_model_once(pending, mock(), &f.here);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->reply);  // asked here, without waiting the claim out
  EXPECT_FALSE(answer->peer);
}

TEST(DecideSteps, the_claim_and_the_look_are_one_round_trip_and_a_decision_there_is_found) {
  Fleet f;
  Ledger ledger = Ledger::open(f.box.data);
  const std::string fingerprint = look_up_locally(ledger, kSchema, kState, "default").fingerprint;
  DecisionRecord theirs = fresh_record("default", kSchema, kState, parse(R"({"queue":{"choice":"sales"}})"), "zarn-7");
  EXPECT_FALSE(f.there.offer(kSchema.document, theirs));
  auto step = start_decision(ledger, kSchema, kState, "default", look_up_locally(ledger, kSchema, kState, "default"),
                             &f.here, mock());
  ASSERT_TRUE(std::holds_alternative<DecideOutcome>(step));
  EXPECT_EQ(std::get<DecideOutcome>(step).shared, SharedLookup::hit);
  // A decision found in the shared tier counts as a local hit; a miss is counted only when neither
  // place has the answer.
  EXPECT_EQ(ledger.misses(), 0u);
  EXPECT_EQ(ledger.hits(), 1u);
}

}  // namespace
}  // namespace orvex
