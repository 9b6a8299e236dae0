// The shared tier as users of several machines meet it: each machine a
// sandbox with its own data directory, all pointed at one real redis-server.
// decide and recall look in the local ledger, then the shared tier, then (for
// decide) ask the backend; every fault of the tier is taken as a miss with at
// most one warning line, and nothing local is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_http.h"
#include "route_fixture.h"
#include "store/record.h"
#include "support/redis_server.h"
#include "support/run.h"

namespace orvex {
namespace {

using namespace route_fixture;
using testkit::FakeHttpServer;
using testkit::RedisServer;
using testkit::RunResult;
using testkit::Sandbox;
using testkit::ScriptedReply;

// Drives the command-line tool through sandboxes standing for machines and compares exit codes,
// standard output and standard error with exact text. A test starts a Redis server, builds one or
// more machines on its address, runs commands, and then inspects the printed result, the server's
// keys through raw Redis commands, or the text of the local ledger. The order inside a test
// matters: a fault is set up before the command that must meet it, and environment changes on a
// machine affect only its later runs. The helpers build argument lists and cut single lines or
// fields out of output.
std::vector<std::string> args_for(const std::string& command, const std::string& state_file = "ticket.json") {
  return {command, "--schema", "support.route", "--state", state_file};
}

// A machine of the fleet: its own data directory, the route schema, a ticket,
// and the shared tier at `address`.
struct Machine : Sandbox {
  // The address goes into the environment unchecked, so a test can pass an empty or malformed one
  // and see how the commands themselves react. The variable can be replaced or erased between
  // runs.
  explicit Machine(const std::string& address) {
    write_schema(*this);
    write("ticket.json", kTicket);
    write("other.json", kOtherTicket);
    env["ORVEX_SHARED"] = address;
    // Every call to the tier is bounded by its time-out: a command that waits
    // longer is a fault, and fails here rather than after CTest's minutes.
    deadline = std::chrono::seconds(60);
  }
  // A backend that cannot be reached, so a test sees any attempt to ask it.
  void without_backend() {
    // Without this, a machine would answer from the mock backend, whose answers equal the ones
    // expected from the tier. Pointing the backend at a port nobody listens on lets only the
    // ledger or the tier supply them.
    env["ORVEX_BACKEND"] = "local";
    env["ORVEX_LOCAL_URL"] = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/v1/decide";
  }
  // Returns the raw text, so tests can compare it byte for byte or search for a whole line.
  std::string ledger() const { return read(data / "ledger.log"); }
};

// Runs stats afresh and cuts out the first line holding two spaces followed by the label, keeping
// those spaces and dropping the newline. Returns an empty string if the label is absent. On a last
// line without a newline the length is huge, and substr clamps it to the end.
std::string stats_line(const Sandbox& box, const std::string& label) {
  const std::string out = box.run({"stats"}).out;
  const auto at = out.find("  " + label);
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// Gives an empty string when the text does not parse or has no fingerprint. A caller that pastes
// the result into an expected line then gets a mismatch instead of a crash.
std::string fingerprint_in(const std::string& json_line) {
  const auto parsed = parse_json(json_line);
  return parsed && parsed->contains("fingerprint") ? (*parsed)["fingerprint"].get<std::string>() : "";
}

TEST(SharedTierCommands, a_decision_bought_on_one_machine_is_a_hit_on_another) {
  RedisServer redis;
  Machine first(redis.address());
  Machine second(redis.address());
  second.without_backend();

  // The first machine keeps the default mock backend, so this run pays for the decision and leaves
  // it in the tier for the second.
  const RunResult bought = first.run(args_for("decide"));
  EXPECT_EQ(bought.out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
  EXPECT_EQ(bought.err, "");

  const RunResult taken = second.run(args_for("decide"));
  EXPECT_EQ(taken.exit_code, 0) << taken.err;
  EXPECT_EQ(taken.out, "HIT  mock  conf=0.9\n" + kMockAnswers + "\n");
  EXPECT_EQ(taken.err, "");
  // Stored locally as a received record and counted as a hit.
  EXPECT_EQ(stats_figure(second, "decisions"), "1");
  // The second ledger was empty, yet the run counts as a hit and not a miss: what matters is that
  // no backend had to be asked.
  EXPECT_EQ(stats_figure(second, "hits"), "1");
  EXPECT_EQ(stats_figure(second, "misses"), "0");
  EXPECT_NE(second.ledger().find(R"("state_preview":null)"), std::string::npos);

  // From now on the second machine answers from its own ledger, even without the tier.
  redis.kill();
  // The backend is still unreachable as well, so the next HIT can come only from the record stored
  // by the previous run.
  second.env.erase("ORVEX_SHARED");
  EXPECT_EQ(second.run(args_for("decide")).out, "HIT  mock  conf=0.9\n" + kMockAnswers + "\n");
}

TEST(SharedTierCommands, decide_json_form_reports_a_shared_hit_as_cached) {
  RedisServer redis;
  Machine first(redis.address());
  Machine second(redis.address());
  auto args = args_for("decide");
  args.push_back("--json");
  // Both machines hold the same schema and ticket and so must derive the same fingerprint. The
  // value printed by the first is therefore what the second has to report.
  const std::string fpr = fingerprint_in(first.run(args).out);
  EXPECT_EQ(second.run(args).out, R"({"answers":)" + kMockAnswers + R"(,"cached":true,"confidence":0.9,"fingerprint":")" +
                                      fpr + R"(","hit":true,"source":"mock"})" + "\n");
}

TEST(SharedTierCommands, recall_takes_from_the_shared_tier_and_misses_only_when_both_miss) {
  RedisServer redis;
  Machine first(redis.address());
  Machine second(redis.address());
  first.run(args_for("decide"));

  // recall has no backend to fall back on, so this answer proves that it consulted the tier after
  // finding nothing in its own ledger.
  const RunResult hit = second.run(args_for("recall"));
  EXPECT_EQ(hit.exit_code, 0);
  EXPECT_EQ(hit.out, "HIT mock\n" + kMockAnswers + "\n");
  EXPECT_EQ(hit.err, "");

  auto json = args_for("recall", "other.json");
  json.push_back("--json");
  const RunResult miss = second.run(json);
  EXPECT_EQ(miss.exit_code, 3);
  // The fingerprint is copied from the output under test, so this line checks the shape of the
  // miss report and not the fingerprint's value.
  EXPECT_EQ(miss.out, R"({"fingerprint":")" + fingerprint_in(miss.out) + R"(","hit":false})" + "\n");
  EXPECT_EQ(miss.err, "");
  // recall never writes to the shared tier.
  EXPECT_EQ(redis.command({"DBSIZE"}), "(integer) 2");

  EXPECT_EQ(stats_figure(second, "hits"), "1");
  EXPECT_EQ(stats_figure(second, "misses"), "1");
  // The single decision is the record received through the hit; the missed recall stored nothing.
  EXPECT_EQ(stats_figure(second, "decisions"), "1");
}

TEST(SharedTierCommands, a_new_decision_is_stored_under_its_fingerprint_with_its_schema) {
  RedisServer redis;
  Machine machine(redis.address());
  auto args = args_for("decide");
  args.push_back("--json");
  const std::string fpr = fingerprint_in(machine.run(args).out);
  // A decision's key is a fixed prefix plus its fingerprint, while the schema below is keyed by id
  // and version. Reading with a plain GET checks the stored bytes without going through the tool's
  // own reader.
  const std::string value = redis.command({"GET", "orvex:decision:" + fpr});
  // The very put line the local ledger holds.
  EXPECT_NE(machine.ledger().find(value + "\n"), std::string::npos) << value;
  EXPECT_TRUE(redis.command({"GET", "orvex:schema:support.route@1"}).starts_with(R"({"t":"schema","s":{)"));
}

// Two machines ask for one state at once; a slow model answers each
// differently. Both may pay the model, but both end with the first answer
// written to the shared tier.
TEST(SharedTierCommands, two_machines_racing_on_one_state_end_with_the_same_answer) {
  RedisServer redis;
  FakeHttpServer model;
  std::mutex mutex;
  std::condition_variable both_asked;
  int asked = 0;
  model.reply_with("POST", "/v1/decide", [&](const testkit::RecordedRequest&) {
    // The turn number is taken under the lock, so exactly one request becomes turn 1 and answers
    // billing, whichever machine sent it.
    std::unique_lock lock(mutex);
    const int turn = ++asked;
    both_asked.notify_all();
    // Holds the first request until the second has arrived. Otherwise one machine could finish and
    // store its answer before the other looks, and the other would take a hit without asking the
    // model. The five-second limit keeps a lone request from hanging; the count of 2 checked below
    // then fails.
    both_asked.wait_for(lock, std::chrono::seconds(5), [&] { return asked >= 2; });
    // Unlocked before the sleep, since the first handler needs the mutex to return from its wait.
    // Sleeping with it held would delay the answer that is meant to win.
    lock.unlock();
    // The second answer comes later, so its machine loses the race.
    if (turn == 2) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string queue = turn == 1 ? "billing" : "sales";
    return ScriptedReply{200, R"({"answers":{"queue":{"choice":")" + queue + R"(","confidence":0.8}}})"};
  });

  Machine a(redis.address());
  Machine b(redis.address());
  for (Machine* machine : {&a, &b}) {
    machine->env["ORVEX_BACKEND"] = "local";
    machine->env["ORVEX_LOCAL_URL"] = model.url("/v1/decide");
  }
  // Each thread writes only its own result, and both are joined before the results are read.
  RunResult from_a, from_b;
  std::thread run_a([&] { from_a = a.run(args_for("decide")); });
  std::thread run_b([&] { from_b = b.run(args_for("decide")); });
  run_a.join();
  run_b.join();

  EXPECT_EQ(asked, 2);
  EXPECT_EQ(from_a.exit_code, 0) << from_a.err;
  EXPECT_EQ(from_b.exit_code, 0) << from_b.err;
  // Both print miss, because both asked the model, but the machine that was told sales must print
  // billing too: it drops its own answer for the one already in the tier.
  const std::string winner = "miss local  conf=0.8\n" + std::string(R"({"queue":{"choice":"billing","confidence":0.8}})") + "\n";
  EXPECT_EQ(from_a.out, winner);
  EXPECT_EQ(from_b.out, winner);
  EXPECT_EQ(from_a.err + from_b.err, "");
  // Both ledgers now hold the winner's answer.
  for (Machine* machine : {&a, &b}) {
    // Had the loser stored its own answer before learning of the winner's, its recall would show
    // sales here.
    EXPECT_EQ(machine->run(args_for("recall")).out, "HIT local\n" + std::string(R"({"queue":{"choice":"billing","confidence":0.8}})") + "\n");
  }
}

// Every fault is a miss of the shared tier: the decision comes from the
// backend exactly as without the tier, stored locally, with one warning line.
TEST(SharedTierCommands, faults_of_the_shared_tier_never_fail_a_decision) {
  struct Case {
    std::string name;
    // Runs against a freshly started server, before the machine exists. The returned address need
    // not be the server's own, which is how the last two cases get a bad one.
    std::function<std::string(RedisServer&)> break_it;  // returns the address to use
  };
  const std::vector<Case> cases = {
      {"down", [](RedisServer& redis) { redis.kill(); return redis.address(); }},
      {"slow", [](RedisServer& redis) { redis.pause(); return redis.address(); }},
      {"out of memory",
       [](RedisServer& redis) {
         // With a limit of one byte Redis still serves reads but refuses writes. This case
         // therefore fails when the decision is offered, not at the lookup as with a dead server.
         redis.command({"CONFIG", "SET", "maxmemory", "1"});
         return redis.address();
       }},
      {"not an address", [](RedisServer&) { return std::string("redis//:hunter2@cache"); }},
      {"no such socket", [](RedisServer& redis) { return redis.address() + ".gone"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer redis;
    Machine machine(c.break_it(redis));
    // Keeps the paused server from holding the command for long; the other faults show themselves
    // without waiting.
    machine.env["ORVEX_SHARED_TIMEOUT_MS"] = "200";
    const RunResult result = machine.run(args_for("decide"));
    redis.resume();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
    EXPECT_TRUE(result.err.starts_with("orvex: ")) << result.err;
    // A decide can meet the tier twice, at the lookup and when storing the new decision. One
    // newline shows that a fault met at both points is still reported once.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // The malformed address contains this password, so a warning that quoted the address as given
    // would be caught here.
    EXPECT_EQ(result.err.find("hunter2"), std::string::npos) << result.err;
    EXPECT_EQ(machine.run(args_for("recall")).out, "HIT mock\n" + kMockAnswers + "\n");
  }
}

TEST(SharedTierCommands, a_wrong_password_is_a_miss_and_never_printed) {
  RedisServer redis(RedisServer::Options{.tcp = true, .password = "correct-horse"});
  // The server demands one password and the machine offers another, so the connection succeeds and
  // the refusal comes from authentication.
  Machine machine(redis.address("battery-staple"));
  const RunResult result = machine.run(args_for("decide"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
  // The address is shown rebuilt: the password is gone and the default database, 0, is written
  // out.
  EXPECT_EQ(result.err, "orvex: shared tier redis://127.0.0.1:" + std::to_string(redis.port()) +
                            "/0 unavailable (authentication refused: WRONGPASS invalid username-password pair or "
                            "user is disabled.) — going on without it\n");
  EXPECT_EQ(stats_line(machine, "shared").find("battery"), std::string::npos);

  // A machine with the right password can read the tier, so its miss means the first machine's
  // decision for ticket.json was not stored there.
  Machine right(redis.address("correct-horse"));
  right.without_backend();
  machine.run(args_for("decide", "other.json"));
  EXPECT_EQ(right.run(args_for("recall")).exit_code, 3);  // nothing reached the tier
}

TEST(SharedTierCommands, a_value_that_is_not_a_record_is_a_miss_and_left_alone) {
  RedisServer redis;
  Sandbox probe;
  write_schema(probe);
  probe.write("ticket.json", kTicket);
  // The fingerprint is computed in a separate sandbox, so the foreign value can be planted before
  // the machine under test has run or stored anything.
  const std::string fpr = decide_fingerprint(probe, "ticket.json");
  redis.command({"SET", "orvex:decision:" + fpr, "written by someone else"});

  Machine machine(redis.address());
  const RunResult recall = machine.run(args_for("recall"));
  EXPECT_EQ(recall.exit_code, 3);
  EXPECT_EQ(recall.err, "orvex: shared tier " + redis.address() + ": the value under orvex:decision:" + fpr +
                            " is not a ledger line — taken as a miss\n");

  const RunResult decide = machine.run(args_for("decide"));
  EXPECT_EQ(decide.out, "miss mock  conf=0.9\n" + kMockAnswers + "\n");
  // decide meets the foreign value where it would both read and write, yet warns once. The
  // decision is kept locally, and the planted value must survive unchanged, as checked next.
  EXPECT_EQ(std::count(decide.err.begin(), decide.err.end(), '\n'), 1) << decide.err;
  EXPECT_EQ(redis.command({"GET", "orvex:decision:" + fpr}), "written by someone else");
}

TEST(SharedTierCommands, a_server_killed_while_the_model_thinks_costs_nothing_local) {
  RedisServer redis;
  FakeHttpServer model;
  model.reply_with("POST", "/v1/decide", [&](const testkit::RecordedRequest&) {
    redis.kill();  // after the lookup in the shared tier, before the decision is offered to it
    return ScriptedReply{200, R"({"answers":{"queue":{"choice":"sales","confidence":0.7}}})"};
  });
  Machine machine(redis.address());
  machine.env["ORVEX_BACKEND"] = "local";
  machine.env["ORVEX_LOCAL_URL"] = model.url("/v1/decide");
  const RunResult result = machine.run(args_for("decide"));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "miss local  conf=0.7\n" + std::string(R"({"queue":{"choice":"sales","confidence":0.7}})") + "\n");
  // The server was still up at the lookup, which was an ordinary miss, so the one warning belongs
  // to the attempt to store the decision.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_EQ(machine.run(args_for("recall")).exit_code, 0);
}

TEST(SharedTierCommands, publish_shared_seeds_the_fleet_with_set_if_absent) {
  RedisServer redis;
  // Deciding already writes to the tier, so it is flushed afterwards. That leaves two decisions
  // and their schema in the seeder's ledger and an empty server to push to.
  Machine seeder(redis.address());
  seeder.run(args_for("decide"));
  seeder.run(args_for("decide", "other.json"));
  redis.command({"FLUSHALL"});
  // Someone else holds another document under the schema's id and version:
  // the decisions made under this one stay here.
  redis.command({"SET", "orvex:schema:support.route@1", "theirs"});

  const RunResult first = seeder.run({"publish", "--shared"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // The schema key counts as already there although its content differs. That difference holds
  // back both decisions, since another machine would read them against the wrong document.
  EXPECT_EQ(first.out, "shared tier " + redis.address() +
                           ": 0 pushed, 1 already there, 2 decision(s) kept here (the tier holds another document "
                           "for support.route@1)\n");
  EXPECT_EQ(first.err, "");  // no progress when standard error is not a terminal
  EXPECT_EQ(redis.command({"GET", "orvex:schema:support.route@1"}), "theirs");
  EXPECT_EQ(redis.command({"DBSIZE"}), "(integer) 1");

  redis.command({"DEL", "orvex:schema:support.route@1"});
  const RunResult pushed = seeder.run({"publish", "--shared"});
  // Three is the schema document plus two decisions. The push after it finds the same three
  // present, so repeating a publish changes nothing.
  EXPECT_EQ(pushed.out, "shared tier " + redis.address() + ": 3 pushed, 0 already there\n");
  const RunResult again = seeder.run({"publish", "--shared"});
  EXPECT_EQ(again.out, "shared tier " + redis.address() + ": 0 pushed, 3 already there\n");

  Machine other(redis.address());
  other.without_backend();
  EXPECT_EQ(other.run(args_for("recall", "other.json")).exit_code, 0);
}

// --schema limits the push to that schema's document and decisions, as it
// limits publish's bundles; a salted schema of another id never leaves.
TEST(SharedTierCommands, publish_shared_pushes_only_the_schema_asked_for) {
  RedisServer redis;
  Machine seeder(redis.address());
  // Splices the fixture's schema into a new array next to a salted one. The text between the first
  // '[' and the last ']' has length rfind - find - 1: in {"schemas":[X]} they stand at 11 and 13,
  // which gives 1, just X.
  seeder.write("orvex.schemas.json", R"({"schemas":[)" +
                                         kSchemaFile.substr(kSchemaFile.find('[') + 1,
                                                            kSchemaFile.rfind(']') - kSchemaFile.find('[') - 1) +
                                         R"(,{"id":"secret.tag","version":1,"salt":"s3cret-salt",
      "questions":{"tag":{"type":"choice","options":["a","b"],"instructions":"Which tag"}}}]})");
  seeder.env.erase("ORVEX_SHARED");  // decided alone, pushed below
  ASSERT_EQ(seeder.run(args_for("decide")).exit_code, 0);
  ASSERT_EQ(seeder.run({"decide", "--schema", "secret.tag", "--state", "ticket.json"}).exit_code, 0);
  seeder.env["ORVEX_SHARED"] = redis.address();

  const RunResult route = seeder.run({"publish", "--shared", "--schema", "support.route"});
  EXPECT_EQ(route.exit_code, 0) << route.err;
  // Two is one schema document and one decision. The ledger also holds a decision for secret.tag,
  // and the key checks below show that neither it nor its schema was sent.
  EXPECT_EQ(route.out, "shared tier " + redis.address() + ": 2 pushed, 0 already there (schema support.route only)\n");
  EXPECT_EQ(redis.command({"EXISTS", "orvex:schema:secret.tag@1"}), "(integer) 0");
  EXPECT_EQ(redis.command({"DBSIZE"}), "(integer) 2");

  // An id that matches nothing is reported as an empty push with zero counts, not as an unknown
  // schema.
  const RunResult none = seeder.run({"publish", "--shared", "--schema", "no.such"});
  EXPECT_EQ(none.out, "shared tier " + redis.address() + ": 0 pushed, 0 already there (schema no.such only)\n");
}

// Two machines whose documents of support.route@1 ask different questions:
// neither takes the other's answers, the second says so once, and its own
// ledger keeps working.
TEST(SharedTierCommands, another_document_of_the_schema_is_a_shared_miss_with_one_warning) {
  RedisServer redis;
  Machine first(redis.address());
  Machine second(redis.address());
  std::string other_document = kSchemaFile;
  // Swaps the first quoted "queue", seven characters with its quotes, for "priority". Id and
  // version stay the same, so the two documents collide on one schema key while asking different
  // questions.
  other_document.replace(other_document.find("\"queue\""), 7, "\"priority\"");
  second.write("orvex.schemas.json", other_document);
  ASSERT_EQ(first.run(args_for("decide")).exit_code, 0);

  // The JSON form shows the question names, which tell whether the answers belong to this
  // machine's document or the other's.
  const RunResult decided = second.run({"decide", "--schema", "support.route", "--state", "ticket.json", "--json"});
  EXPECT_EQ(decided.exit_code, 0) << decided.err;
  EXPECT_EQ(decided.out.find("\"queue\""), std::string::npos) << decided.out;
  EXPECT_NE(decided.out.find("\"priority\""), std::string::npos) << decided.out;
  EXPECT_EQ(decided.err, "orvex: shared tier " + redis.address() +
                             ": holds another schema document for support.route@1 than this machine — taken as a "
                             "miss\n");
  // Its own ledger answers from now on, without a word about the tier.
  const RunResult again = second.run(args_for("decide"));
  EXPECT_TRUE(again.out.starts_with("HIT")) << again.out;
  EXPECT_EQ(again.err, "");
  // The HIT above came from the local ledger, so the count of shared hits must stay at zero.
  EXPECT_TRUE(stats_line(second, "shared").ends_with("  ·  0 shared hits"));
}

TEST(SharedTierCommands, publish_shared_needs_a_reachable_shared_tier) {
  // The constructor sets the variable to an empty string and the next line removes it, so the
  // unset case comes first; the empty one is tried separately below and must give the same
  // message.
  Machine unset("");
  unset.env.erase("ORVEX_SHARED");
  const RunResult none = unset.run({"publish", "--shared"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "orvex: publish --shared needs ORVEX_SHARED (redis://… or unix://…)\n");
  unset.env["ORVEX_SHARED"] = "";
  EXPECT_EQ(unset.run({"publish", "--shared"}).err, none.err) << "an empty address is no shared tier";
  EXPECT_EQ(unset.run({"stats"}).err, "") << "and says nothing elsewhere";
  // The byte e4 opens a three-byte sequence in UTF-8, but the letter s follows instead of a
  // continuation byte, so the text is invalid. The escape ends before the s because that is not a
  // hex digit.
  unset.env["ORVEX_SHARED"] = "redis://h\xe4st";
  const RunResult latin1 = unset.run({"publish", "--shared"});
  EXPECT_EQ(latin1.exit_code, 2);
  EXPECT_EQ(latin1.err, "orvex: ORVEX_SHARED is set but is not valid UTF-8 text\n");

  RedisServer redis;
  Machine machine(redis.address());
  machine.run(args_for("decide"));
  redis.kill();
  const RunResult down = machine.run({"publish", "--shared"});
  // publish exists only to reach the tier, so a dead server is an error here, while decide would
  // go on with a warning.
  EXPECT_EQ(down.exit_code, 2);
  EXPECT_TRUE(down.err.starts_with("orvex: shared tier " + redis.address() + " unavailable (connect: "))
      << down.err;
}

TEST(SharedTierCommands, a_server_killed_mid_push_fails_the_push_and_leaves_the_ledger_as_it_was) {
  RedisServer redis;
  Machine machine(redis.address());
  // A large ledger, written directly: 60 000 decisions.
  std::filesystem::create_directories(machine.data);
  std::ofstream out(machine.data / "ledger.log", std::ios::binary);
  // The schema line comes first and carries only an id and version, which the decisions below
  // refer to.
  out << to_line(SchemaOp{Json{{"id", "support.route"}, {"version", 1}}}) << '\n';
  for (int n = 0; n < 60000; ++n) {
    DecisionRecord record;
    char fpr[65];
    // Pads the number to 64 hex digits, so each decision has a distinct fingerprint: 255 becomes
    // 62 zeros followed by ff. The buffer has one more byte for the terminator.
    std::snprintf(fpr, sizeof fpr, "%064x", n);
    record.fingerprint = fpr;
    record.model = "default";
    record.schema_id = "support.route";
    record.answers = Json{{"n", n}};
    record.source = "mock";
    record.created_at = "2026-12-16T06:00:00.000Z";
    out << put_line(record) << '\n';
  }
  // Closing flushes the buffered tail; without it the snapshot taken next, and the push, could see
  // a shorter ledger.
  out.close();
  const std::string before = machine.ledger();

  RunResult result;
  std::thread push([&] { result = machine.run({"publish", "--shared"}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the first key to appear, so the kill lands after the push has begun and, with so
  // many records, before it is done. The deadline ends the loop if nothing ever arrives.
  while (redis.command({"DBSIZE"}) == "(integer) 0" && std::chrono::steady_clock::now() < deadline) {
  }
  redis.kill();
  // The result is written by the thread and may be read only after this join.
  push.join();
  EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
  EXPECT_TRUE(result.err.starts_with("orvex: shared tier " + redis.address() + " unavailable (")) << result.err;
  EXPECT_EQ(machine.ledger(), before);
}

// stats gives the reason a command would give, never the password.
TEST(SharedTierCommands, stats_says_why_a_server_that_answers_cannot_be_used) {
  RedisServer redis(RedisServer::Options{.tcp = true, .password = "pw-never-shown"});
  const std::string at = "127.0.0.1:" + std::to_string(redis.port());
  // The cases fail one step later each time: no password given, a wrong one, then a right one with
  // a database number out of range. The last, over the Unix socket with the right password,
  // succeeds.
  const struct {
    std::string address;
    std::string line;
  } cases[] = {
      {"redis://" + at,
       "  shared     redis://" + at + "/0  unreachable (the server answered: NOAUTH Authentication required.)"},
      {"redis://:wrong-pw@" + at, "  shared     redis://" + at +
                                      "/0  unreachable (authentication refused: WRONGPASS invalid username-password "
                                      "pair or user is disabled.)"},
      {"redis://:pw-never-shown@" + at + "/99",
       "  shared     redis://" + at + "/99  unreachable (select refused: ERR DB index is out of range)"},
      {"unix://:pw-never-shown@" + redis.socket_path().string(),
       "  shared     unix://" + redis.socket_path().string() + "  reachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    Machine machine(c.address);
    const std::string line = stats_line(machine, "shared");
    // These machines have run no decide or recall, so the hit count is zero whatever the state of
    // the server.
    EXPECT_EQ(line, c.line + "  ·  0 shared hits");
    EXPECT_EQ(line.find("pw-never-shown"), std::string::npos);
  }
}

TEST(SharedTierCommands, stats_shows_the_shared_tier_only_when_it_is_configured) {
  RedisServer redis(RedisServer::Options{.tcp = true, .password = "pw-never-shown"});
  Machine first(redis.address("pw-never-shown"));
  Machine second(redis.address("pw-never-shown"));
  first.run(args_for("decide"));
  second.run(args_for("recall"));

  const std::string shown = "redis://127.0.0.1:" + std::to_string(redis.port()) + "/0";
  // A count of one takes the singular. Only the machine that received the decision counts a shared
  // hit; the one that supplied it stays at zero.
  EXPECT_EQ(stats_line(second, "shared"), "  shared     " + shown + "  reachable  ·  1 shared hit");
  EXPECT_EQ(stats_line(first, "shared"), "  shared     " + shown + "  reachable  ·  0 shared hits");
  redis.kill();
  // The hit count survives the server's death, so it must come from the machine's own records and
  // not from the tier.
  EXPECT_EQ(stats_line(second, "shared"), "  shared     " + shown + "  unreachable (connect: Connection refused)  ·  1 shared hit");

  second.env.erase("ORVEX_SHARED");
  const RunResult plain = second.run({"stats"});
  EXPECT_EQ(plain.out.find("shared"), std::string::npos);
  EXPECT_EQ(plain.err, "");

  // An address with a password but no host cannot be used. The line must say so without echoing
  // the value, which the search over the whole stats output confirms.
  second.env["ORVEX_SHARED"] = "redis://:pw-never-shown@";
  EXPECT_TRUE(stats_line(second, "shared").starts_with("  shared     not usable: ORVEX_SHARED must be"));
  EXPECT_EQ(second.run({"stats"}).out.find("pw-never-shown"), std::string::npos);
}

}  // namespace
}  // namespace orvex
