// Commands run beside a serving `orvex serve` on one data directory: neither
// ever drops the other's hold on ledger.idx (a descriptor of the index, its
// WAL or its shared memory opened and closed beside the database's own would
// release every lock the process holds on it), so the index stays whole
// across a kill -9, and every decision either of them answered is in ledger.log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "serve_process.h"
#include "store/record.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace route_fixture;
using testkit::RunResult;
using testkit::Sandbox;

// The files in `dir` the process holds open that are gone from it.
std::vector<std::string> deleted_files_held(pid_t pid, const fs::path& dir) {
  std::vector<std::string> held;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fds, error)) {
    const std::string target = fs::read_symlink(entry.path(), error).string();
    if (target.starts_with(dir.string()) && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

// Whether the process holds a POSIX lock on the file (as /proc/locks lists
// them: "<n>: POSIX ADVISORY READ <pid> <major>:<minor>:<inode> <start> <end>").
bool holds_lock_on(pid_t pid, const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, holder, where;
    if (!(fields >> number >> kind >> mode >> access >> holder >> where) || kind != "POSIX") continue;
    if (holder == std::to_string(pid) && where.ends_with(":" + std::to_string(info.st_ino))) return true;
  }
  return false;
}

std::set<std::string> put_fingerprints(const fs::path& log) {
  std::set<std::string> fingerprints;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (auto op = from_line(line); op && std::holds_alternative<PutOp>(*op)) {
      fingerprints.insert(std::get<PutOp>(*op).r.fingerprint);
    }
  }
  return fingerprints;
}

std::string integrity_of(const fs::path& index) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(index.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    }
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return result;
}

TEST(BesideServer, commands_beside_a_server_never_orphan_its_index) {
  Sandbox sandbox;
  write_schema(sandbox);
  ServeProcess server(sandbox);
  ASSERT_TRUE(server.client);
  std::set<std::string> answered;
  int next = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 10; ++i) {
      const std::string fingerprint = server.decide(next++, 200);
      ASSERT_FALSE(fingerprint.empty());
      answered.insert(fingerprint);
    }
    // Each kind of command that opens the index: a change, a read, a batch.
    sandbox.write("ticket.json", ticket(next++, 200));
    const RunResult decided =
        sandbox.run({"decide", "--schema", "support.route", "--state", "ticket.json", "--json"});
    ASSERT_EQ(decided.exit_code, 0) << decided.err;
    EXPECT_EQ(decided.err, "");
    answered.insert(Json::parse(decided.out)["fingerprint"].get<std::string>());
    EXPECT_EQ(sandbox.run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 0);
    EXPECT_EQ(sandbox.run({"stats"}).exit_code, 0);
    std::string cases;
    for (int i = 0; i < 3; ++i) {
      cases += Json{{"state", Json::parse(ticket(1000 * (round + 1) + i, 200))}, {"answers", {{"queue", "sales"}}}}
                   .dump() +
               "\n";
    }
    sandbox.write("cases.jsonl", cases);
    const RunResult published = sandbox.run({"publish", "--schema", "support.route", "--cases", "cases.jsonl"});
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }
  // Past the rewrite rule: the server rewrites beside itself, on a
  // connection of its own to the index.
  for (int i = 0; i < 300 && !sandbox.read(sandbox.data / "ledger.log").starts_with(R"({"t":"counters")"); ++i) {
    const std::string fingerprint = server.decide(next++, 200);
    ASSERT_FALSE(fingerprint.empty());
    answered.insert(fingerprint);
  }
  ASSERT_TRUE(sandbox.read(sandbox.data / "ledger.log").starts_with(R"({"t":"counters")"));
  const std::string taking_it_in = server.decide(next++, 200);  // takes the rewrite in
  ASSERT_FALSE(taking_it_in.empty());
  answered.insert(taking_it_in);
  EXPECT_EQ(deleted_files_held(server.process->pid(), sandbox.data), std::vector<std::string>{});
  // The server still holds its locks on the index and its shared memory.
  EXPECT_TRUE(holds_lock_on(server.process->pid(), sandbox.data / "ledger.idx"));
  EXPECT_TRUE(holds_lock_on(server.process->pid(), sandbox.data / "ledger.idx-shm"));

  // Killed mid-flight, the index it leaves is whole and still believed.
  ::kill(server.process->pid(), SIGKILL);
  server.stop();
  EXPECT_EQ(integrity_of(sandbox.data / "ledger.idx"), "ok");
  const RunResult after = sandbox.run({"stats"});
  EXPECT_EQ(after.exit_code, 0);
  EXPECT_EQ(after.err, "");
  EXPECT_FALSE(fs::exists(sandbox.data / "ledger.idx.damaged"));
  const std::set<std::string> kept = put_fingerprints(sandbox.data / "ledger.log");
  for (const std::string& fingerprint : answered) EXPECT_EQ(kept.count(fingerprint), 1u) << fingerprint;
  EXPECT_EQ(kept.size(), answered.size() + 4 * 3);
}

}  // namespace
}  // namespace orvex
