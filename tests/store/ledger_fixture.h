// Small helpers shared by the ledger's tests: records, file contents, a
// scratch data directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "file_faults.h"
#include "store/ledger.h"
#include "store/record.h"
#include "schema/schema.h"
#include <unordered_map>
#include <variant>
#include "support/run.h"
#include "util/files.h"

namespace orvex::testkit {

// Runs `body` in a child process; the child's exit code is 0 when it returns.
inline pid_t spawn(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  return pid;
}

inline int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child process forked now, while this process has one thread, that runs
// `body` only when told to. A child forked once a thread runs inherits the
// locks that thread held at that instant (the sanitizers' allocator has no
// fork handler) and may wait on them forever.
class StandbyProcess {
 public:
  explicit StandbyProcess(const std::function<void()>& body) {
    int go[2];
    if (::pipe(go) != 0) return;
    pid_ = spawn([&] {
      ::close(go[1]);
      char told = 0;
      if (::read(go[0], &told, 1) != 1) ::_exit(0);  // dropped unused
      body();
    });
    ::close(go[0]);
    go_ = go[1];
  }
  StandbyProcess(const StandbyProcess&) = delete;
  StandbyProcess& operator=(const StandbyProcess&) = delete;
  ~StandbyProcess() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) wait_for(pid_);
  }

  // Runs the body in the child; its wait status.
  int run() {
    if (pid_ <= 0 || go_ < 0) return -1;
    const bool told = ::write(go_, "g", 1) == 1;
    ::close(go_);
    go_ = -1;
    const int status = wait_for(pid_);
    pid_ = 0;
    return told ? status : -1;
  }

 private:
  pid_t pid_ = 0;
  int go_ = -1;
};

// A 64-digit fingerprint made from a number.
inline std::string fingerprint(std::uint64_t n) {
  char text[65];
  std::snprintf(text, sizeof text, "%064llx", static_cast<unsigned long long>(n));
  return text;
}

inline DecisionRecord make_record(std::uint64_t n, const std::string& schema_id = "support.route",
                                  std::int64_t version = 1) {
  DecisionRecord r;
  r.fingerprint = fingerprint(n);
  r.model = "default";
  r.schema_id = schema_id;
  r.schema_version = version;
  r.answers = Json{{"queue", Json{{"choice", "billing"}, {"confidence", 0.9}}}, {"n", n}};
  r.confidence = 0.9;
  r.source = "mock";
  r.created_at = "2026-12-14T10:26:09.123Z";
  r.state_preview = "{\"n\":" + std::to_string(n) + "}";
  return r;
}

inline Json make_schema(const std::string& id, std::int64_t version = 1) {
  return Json{{"id", id}, {"version", version}, {"questions", Json{{"queue", Json{{"type", "choice"}}}}}};
}

inline std::string file_text(const std::filesystem::path& path) { return read_file(path).value_or(""); }

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline void append_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(file_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Everything a ledger holds, as text that compares equal when two ledgers
// hold the same records, documents and totals.
inline std::string snapshot_of(const std::unordered_map<std::string, DecisionRecord>& records,
                               const std::unordered_map<std::string, Json>& schemas, std::uint64_t hits,
                               std::uint64_t misses) {
  std::vector<std::string> parts;
  for (const auto& [fpr, record] : records) parts.push_back(to_line(PutOp{record}));
  for (const auto& [key, document] : schemas) parts.push_back(key + " " + compact(document));
  std::sort(parts.begin(), parts.end());
  std::string text = "hits=" + std::to_string(hits) + " misses=" + std::to_string(misses) + "\n";
  for (const auto& part : parts) text += part + "\n";
  return text;
}

inline std::string snapshot(Ledger& ledger) {
  return snapshot_of(ledger.records(), ledger.schemas(), ledger.hits(), ledger.misses());
}
inline std::string snapshot(Ledger&& ledger) { return snapshot(ledger); }

// What a full replay of the data directory's ledger.log gives, worked out
// here line by line with nothing of the ledger's engine but its line reader:
// the reference every index is held to. Lines are taken in order; an
// unterminated last line counts when it is valid on its own.
inline std::string full_replay_snapshot(const std::filesystem::path& data_dir) {
  std::unordered_map<std::string, DecisionRecord> records;
  std::unordered_map<std::string, Json> schemas;
  std::uint64_t hits = 0, misses = 0, ops = 0;
  const std::string text = read_file(data_dir / "ledger.log").value_or("");
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto op = from_line(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!op) continue;
    ++ops;
    if (auto* put = std::get_if<PutOp>(&*op)) {
      std::string key = put->r.fingerprint;
      records.insert_or_assign(std::move(key), std::move(put->r));
    } else if (auto* schema = std::get_if<SchemaOp>(&*op)) {
      schemas.insert_or_assign(schema_key_of(schema->s), std::move(schema->s));
    } else if (auto* hit = std::get_if<HitOp>(&*op)) {
      ++hits;
      if (auto it = records.find(hit->fpr); it != records.end()) {
        ++it->second.hits;
        it->second.last_hit_at = hit->at;
      }
    } else if (std::holds_alternative<MissOp>(*op)) {
      ++misses;
    } else if (auto* counters = std::get_if<CountersOp>(&*op)) {
      hits = counters->hits;
      misses = counters->misses;
    } else if (auto* forget = std::get_if<ForgetOp>(&*op)) {
      records.erase(forget->fpr);
    }
  }
  return snapshot_of(records, schemas, hits, misses) + "ops=" + std::to_string(ops) + "\n";
}

// The walks check the index against the file first, so the count of lines
// is read after them: it is the one they found.
inline std::string indexed_snapshot(Ledger& ledger) {
  std::string text = snapshot(ledger);
  return text + "ops=" + std::to_string(ledger.ops()) + "\n";
}
inline std::string indexed_snapshot(Ledger&& ledger) { return indexed_snapshot(ledger); }

// A ledger of 40 decisions whose 41st could not be written (a full disk):
// that one is kept in memory, and the index with it. Its file calls go
// through test_file_ops().
inline Ledger ledger_keeping_a_change_in_memory(const std::filesystem::path& dir) {
  Ledger ledger = open_test_ledger(dir);
  for (std::uint64_t n = 0; n < 40; ++n) ledger.put(make_record(n));
  FileFaults faults;
  faults.add({FileFaults::Call::write, "ledger.log", ENOSPC});
  ledger.put(make_record(40));
  return ledger;
}

// A scratch data directory, and where the ledger's files lie in it.
class LedgerSandboxTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  std::filesystem::path dir = sandbox.data;
  std::filesystem::path log = sandbox.data / "ledger.log";
  std::filesystem::path index = sandbox.data / "ledger.idx";
  std::filesystem::path temporary = sandbox.data / "ledger.log.tmp";  // a rewrite's new file
};

}  // namespace orvex::testkit
