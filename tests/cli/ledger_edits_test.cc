// ledger.log changed by something other than orvex, and records the index
// must hold whatever their fingerprint: every answer and figure of the
// commands equals what a fresh replay of the same ledger.log gives, and no
// warning is printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace route_fixture;
using testkit::RunResult;
using testkit::Sandbox;

constexpr const char* kThirdTicket = R"({"ticket_id": "T-3", "text": "Please send me an invoice copy"})";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// As a shell's >> does it.
void append_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// The put line of a fingerprint in the log text, without its line feed.
std::string put_line_of(const std::string& log, const std::string& fingerprint) {
  const std::size_t at = log.find("{\"t\":\"put\",\"r\":{\"fingerprint\":\"" + fingerprint + "\"");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

struct Tickets {
  std::string first, second, third;  // fingerprints
};

// Another data directory holding a copy of ledger.log only, where a directory
// stands in the index's way: the commands replay the whole file there.
class FreshReplay {
 public:
  explicit FreshReplay(const Sandbox& from) {
    write_schema(sandbox_);
    for (const char* name : {"t1.json", "t2.json", "t3.json"}) sandbox_.write(name, from.read(from.work / name));
    fs::create_directories(sandbox_.data / "ledger.idx");
    fs::copy_file(from.data / "ledger.log", sandbox_.data / "ledger.log");
  }
  RunResult run(const std::vector<std::string>& args) const { return sandbox_.run(args); }

 private:
  Sandbox sandbox_;
};

struct Edit {
  const char* name;
  std::function<void(const Sandbox&, const Tickets&)> apply;
};

TEST(LedgerEdits, commands_answer_as_a_fresh_replay_whatever_else_changed_the_log) {
  const std::vector<Edit> edits = {
      {"a put line's fingerprint edited in place, then a line appended with >>",
       [](const Sandbox& sandbox, const Tickets& tickets) {
         const fs::path log = sandbox.data / "ledger.log";
         std::string text = read_file(log);
         const std::string line = put_line_of(text, tickets.first);
         ASSERT_FALSE(line.empty());
         std::string edited = line;
         edited.replace(edited.find(tickets.first), tickets.first.size(), tickets.third);
         text.replace(text.find(line), line.size(), edited);  // same size: only the times tell
         write_file(log, text);
         append_file(log, "{\"t\":\"miss\"}\n");
       }},
      {"a valid put line appended without a line feed, read by stats, then glued to a line appended with >>",
       [](const Sandbox& sandbox, const Tickets& tickets) {
         const fs::path log = sandbox.data / "ledger.log";
         std::string line = put_line_of(read_file(log), tickets.first);
         ASSERT_FALSE(line.empty());
         line.replace(line.find(tickets.first), tickets.first.size(), tickets.third);
         append_file(log, line);
         const RunResult stats = sandbox.run({"stats"});
         EXPECT_NE(stats.out.find("decisions  3"), std::string::npos) << stats.out;  // the line counts for now
         append_file(log, "{\"t\":\"miss\"}\n");  // now it is part of a line that is not JSON
       }},
      {"the hit line of a decision edited in place to name another decision",
       [](const Sandbox& sandbox, const Tickets& tickets) {
         ASSERT_EQ(sandbox.run({"recall", "--schema", "support.route", "--state", "t2.json"}).exit_code, 0);
         // A same-size edit is told by the file's times, which the system keeps
         // in steps of a few milliseconds: a hand edit comes later than that.
         ::usleep(20'000);
         const fs::path log = sandbox.data / "ledger.log";
         std::string text = read_file(log);
         const std::string hit = "{\"t\":\"hit\",\"fpr\":\"" + tickets.second + "\"";
         ASSERT_NE(text.find(hit), std::string::npos);
         text.replace(text.find(hit) + hit.size() - tickets.second.size() - 1, tickets.second.size(), tickets.first);
         write_file(log, text);
       }},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    Sandbox sandbox;
    write_schema(sandbox);
    sandbox.write("t1.json", kTicket);
    sandbox.write("t2.json", kOtherTicket);
    sandbox.write("t3.json", kThirdTicket);
    Tickets tickets;
    tickets.first = decide_fingerprint(sandbox, "t1.json");
    tickets.second = decide_fingerprint(sandbox, "t2.json");
    {
      Sandbox elsewhere;  // the third ticket's fingerprint, without storing it here
      write_schema(elsewhere);
      elsewhere.write("t3.json", kThirdTicket);
      tickets.third = decide_fingerprint(elsewhere, "t3.json");
    }
    ASSERT_EQ(sandbox.run({"stats"}).err, "");  // the index is in use

    edit.apply(sandbox, tickets);
    const FreshReplay fresh(sandbox);
    // Each command appends the same lines to both logs, so they stay alike.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"stats"},
             {"recall", "--schema", "support.route", "--state", "t3.json"},
             {"recall", "--schema", "support.route", "--state", "t1.json"},
             {"recall", "--schema", "support.route", "--state", "t2.json"},
             {"stats"}}) {
      SCOPED_TRACE(args[0] + (args.size() > 4 ? " " + args[4] : ""));
      const RunResult indexed = sandbox.run(args);
      const RunResult replayed = fresh.run(args);
      EXPECT_EQ(indexed.out, replayed.out);
      EXPECT_EQ(indexed.exit_code, replayed.exit_code);
      EXPECT_EQ(indexed.err, "");
    }
    EXPECT_TRUE(fs::is_regular_file(sandbox.data / "ledger.idx"));
  }
}

// A bundle decision without a fingerprint (stored under the empty one), with
// an empty one or a very long one: the index holds them like any other, so no
// command falls back to reading the whole log or says a word about it.
TEST(LedgerEdits, odd_fingerprints_from_a_bundle_never_turn_the_index_off) {
  Sandbox sandbox;
  write_schema(sandbox);
  sandbox.write("t1.json", kTicket);
  sandbox.write("t2.json", kOtherTicket);
  sandbox.write("t3.json", kThirdTicket);
  decide_fingerprint(sandbox, "t1.json");
  const Json schema = parse_json(kSchemaFile).value()["schemas"][0];
  const Json decisions = Json::array({
      Json{{"fingerprint", nullptr}, {"answers", {{"queue", "sales"}}}, {"source", "s"}},
      Json{{"fingerprint", ""}, {"answers", {{"queue", "technical"}}}, {"source", "s"}},
      Json{{"fingerprint", std::string(600, 'f')}, {"answers", {{"queue", "billing"}}}, {"source", "s"}},
  });
  const Json bundle = {{"orvex", 1}, {"model", "default"}, {"schema", schema}, {"decisions", decisions},
                       {"count", 3}, {"exported_at", "2026-12-14T10:26:09.123Z"}};
  sandbox.write("odd.orvex.json", pretty(bundle));
  const RunResult added = sandbox.run({"add", "odd.orvex.json"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.err, "");

  const FreshReplay fresh(sandbox);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"stats"},
           {"recall", "--schema", "support.route", "--state", "t1.json"},
           {"decide", "--schema", "support.route", "--state", "t2.json"},
           {"publish"},
           {"stats"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult indexed = sandbox.run(args);
    const RunResult replayed = fresh.run(args);
    EXPECT_EQ(indexed.exit_code, replayed.exit_code);
    if (args[0] != "publish") {
      EXPECT_EQ(indexed.out, replayed.out);  // (publish names its own directory)
    }
    EXPECT_EQ(indexed.err, "");
  }
  // t1, t2, the 600-character one and the empty one (null and "" are both stored under it).
  EXPECT_NE(sandbox.run({"stats"}).out.find("decisions  4"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(sandbox.data / "ledger.idx"));
}

}  // namespace
}  // namespace orvex
