// The commands and the server on a small or full disk (a tmpfs mounted for
// the test): every decision a command or the server said it kept is in
// ledger.log, read afresh line by line afterwards, and every one that is not
// there was said. Mounting needs root; elsewhere these tests are skipped.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "route_fixture.h"
#include "serve_process.h"
#include "store/record.h"
#include "support/run.h"
#include "util/files.h"
#include "util/json.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace route_fixture;
using testkit::RunResult;
using testkit::Sandbox;

// A tmpfs of `bytes` at a scratch directory, for the fixture's life.
class SmallDisk {
 public:
  SmallDisk(const fs::path& where, std::size_t bytes) : where_(where) {
    fs::create_directories(where_);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Takes every byte still free (again, after anything was given back).
  void fill() const {
    std::FILE* filler = std::fopen((where_ / "filler").c_str(), "ab");
    ASSERT_NE(filler, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    std::setvbuf(filler, nullptr, _IONBF, 0);
    while (std::fputc('f', filler) != EOF) {
    }
    std::fclose(filler);
  }
  void unfill() const { fs::remove(where_ / "filler"); }

 private:
  fs::path where_;
  bool mounted_ = false;
};

// What a fresh read of ledger.log holds: the fingerprint of every put line, in
// order, and whether every line is whole (no torn piece was left in it).
struct Replay {
  std::vector<std::string> puts;
  std::set<std::string> fingerprints;
  bool every_line_whole = true;
};

Replay replay(const fs::path& log) {
  Replay replayed;
  std::ifstream in(log, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!text.empty() && text.back() != '\n') replayed.every_line_whole = false;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    auto op = from_line(line);
    if (!op) {
      replayed.every_line_whole = false;
      continue;
    }
    if (auto* put = std::get_if<PutOp>(&*op)) {
      replayed.puts.push_back(put->r.fingerprint);
      replayed.fingerprints.insert(put->r.fingerprint);
    }
  }
  return replayed;
}

// A --cases file of `count` cases of about `size` bytes each.
std::string cases_file(int count, std::size_t size) {
  std::string text;
  for (int n = 0; n < count; ++n) {
    text += Json{{"state", Json::parse(ticket(n, size))}, {"answers", {{"queue", "billing"}}}}.dump() + "\n";
  }
  return text;
}

class SmallDiskTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  fs::path mount = sandbox.root / "small";
  fs::path data = mount / "data";
  fs::path log = data / "ledger.log";
  std::unique_ptr<SmallDisk> disk;

  // Mounts a tmpfs of `bytes` as the data directory's file system.
  bool mount_disk(std::size_t bytes) {
    disk = std::make_unique<SmallDisk>(mount, bytes);
    if (!disk->mounted()) return false;
    fs::create_directories(data);
    sandbox.env["ORVEX_DIR"] = data.string();
    write_schema(sandbox);
    return true;
  }

  std::string not_kept_line() const { return "orvex: warning: decision not kept: " + log.string() + ": "; }
};

#define MOUNT_OR_SKIP(bytes)                                      \
  do {                                                            \
    if (!mount_disk(bytes)) {                                     \
      GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";   \
    }                                                             \
  } while (false)

// publish --cases on a small disk keeps every case that fits and says how
// many did not: nothing is reported kept that is not in the file.
TEST_F(SmallDiskTest, publish_cases_keeps_what_fits_and_says_how_many_did_not) {
  const struct {
    const char* name;
    int cases;
    bool all_fit;
  } table[] = {
      {"40 cases of about 2 KiB on 256 KiB", 40, true},
      {"400 cases of about 2 KiB on 256 KiB", 400, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    disk.reset();
    MOUNT_OR_SKIP(256 << 10);
    sandbox.write("cases.jsonl", cases_file(c.cases, 1800));
    const RunResult result = sandbox.run({"publish", "--schema", "support.route", "--cases", "cases.jsonl"});
    const Replay replayed = replay(log);
    EXPECT_TRUE(replayed.every_line_whole);
    EXPECT_EQ(replayed.fingerprints.size(), replayed.puts.size()) << "a line written twice";
    if (c.all_fit) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(result.out, "published " + std::to_string(c.cases) + " case(s) for support.route@1\n");
      EXPECT_EQ(replayed.puts.size(), static_cast<std::size_t>(c.cases));
      continue;
    }
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    const std::regex said("orvex: ([0-9]+) of " + std::to_string(c.cases) +
                          " decision\\(s\\) for support\\.route@1 not kept: (.*): No space left on device; run the "
                          "command again when it can be written\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(result.err, match, said)) << result.err;
    EXPECT_EQ(match[2].str(), log.string());
    const std::size_t not_kept = std::stoul(match[1].str());
    EXPECT_GT(not_kept, 0u);
    EXPECT_GT(replayed.puts.size(), 0u) << "what fits is kept";
    EXPECT_EQ(replayed.puts.size() + not_kept, static_cast<std::size_t>(c.cases));
  }
}

// A full disk: decide (paid for) answers and warns, exit 0; publish --cases
// and add (nothing paid) exit 2 saying how many were not kept. Once there is
// room, the same commands keep everything.
TEST_F(SmallDiskTest, commands_on_a_full_disk_say_what_was_not_kept) {
  // A bundle of three decisions, made on an ordinary disk.
  Sandbox maker;
  write_schema(maker);
  maker.write("cases.jsonl", cases_file(3, 100));
  ASSERT_EQ(maker.run({"publish", "--schema", "support.route", "--cases", "cases.jsonl"}).exit_code, 0);
  ASSERT_EQ(maker.run({"publish", "--schema", "support.route"}).exit_code, 0);
  const fs::path bundle = maker.data / "shared" / "support.route.orvex.json";
  ASSERT_TRUE(fs::exists(bundle));

  MOUNT_OR_SKIP(1 << 20);
  sandbox.write("cases.jsonl", cases_file(3, 100));
  sandbox.write("ticket.json", ticket(1, 100));
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string said;  // the start of what standard error says
  } table[] = {
      {"decide", {"decide", "--schema", "support.route", "--state", "ticket.json", "--json"}, 0, not_kept_line()},
      {"publish --cases",
       {"publish", "--schema", "support.route", "--cases", "cases.jsonl"},
       2,
       "orvex: 3 of 3 decision(s) for support.route@1 not kept: " + log.string() + ": No space left on device"},
      {"add", {"add", bundle.string()}, 2,
       "orvex: 3 of 3 decision(s) for support.route@1 not kept: " + log.string() + ": No space left on device"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    fs::create_directories(data);
    disk->fill();
    const RunResult full = sandbox.run(c.args);
    EXPECT_EQ(full.exit_code, c.exit_code) << full.err;
    EXPECT_NE(full.err.find(c.said), std::string::npos) << full.err;
    if (c.exit_code == 0) {
      EXPECT_NE(full.err.find(not_kept_line() + "No space left on device\n"), std::string::npos) << full.err;
      EXPECT_EQ(Json::parse(full.out)["answers"].dump(), kMockAnswers);  // the paid answer is still given
    }
    EXPECT_TRUE(replay(log).puts.empty());

    disk->unfill();
    const RunResult roomy = sandbox.run(c.args);
    EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
    EXPECT_EQ(roomy.err.find("not kept"), std::string::npos) << roomy.err;
    const Replay replayed = replay(log);
    EXPECT_TRUE(replayed.every_line_whole);
    EXPECT_EQ(replayed.puts.size(), c.exit_code == 0 ? 1u : 3u);
  }
}

// The catalogue service, for real: `orvex-hub serve` on a free port with a
// SQLite store in `dir`. Its API's base URL, or nothing when it did not start.
struct Catalogue {
  std::unique_ptr<testkit::Background> process;
  std::string api_url;

  explicit Catalogue(const fs::path& dir) {
    const fs::path binary = fs::path(testkit::orvex_binary()).parent_path() / "orvex-hub";
    process = std::make_unique<testkit::Background>(
        std::vector<std::string>{binary.string(), "serve", "--port", "0", "--db", "sqlite:" + (dir / "hub.db").string()},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"HOME", dir.string()}, {"LC_ALL", "C.UTF-8"}},
        dir);
    const std::string banner = process->read_stdout_lines(1, 30);
    const std::string head = "orvex-hub listening on ";
    if (banner.starts_with(head)) api_url = banner.substr(head.size(), banner.find(' ', head.size()) - head.size());
  }
};

// use on a full disk: the recall was answered (and may have been paid for),
// so it is shown, exit 0, with one line saying it was not kept; with room
// again the next use keeps it.
TEST_F(SmallDiskTest, use_on_a_full_disk_answers_and_says_the_decision_was_not_kept) {
  Sandbox hub_home;
  Catalogue catalogue(hub_home.root);
  ASSERT_FALSE(catalogue.api_url.empty()) << "orvex-hub did not start";
  Sandbox publisher;
  write_schema(publisher);
  publisher.env["ORVEX_API_URL"] = catalogue.api_url;
  publisher.write("ticket.json", ticket(7, 100));
  ASSERT_EQ(publisher.run({"decide", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 0);
  const RunResult pushed = publisher.run({"publish", "--remote"});
  ASSERT_EQ(pushed.exit_code, 0) << pushed.err;

  MOUNT_OR_SKIP(1 << 20);
  sandbox.env["ORVEX_API_URL"] = catalogue.api_url;
  sandbox.write("ticket.json", ticket(7, 100));
  ASSERT_EQ(sandbox.run({"publish", "--remote"}).exit_code, 0);  // a key of its own, while there is room
  disk->fill();
  const std::vector<std::string> use{"use", "--schema", "support.route", "--state", "ticket.json"};
  const RunResult full = sandbox.run(use);
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out, "HIT  charged 0.000000\n" + kMockAnswers + "\n");
  EXPECT_NE(full.err.find(not_kept_line() + "No space left on device\n"), std::string::npos) << full.err;
  EXPECT_TRUE(replay(log).puts.empty());

  disk->unfill();
  const RunResult roomy = sandbox.run(use);
  EXPECT_EQ(roomy.exit_code, 0) << roomy.err;
  EXPECT_EQ(roomy.err, "");
  EXPECT_EQ(replay(log).puts.size(), 1u);
}

// The server on a small disk keeps every decision it answered.
TEST_F(SmallDiskTest, server_on_a_small_disk_keeps_every_decision_it_answered) {
  MOUNT_OR_SKIP(1 << 20);
  ServeProcess server(sandbox);
  std::set<std::string> answered;
  for (int n = 0; n < 50; ++n) {
    const std::string fingerprint = server.decide(n, 600);
    ASSERT_FALSE(fingerprint.empty()) << "decision " << n;
    answered.insert(fingerprint);
  }
  const RunResult stopped = server.stop();
  EXPECT_EQ(stopped.err.find("not kept"), std::string::npos) << stopped.err;
  const Replay replayed = replay(log);
  EXPECT_TRUE(replayed.every_line_whole);
  EXPECT_EQ(replayed.fingerprints, answered);
  EXPECT_EQ(fs::file_size(data / "ledger.idx-wal"), 0u) << "the WAL is emptied when the server stops";
}

// Decisions the server answered while the disk was full reach ledger.log as
// soon as there is room: at the next change, while it waits for requests, or
// when it stops; when there is still none then, it says how many it could
// not keep.
TEST_F(SmallDiskTest, server_keeps_what_it_answered_on_a_full_disk_once_there_is_room) {
  const struct {
    const char* name;
    bool room_again;
    bool another_decision;  // after the room is back
    bool wait_idle;         // for them to reach the file with no request
  } table[] = {
      {"room again, then another decision", true, true, false},
      {"room again, the server idle", true, false, true},
      {"room again, then the server stops", true, false, false},
      {"still full when the server stops", false, false, false},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    disk.reset();
    MOUNT_OR_SKIP(1 << 20);
    ServeProcess server(sandbox);
    std::set<std::string> answered;
    ASSERT_FALSE(server.decide(100, 100).empty());  // one on an ordinary day
    std::set<std::string> while_full;
    for (int n = 0; n < 5; ++n) {
      // Full before each one: what the index gives back when its own writes
      // fail goes to the filler, not to the log.
      disk->fill();
      const std::string fingerprint = server.decide(n, 1500);
      ASSERT_FALSE(fingerprint.empty());
      while_full.insert(fingerprint);
    }
    if (c.room_again) disk->unfill();
    std::string later;
    if (c.another_decision) {
      later = server.decide(200, 100);
      ASSERT_FALSE(later.empty());
      // At the next change, before the server stops.
      const std::set<std::string> now = replay(log).fingerprints;
      for (const std::string& fingerprint : while_full) EXPECT_EQ(now.count(fingerprint), 1u);
    }
    if (c.wait_idle) {
      // (Looked at until they are there; the test's own time limit ends a wait that never does.)
      bool all_there = false;
      while (!all_there) {
        const std::set<std::string> now = replay(log).fingerprints;
        all_there = std::all_of(while_full.begin(), while_full.end(),
                                [&](const std::string& fingerprint) { return now.count(fingerprint) == 1; });
        if (!all_there) ::usleep(20'000);
      }
    }
    const RunResult stopped = server.stop();
    EXPECT_NE(stopped.err.find(not_kept_line() + "No space left on device\n"), std::string::npos) << stopped.err;
    const Replay replayed = replay(log);
    EXPECT_TRUE(replayed.every_line_whole);
    EXPECT_EQ(replayed.fingerprints.size(), replayed.puts.size());
    if (!later.empty()) {
      EXPECT_EQ(replayed.fingerprints.count(later), 1u);
    }
    std::size_t in_file = 0;
    for (const std::string& fingerprint : while_full) in_file += replayed.fingerprints.count(fingerprint);
    // (Some may fit even on a full disk: the rest of the log's last block,
    // or blocks the index gave back.)
    const std::regex said("([0-9]+) ledger line\\(s\\) not kept \\(([0-9]+) decision\\(s\\)\\): " +
                          std::regex_replace(log.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                          ": No space left on device\n");
    std::smatch match;
    const bool said_at_stop = std::regex_search(stopped.err, match, said);
    if (c.room_again) {
      EXPECT_EQ(in_file, while_full.size());
      EXPECT_FALSE(said_at_stop) << stopped.err;
    } else {
      ASSERT_TRUE(said_at_stop) << stopped.err;
      EXPECT_EQ(in_file + std::stoul(match[2].str()), while_full.size()) << stopped.err;
    }
  }
}

}  // namespace
}  // namespace orvex
