// Forgetting decisions: gone for every reader of the data directory (this
// ledger, another one opened before, the index rebuilt from scratch, a reader
// that knows no forget line), totals kept, and a process stopped at any step
// leaves the decision wholly there or wholly gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "file_faults.h"
#include "ledger_fixture.h"
#include "store/background_rewrite.h"

namespace orvex {
namespace {

using testkit::file_lines;
using testkit::file_text;
using testkit::fingerprint;
using testkit::full_replay_snapshot;
using testkit::indexed_snapshot;
using testkit::make_record;
using testkit::make_schema;

class ForgetTest : public testkit::LedgerSandboxTest {
 protected:
  // Forty decisions of two schemas, each hit once.
  void fill() {
    Ledger ledger = Ledger::open(dir);
    ledger.put_schema(make_schema("support.route"));
    for (std::uint64_t n = 0; n < 40; ++n) {
      ledger.put(make_record(n, n < 20 ? "support.route" : "billing.kind"));
      ledger.record_hit(fingerprint(n));
    }
  }

  // No line of ledger.log names the fingerprint: a reader that skips lines
  // it does not know finds nothing of the decision either.
  bool file_mentions(std::uint64_t n) { return file_text(log).find(fingerprint(n)) != std::string::npos; }
};

TEST_F(ForgetTest, forgotten_decision_is_gone_for_every_reader_and_totals_stay) {
  fill();
  Ledger before = Ledger::open(dir);  // opened before the forget, as a running server is
  ASSERT_TRUE(before.lookup(fingerprint(3)));

  Ledger ledger = Ledger::open(dir);
  const std::vector<std::string> asked{fingerprint(3), fingerprint(3), fingerprint(25), fingerprint(999)};
  EXPECT_EQ(ledger.forget(asked), (std::vector<std::string>{fingerprint(3), fingerprint(25)}));

  EXPECT_FALSE(ledger.lookup(fingerprint(3)));
  EXPECT_FALSE(before.lookup(fingerprint(3)));
  EXPECT_TRUE(before.lookup(fingerprint(4)));
  EXPECT_EQ(ledger.record_count(), 38u);
  EXPECT_EQ(ledger.hits(), 40u);  // hits counted before stay in the totals
  EXPECT_FALSE(file_mentions(3));
  EXPECT_FALSE(file_mentions(25));
  EXPECT_TRUE(file_mentions(4));

  std::filesystem::remove(index);  // the index rebuilt from scratch
  Ledger rebuilt = Ledger::open(dir);
  EXPECT_FALSE(rebuilt.lookup(fingerprint(3)));
  EXPECT_EQ(indexed_snapshot(rebuilt), full_replay_snapshot(dir));
  for (const auto& [id, totals] : rebuilt.schema_tallies()) {
    EXPECT_EQ(totals.decisions, 19u) << id;
    EXPECT_EQ(totals.hits, 19u) << id;
  }
}

TEST_F(ForgetTest, nothing_held_changes_nothing) {
  fill();
  const std::string text = file_text(log);
  Ledger ledger = Ledger::open(dir);
  const std::vector<std::string> asked{fingerprint(999)};
  EXPECT_TRUE(ledger.forget(asked).empty());
  EXPECT_EQ(file_text(log), text);
}

TEST_F(ForgetTest, a_decision_put_again_is_answered_again) {
  fill();
  Ledger ledger = Ledger::open(dir);
  const std::vector<std::string> asked{fingerprint(7)};
  ASSERT_EQ(ledger.forget(asked).size(), 1u);
  DecisionRecord again = make_record(7);
  again.answers = Json{{"queue", "sales"}};
  ledger.put(again);
  EXPECT_EQ(ledger.lookup(fingerprint(7))->answers, again.answers);
  EXPECT_EQ(Ledger::open(dir).lookup(fingerprint(7))->answers, again.answers);
}

// The forget line stands on its own wherever it is read, whichever way the
// index learns of it: caught up line by line, or built afresh from the file.
TEST_F(ForgetTest, forget_line_in_the_file_is_honoured_by_catch_up_and_rebuild) {
  fill();
  Ledger reader = Ledger::open(dir);
  ASSERT_TRUE(reader.lookup(fingerprint(5)));
  testkit::append_text(log, to_line(ForgetOp{fingerprint(5)}) + "\n");
  EXPECT_FALSE(reader.lookup(fingerprint(5)));
  std::filesystem::remove(index);
  Ledger rebuilt = Ledger::open(dir);
  EXPECT_FALSE(rebuilt.lookup(fingerprint(5)));
  EXPECT_EQ(rebuilt.record_count(), 39u);
  EXPECT_EQ(indexed_snapshot(rebuilt), full_replay_snapshot(dir));

  // A put after it stores the decision again, on both roads.
  testkit::append_text(log, to_line(PutOp{make_record(5)}) + "\n");
  EXPECT_TRUE(reader.lookup(fingerprint(5)));
  std::filesystem::remove(index);
  EXPECT_TRUE(Ledger::open(dir).lookup(fingerprint(5)));
}

TEST_F(ForgetTest, forget_line_text_reads_back) {
  const std::string line = to_line(ForgetOp{fingerprint(1)});
  EXPECT_EQ(line, "{\"t\":\"forget\",\"fpr\":\"" + fingerprint(1) + "\"}");
  auto op = from_line(line);
  ASSERT_TRUE(op);
  ASSERT_TRUE(std::holds_alternative<ForgetOp>(*op));
  EXPECT_EQ(std::get<ForgetOp>(*op).fpr, fingerprint(1));
  for (const char* bad : {R"({"t":"forget"})", R"({"t":"forget","fpr":1})",
                          R"({"t":"forget","fpr":"a","fpr":"b"})"}) {
    EXPECT_FALSE(from_line(bad)) << bad;
  }
}

// The rewrite that follows the forget line cannot be renamed into place (as
// when the process is killed between the two): the forget line holds.
TEST_F(ForgetTest, rewrite_that_fails_leaves_the_forget_line_in_force) {
  fill();
  {
    testkit::FileFaults faults;
    faults.add({testkit::FileFaults::Call::rename, "ledger.log", EIO});
    Ledger ledger = testkit::open_test_ledger(dir);
    const std::vector<std::string> asked{fingerprint(9)};
    EXPECT_EQ(ledger.forget(asked).size(), 1u);
    EXPECT_FALSE(ledger.lookup(fingerprint(9)));
  }
  EXPECT_EQ(file_lines(log).back(), to_line(ForgetOp{fingerprint(9)}));
  EXPECT_FALSE(Ledger::open(dir).lookup(fingerprint(9)));
  std::filesystem::remove(index);
  EXPECT_FALSE(Ledger::open(dir).lookup(fingerprint(9)));
  // The next rewrite folds the pair away.
  Ledger ledger = Ledger::open(dir);
  const std::vector<std::string> other{fingerprint(10)};
  ledger.forget(other);
  EXPECT_FALSE(file_mentions(9));
}

TEST_F(ForgetTest, beside_a_server_the_rewrite_runs_on_its_thread) {
  fill();
  Ledger server = Ledger::open(dir, LedgerOptions{.rewrite = RewriteMode::beside});
  const std::vector<std::string> asked{fingerprint(11)};
  EXPECT_EQ(server.forget(asked).size(), 1u);
  EXPECT_FALSE(server.lookup(fingerprint(11)));
  server.finish_rewrite();
  server.record_miss();  // takes in whatever the thread left
  server.finish_rewrite();
  EXPECT_FALSE(file_mentions(11));
  EXPECT_EQ(indexed_snapshot(server), full_replay_snapshot(dir));
}

// A server's rewrite is under way when a command forgets: the rewrite,
// taken in later, keeps the forget (the line appended meanwhile), and the
// next rewrite drops the pair from the file.
TEST_F(ForgetTest, forget_while_a_server_rewrites_beside_it) {
  Ledger server = Ledger::open(dir, LedgerOptions{.rewrite = RewriteMode::beside});
  server.put_schema(make_schema("support.route"));
  for (std::uint64_t n = 0; n < 40; ++n) server.put(make_record(n));
  for (int i = 0; i < 100 && !server.rewriting(); ++i) server.record_miss();
  ASSERT_TRUE(server.rewriting());
  // The server's thread holds the rewrite's file (until the server takes it in).
  while (!rewrite_under_way_elsewhere(log)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Ledger command = Ledger::open(dir, LedgerOptions{.rewrite = RewriteMode::beside});
  const std::vector<std::string> asked{fingerprint(6)};
  EXPECT_EQ(command.forget(asked).size(), 1u);
  command.finish_rewrite();
  server.finish_rewrite();
  server.record_miss();
  server.finish_rewrite();
  EXPECT_FALSE(server.lookup(fingerprint(6)));
  EXPECT_FALSE(command.lookup(fingerprint(6)));
  EXPECT_EQ(indexed_snapshot(server), full_replay_snapshot(dir));
  EXPECT_EQ(server.record_count(), 39u);
  const std::vector<std::string> next{fingerprint(7)};
  server.forget(next);
  server.finish_rewrite();
  server.record_miss();
  EXPECT_FALSE(file_mentions(6));
  EXPECT_FALSE(file_mentions(7));
}

// Two processes forgetting at once, the same decision and others: each
// decision is forgotten once, and nothing else is lost.
TEST_F(ForgetTest, two_forgets_at_once_forget_each_decision_once) {
  fill();
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    children.push_back(testkit::spawn([&, child] {
      Ledger ledger = Ledger::open(dir, LedgerOptions{.rewrite = RewriteMode::beside});
      // 0 to 9 by both, 10 to 14 by the first only, 15 to 19 by the second.
      const std::uint64_t own = 10 + static_cast<std::uint64_t>(child) * 5;
      for (std::uint64_t n = 0; n < 10; ++n) {
        const std::vector<std::string> asked{fingerprint(n), fingerprint(own + n / 2)};
        ledger.forget(asked);
        ledger.finish_rewrite();
      }
    }));
  }
  for (const pid_t pid : children) EXPECT_EQ(testkit::wait_for(pid), 0);
  Ledger after = Ledger::open(dir);
  for (std::uint64_t n = 0; n < 20; ++n) EXPECT_FALSE(after.lookup(fingerprint(n))) << n;
  for (std::uint64_t n = 20; n < 40; ++n) EXPECT_TRUE(after.lookup(fingerprint(n))) << n;
  EXPECT_EQ(after.record_count(), 20u);
  EXPECT_EQ(after.hits(), 40u);
  EXPECT_EQ(indexed_snapshot(after), full_replay_snapshot(dir));
}

// A forget killed at a random moment (before, within or after its line, in
// its rewrite): the decision is wholly there or wholly gone, everything else
// is as it was, and the ledger reads as a full replay does.
TEST_F(ForgetTest, forget_killed_at_any_moment_is_all_or_nothing) {
  for (int round = 0; round < 12; ++round) {
    std::filesystem::remove_all(dir);
    fill();
    const DecisionRecord kept = *Ledger::open(dir).lookup(fingerprint(2));
    const pid_t child = testkit::spawn([&] {
      Ledger ledger = Ledger::open(dir);
      const std::vector<std::string> asked{fingerprint(2)};
      ledger.forget(asked);
    });
    ::usleep(static_cast<useconds_t>(round * 400));
    ::kill(child, SIGKILL);
    testkit::wait_for(child);
    Ledger after = Ledger::open(dir);
    if (auto held = after.lookup(fingerprint(2))) {
      EXPECT_EQ(to_line(PutOp{*held}), to_line(PutOp{kept}));
    }
    EXPECT_EQ(after.record_count() + (after.lookup(fingerprint(2)) ? 0 : 1), 40u);
    EXPECT_EQ(after.hits(), 40u);
    EXPECT_EQ(indexed_snapshot(after), full_replay_snapshot(dir));
  }
}

}  // namespace
}  // namespace orvex
