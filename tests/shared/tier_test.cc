// The shared tier against a real redis-server: misses and hits, the race of
// two writers, and every fault taken as a miss (server down, slow, killed
// between two commands, restarted, refusing the password, out of memory, a
// value that is not a record).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shared/tier.h"
#include "store/record.h"
#include "support/redis_server.h"

namespace orvex {
namespace {

using testkit::RedisServer;

// Writes n in hex, padded with zeros to 64 digits, so 26 gives 62 zeros and then "1a". The same n
// always names the same decision, which lets tests build a key without holding the record.
std::string fingerprint_of(int n) {
  // Room for 64 digits and the closing NUL. One byte less and snprintf would drop the last digit,
  // giving 1 and 2 the same fingerprint.
  char text[65];
  std::snprintf(text, sizeof text, "%064x", n);
  return text;
}

// Two calls with the same n and source give equal records, since even created_at is fixed. That is
// why tests can compare a stored line with a freshly built one, and why source can mark which
// writer's record came back.
DecisionRecord record_of(int n, std::string source = "mock") {
  DecisionRecord record;
  record.fingerprint = fingerprint_of(n);
  record.model = "default";
  record.schema_id = "support.route";
  record.schema_version = 1;
  record.answers = Json{{"queue", Json{{"choice", "billing"}, {"confidence", 0.9}}}, {"n", n}};
  record.confidence = 0.9;
  record.source = std::move(source);
  record.created_at = "2026-12-16T06:00:00.000Z";
  record.state_preview = "{\"n\":" + std::to_string(n) + "}";
  return record;
}

// The id and version must match schema_id and schema_version in record_of: together they form the
// "support.route@1" that the schema key and the fault reports carry.
const Json kSchema = {{"id", "support.route"}, {"version", 1}, {"questions", Json::object()}};

// The time-out goes in as text because the parser takes text. Settings that do not parse throw, so
// a mistyped address fails the test at once instead of passing for a miss.
SharedSettings settings_for(const std::string& address, int timeout_ms = 300, std::string prefix = "orvex:") {
  auto settings = parse_shared_settings(address, std::to_string(timeout_ms), prefix);
  if (!settings) throw std::runtime_error(settings.error());
  return *settings;
}

// A tier whose fault reports are kept for the test to read.
struct Watched {
  // Declared before the tier, so it is constructed first and destroyed last: the tier's callback
  // has a vector to write to for as long as the tier exists.
  std::vector<std::string> reports;
  SharedTier tier;
  // The callback holds this, so a Watched has to stay where it was constructed; a copy would go on
  // reporting into the first one's vector. By default a tier that loses its server does not try it
  // again.
  Watched(const SharedSettings& settings, SharedReconnect reconnect = SharedReconnect::never)
      : tier(settings, reconnect, [this](const std::string& message) { reports.push_back(message); }) {}
};

TEST(SharedTier, a_decision_offered_by_one_machine_is_fetched_by_another) {
  RedisServer redis;
  Watched writer(settings_for(redis.address()));
  Watched reader(settings_for(redis.address()));

  EXPECT_FALSE(reader.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_FALSE(writer.tier.offer(kSchema, record_of(1)));  // ours was stored: nothing to follow
  const auto fetched = reader.tier.fetch(kSchema, fingerprint_of(1));
  ASSERT_TRUE(fetched);
  // Comparing the written lines checks every field the line carries in one step.
  EXPECT_EQ(put_line(*fetched), put_line(record_of(1)));
  EXPECT_TRUE(writer.reports.empty());
  EXPECT_TRUE(reader.reports.empty());
}

// The answering machine writes its decision and drops its claim in one round
// trip; a waiting machine that finds the claim gone between two looks still
// takes that decision rather than asking the model too. Many rounds, so the
// answer lands in every gap of the waiter's polling.
TEST(SharedTier, a_waiter_takes_the_decision_that_came_with_the_end_of_the_claim) {
  RedisServer redis;
  Watched answering(settings_for(redis.address(), 2000));
  Watched waiting(settings_for(redis.address(), 2000));
  for (int n = 1; n <= 150; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(answering.tier.claim(kSchema, fingerprint_of(n), std::chrono::seconds(30)).claim,
              SharedTier::Claim::claimed);
    std::thread answer([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (n % 20)));
      EXPECT_FALSE(answering.tier.offer(kSchema, record_of(n)));
    });
    const auto found = waiting.tier.wait_for_decision(kSchema, fingerprint_of(n),
                                                      SharedClock::now() + std::chrono::seconds(20),
                                                      std::chrono::milliseconds(1));
    answer.join();
    ASSERT_TRUE(found);
    EXPECT_EQ(put_line(*found), put_line(record_of(n)));
  }
  // A claim given up with no decision still ends the wait at once, empty.
  ASSERT_EQ(answering.tier.claim(kSchema, fingerprint_of(999), std::chrono::seconds(30)).claim,
            SharedTier::Claim::claimed);
  answering.tier.release_claim(fingerprint_of(999));
  EXPECT_FALSE(waiting.tier.wait_for_decision(kSchema, fingerprint_of(999),
                                              SharedClock::now() + std::chrono::seconds(20)));
  EXPECT_TRUE(waiting.reports.empty());
}

TEST(SharedTier, values_are_the_ledger_lines_under_one_key_per_decision_and_schema) {
  RedisServer redis;
  Watched tier(settings_for(redis.address()));
  tier.tier.offer(kSchema, record_of(7));
  // Asks the server directly, so the stored bytes are checked and not merely what the tier reads
  // back from them.
  EXPECT_EQ(redis.command({"GET", "orvex:decision:" + fingerprint_of(7)}), put_line(record_of(7)));
  EXPECT_EQ(redis.command({"GET", "orvex:schema:support.route@1"}), to_line(SchemaOp{kSchema}));
  // One decision and one schema document: the count shows that the offer left no helper key
  // behind.
  EXPECT_EQ(redis.command({"DBSIZE"}), "(integer) 2");
}

TEST(SharedTier, the_first_answer_written_wins_and_the_later_writer_is_told_it) {
  RedisServer redis;
  Watched first(settings_for(redis.address()));
  Watched second(settings_for(redis.address()));

  // An empty result means there is no other answer to follow. A fault gives the same result, so
  // the GET below is what shows that this record was stored.
  EXPECT_FALSE(first.tier.offer(kSchema, record_of(3, "first")));
  const auto winner = second.tier.offer(kSchema, record_of(3, "second"));
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->source, "first");
  EXPECT_EQ(redis.command({"GET", "orvex:decision:" + fingerprint_of(3)}), put_line(record_of(3, "first")));
}

TEST(SharedTier, prefixes_and_databases_keep_teams_apart) {
  RedisServer redis;
  Watched team_a(settings_for(redis.address(), 300, "a:"));
  Watched team_b(settings_for(redis.address(), 300, "b:"));
  // Shares the prefix "a:" with team_a, so only the database number separates the two; team_b
  // shares the database and differs only in prefix.
  Watched other_db(settings_for(redis.address() + "?db=2", 300, "a:"));
  team_a.tier.offer(kSchema, record_of(1));
  EXPECT_TRUE(team_a.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_FALSE(team_b.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_FALSE(other_db.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_TRUE(team_a.reports.empty() && team_b.reports.empty() && other_db.reports.empty());
}

// The fingerprint covers a schema's id and version, not its questions: a
// machine whose document differs takes nothing from the tier and gives it
// nothing, and says so.
TEST(SharedTier, machines_with_another_document_of_a_schema_never_trade_answers) {
  RedisServer redis;
  const Json other = {{"id", "support.route"}, {"version", 1}, {"questions", Json{{"priority", Json::object()}}}};
  Watched a(settings_for(redis.address()));
  Watched b(settings_for(redis.address()));
  // Has to come first: it puts kSchema's document into the tier, which makes b the machine that
  // differs.
  ASSERT_FALSE(a.tier.offer(kSchema, record_of(1)));

  EXPECT_FALSE(b.tier.fetch(other, fingerprint_of(1)));
  EXPECT_FALSE(b.tier.offer(other, record_of(1, "b"))) << "the tier's answer was decided under another document";
  EXPECT_FALSE(b.tier.offer(other, record_of(2, "b")));
  EXPECT_EQ(redis.command({"EXISTS", "orvex:decision:" + fingerprint_of(2)}), "(integer) 0");
  // One report for each of b's three calls. A differing document is reported every time, unlike a
  // lost server, which is reported once.
  ASSERT_EQ(b.reports.size(), 3u);
  for (const std::string& report : b.reports) {
    EXPECT_NE(report.find("another schema document for support.route@1"), std::string::npos) << report;
  }

  EXPECT_TRUE(a.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_TRUE(a.reports.empty());

  // A decision whose document is missing from the tier cannot be checked.
  redis.command({"DEL", "orvex:schema:support.route@1"});
  // The decision itself is still stored and was a hit a moment ago; only the document's key is
  // gone.
  EXPECT_FALSE(a.tier.fetch(kSchema, fingerprint_of(1)));
  ASSERT_EQ(a.reports.size(), 1u);
  EXPECT_NE(a.reports[0].find("no schema document for support.route@1"), std::string::npos) << a.reports[0];
}

TEST(SharedTier, values_that_are_not_records_are_misses_and_reported) {
  RedisServer redis;
  const std::string key = "orvex:decision:" + fingerprint_of(5);
  const struct {
    const char* name;
    // The whole command, because the cases differ in more than the value. Record 6 under the key
    // of 5 is a well-formed line that only its fingerprint gives away, and the hash makes a plain
    // GET fail with a type error.
    std::vector<std::string> write;
  } cases[] = {
      {"text", {"SET", key, "hello"}},
      {"another line kind", {"SET", key, R"({"t":"miss"})"}},
      {"another fingerprint", {"SET", key, put_line(record_of(6))}},
      {"a torn line", {"SET", key, put_line(record_of(5)).substr(0, 40)}},
      {"a hash", {"HSET", key, "a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left: HSET on a key that holds a string would be refused, and
    // the hash case would test the old string.
    redis.command({"DEL", key});
    redis.command(c.write);
    Watched tier(settings_for(redis.address()));
    EXPECT_FALSE(tier.tier.fetch(kSchema, fingerprint_of(5)));
    // Counted before the offer below, so the one report belongs to the fetch.
    ASSERT_EQ(tier.reports.size(), 1u);
    EXPECT_TRUE(tier.reports[0].starts_with("shared tier unix://")) << tier.reports[0];
    // The garbage is left alone, and a later offer keeps the local answer.
    EXPECT_FALSE(tier.tier.offer(kSchema, record_of(5)));
  }
}

TEST(SharedTier, a_server_that_is_not_there_is_a_miss_reported_once_per_fault) {
  RedisServer redis;
  redis.kill();
  Watched tier(settings_for(redis.address()));
  EXPECT_FALSE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_FALSE(tier.tier.offer(kSchema, record_of(1)));  // stays away for the rest of the run
  EXPECT_FALSE(tier.tier.ping().has_value());
  // Three calls but one report: after the failed connect, the offer and the ping give up without
  // trying again.
  ASSERT_EQ(tier.reports.size(), 1u);
  EXPECT_TRUE(tier.reports[0].find("unavailable (connect: ") != std::string::npos) << tier.reports[0];
}

TEST(SharedTier, a_server_that_does_not_answer_costs_one_time_out) {
  RedisServer redis;
  Watched tier(settings_for(redis.address(), 200));
  // Opens the connection while the server still answers, so the time-out below is spent waiting
  // for a reply and not on connecting.
  ASSERT_TRUE(tier.tier.ping().has_value());
  redis.pause();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_FALSE(tier.tier.offer(kSchema, record_of(1)));
  const auto spent = std::chrono::steady_clock::now() - start;
  // Resumed before the checks, because a failed ASSERT returns at once and would leave the server
  // paused.
  redis.resume();
  EXPECT_LT(spent, std::chrono::milliseconds(1500));  // a generous bound: one time-out, not a hang
  ASSERT_EQ(tier.reports.size(), 1u);
  EXPECT_TRUE(tier.reports[0].find("no answer within the time-out") != std::string::npos) << tier.reports[0];
}

TEST(SharedTier, a_server_killed_between_two_commands_leaves_a_miss) {
  RedisServer redis;
  Watched tier(settings_for(redis.address()));
  // A plain miss that adds no report. It opens the connection, so the kill falls between two
  // commands and the single report comes from the offer.
  EXPECT_FALSE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  redis.kill();
  EXPECT_FALSE(tier.tier.offer(kSchema, record_of(1)));
  EXPECT_EQ(tier.reports.size(), 1u);
}

TEST(SharedTier, the_server_connection_comes_back_after_a_restart) {
  RedisServer redis;
  Watched tier(settings_for(redis.address()), SharedReconnect::with_backoff);
  tier.tier.offer(kSchema, record_of(1));
  ASSERT_TRUE(tier.tier.fetch(kSchema, fingerprint_of(1)));

  redis.kill();
  redis.start();  // empty again: nothing was persisted
  // A second tier refills the empty server. Offering through the first would use up its broken
  // connection there, and the fetch below would no longer show the miss.
  Watched seeder(settings_for(redis.address()));
  seeder.tier.offer(kSchema, record_of(1));
  // The kept connection broke with the restart: that call misses, the next connects again.
  EXPECT_FALSE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  // Hits with no sleep in between: a connection that broke is replaced on the next call, without
  // the pause that follows a failed connect.
  EXPECT_TRUE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_EQ(tier.reports.size(), 1u);
}

TEST(SharedTier, the_server_connection_backs_off_while_the_server_stays_down) {
  RedisServer redis;
  Watched tier(settings_for(redis.address()), SharedReconnect::with_backoff);
  redis.kill();
  EXPECT_FALSE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  // Kept as a count to compare with, since what matters is that the calls within the pause add
  // nothing to it.
  const std::size_t after_first = tier.reports.size();
  // Within the pause nothing is tried, so nothing new fails.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_EQ(tier.reports.size(), after_first);

  redis.start();
  Watched seeder(settings_for(redis.address()));
  seeder.tier.offer(kSchema, record_of(1));
  // The test does not know how long the pause lasts, so it polls every 20 ms; the deadline turns a
  // tier that never comes back into a failed check instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool hit = false;
  while (!hit && std::chrono::steady_clock::now() < deadline) {
    hit = tier.tier.fetch(kSchema, fingerprint_of(1)).has_value();
    if (!hit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(hit);
}

TEST(SharedTier, a_wrong_password_is_a_miss_and_never_shown) {
  RedisServer redis(RedisServer::Options{.tcp = true, .password = "right-horse"});
  Watched wrong(settings_for(redis.address("wrong-battery")));
  EXPECT_FALSE(wrong.tier.fetch(kSchema, fingerprint_of(1)));
  ASSERT_EQ(wrong.reports.size(), 1u);
  EXPECT_EQ(wrong.reports[0].find("wrong-battery"), std::string::npos) << wrong.reports[0];
  EXPECT_EQ(wrong.reports[0].find("right-horse"), std::string::npos) << wrong.reports[0];
  EXPECT_TRUE(wrong.reports[0].find("authentication refused") != std::string::npos) << wrong.reports[0];

  // Only the address's password field is hidden: a password that is also a
  // word of the server's reply leaves the reply as it is.
  Watched common(settings_for(redis.address("refused")));
  // The password here is "refused". Masking that word throughout the message would also break up
  // "authentication refused: ", which the check below looks for whole.
  EXPECT_FALSE(common.tier.fetch(kSchema, fingerprint_of(1)));
  ASSERT_EQ(common.reports.size(), 1u);
  EXPECT_NE(common.reports[0].find("authentication refused: "), std::string::npos) << common.reports[0];

  Watched missing(settings_for(redis.address()));
  EXPECT_FALSE(missing.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_EQ(missing.reports.size(), 1u);  // NOAUTH

  // The same server with the right password works, so the misses above come from the passwords
  // alone.
  Watched right(settings_for(redis.address("right-horse")));
  EXPECT_FALSE(right.tier.offer(kSchema, record_of(1)));
  EXPECT_TRUE(right.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_TRUE(right.reports.empty());
}

TEST(SharedTier, a_user_and_password_authenticate_as_that_user) {
  RedisServer redis(RedisServer::Options{.tcp = true});
  // Switches the user on, gives it the password pw, and allows every command but only on keys that
  // start with "orvex:". That has to match the default prefix in settings_for, or the server would
  // refuse the tier's keys.
  ASSERT_EQ(redis.command({"ACL", "SETUSER", "team", "on", ">pw", "~orvex:*", "+@all"}), "OK");
  Watched tier(settings_for("redis://team:pw@127.0.0.1:" + std::to_string(redis.port())));
  EXPECT_FALSE(tier.tier.offer(kSchema, record_of(1)));
  EXPECT_TRUE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_TRUE(tier.reports.empty()) << tier.reports[0];
}

TEST(SharedTier, a_server_out_of_memory_refuses_writes_and_still_serves_reads) {
  RedisServer redis;
  Watched tier(settings_for(redis.address()));
  tier.tier.offer(kSchema, record_of(1));
  // One byte is less than the server already uses. Under Redis's default policy nothing is
  // evicted, so record 1 stays and new writes are refused.
  ASSERT_EQ(redis.command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  EXPECT_FALSE(tier.tier.offer(kSchema, record_of(2)));
  ASSERT_EQ(tier.reports.size(), 1u);
  EXPECT_TRUE(tier.reports[0].find("OOM") != std::string::npos) << tier.reports[0];
  // A refused write is an error reply on a working connection. The tier keeps that connection, so
  // this read hits although the tier never reconnects.
  EXPECT_TRUE(tier.tier.fetch(kSchema, fingerprint_of(1)));
  EXPECT_EQ(redis.command({"EXISTS", "orvex:decision:" + fingerprint_of(2)}), "(integer) 0");
}

}  // namespace
}  // namespace orvex
