// When the ledger believes its index, and what it must not lose when it
// stops believing it: a file touched by anything but a write through the
// index is indexed afresh however little shows of the touch (same size, the
// modification time put back, a foreign line landing in the very moment of
// an append), and indexing afresh never drops a change that is held only in
// memory because the disk was full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_faults.h"
#include "ledger_fixture.h"

namespace orvex {
namespace {

using testkit::file_text;
using testkit::fingerprint;
using testkit::full_replay_snapshot;
using testkit::indexed_snapshot;
using testkit::make_record;
using testkit::write_text;

class LedgerTrustTest : public testkit::LedgerSandboxTest {};

struct stat stat_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info;
}

// Rewrites `from` as `to` (same length) in place, as an editor that keeps
// the file would.
void edit_in_place(int fd, const std::string& text, const std::string& from, const std::string& to) {
  const std::size_t at = text.rfind(from);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(from.size(), to.size());
  ASSERT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)), static_cast<ssize_t>(to.size()));
}

// The index keeps the hits itself: an edit that moves a hit line to another
// record, at the same size and with the modification time put back, shows
// only in the file's change time, which must be enough to make the ledger
// index the file afresh.
TEST_F(LedgerTrustTest, same_size_edit_of_a_hit_line_with_its_time_put_back_is_noticed) {
  Ledger ledger = testkit::open_test_ledger(dir);
  for (std::uint64_t n = 0; n < 3; ++n) ledger.put(make_record(n));
  ledger.record_hit(fingerprint(1));
  ledger.record_hit(fingerprint(1));
  const struct stat left = stat_of(log);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  edit_in_place(fd, file_text(log), "\"fpr\":\"" + fingerprint(1), "\"fpr\":\"" + fingerprint(2));
  const timespec times[2] = {{0, UTIME_OMIT}, left.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
  const struct stat now = stat_of(log);
  ASSERT_EQ(now.st_size, left.st_size);
  ASSERT_EQ(now.st_mtim.tv_nsec, left.st_mtim.tv_nsec);

  const std::string expected = full_replay_snapshot(dir);
  ledger.sync();
  EXPECT_EQ(indexed_snapshot(ledger), expected);
  EXPECT_EQ(ledger.lookup(fingerprint(1))->hits, 1u);
  EXPECT_EQ(ledger.lookup(fingerprint(2))->hits, 1u);
  EXPECT_EQ(indexed_snapshot(testkit::open_test_ledger(dir)), expected);
}

// A writer that does not take the lock (a plain >>) appends in the very
// moment the ledger appends: the file then holds more than the ledger wrote,
// and the index must not claim to cover a line it never read.
struct ForeignAppend {
  static inline std::filesystem::path path;
  static inline std::string line;
  static inline bool armed = false;
  static inline FileOps real{};
  static ssize_t write(int fd, const void* bytes, std::size_t size) {
    const ssize_t n = real.write(fd, bytes, size);
    if (armed) {
      armed = false;
      const int other = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_EQ(::write(other, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(other);
    }
    return n;
  }
};

TEST_F(LedgerTrustTest, line_appended_by_another_writer_during_an_append_is_indexed) {
  Ledger ledger = testkit::open_test_ledger(dir);
  for (std::uint64_t n = 0; n < 3; ++n) ledger.put(make_record(n));
  ForeignAppend::path = log;
  ForeignAppend::line = to_line(PutOp{make_record(77)}) + "\n";
  ForeignAppend::real = testkit::file_ops_in_use();
  testkit::file_ops_in_use().write = ForeignAppend::write;
  ForeignAppend::armed = true;
  ledger.put(make_record(3));
  testkit::file_ops_in_use() = ForeignAppend::real;
  EXPECT_FALSE(ForeignAppend::armed);

  const std::string expected = full_replay_snapshot(dir);
  ASSERT_NE(expected.find(fingerprint(77)), std::string::npos);
  EXPECT_EQ(indexed_snapshot(ledger), expected);
  EXPECT_TRUE(ledger.lookup(fingerprint(77)).has_value());
  EXPECT_EQ(indexed_snapshot(testkit::open_test_ledger(dir)), expected);
}

// A change kept in memory on a full disk, and then the file changes under
// the ledger (another process appends, or rewrites it): the ledger indexes
// the file afresh, and the kept change must still be there, and reach the
// file once there is room.
TEST_F(LedgerTrustTest, change_kept_in_memory_survives_indexing_the_file_afresh) {
  struct Touch {
    const char* name;
    void (*apply)(const std::filesystem::path& dir);
  };
  const std::vector<Touch> touches = {
      {"another ledger appends", [](const std::filesystem::path& dir) { Ledger::open(dir).record_miss(); }},
      {"a line appended by hand",
       [](const std::filesystem::path& dir) { testkit::append_text(dir / "ledger.log", "{\"t\":\"miss\"}\n"); }},
  };
  for (const Touch& touch : touches) {
    SCOPED_TRACE(touch.name);
    std::filesystem::remove_all(dir);
    ::testing::internal::CaptureStderr();  // the one line saying the index moved to memory
    Ledger ledger = testkit::ledger_keeping_a_change_in_memory(dir);
    ASSERT_TRUE(ledger.lookup(fingerprint(40)).has_value());
    touch.apply(dir);
    ledger.sync();
    EXPECT_TRUE(ledger.lookup(fingerprint(40)).has_value());
    EXPECT_EQ(ledger.record_count(), 41u);
    EXPECT_EQ(ledger.misses(), 1u);
    for (std::uint64_t n = 0; n < 60; ++n) ledger.record_hit(fingerprint(n % 40));  // past the rule
    ::testing::internal::GetCapturedStderr();
    const auto kept = Ledger::open(dir).lookup(fingerprint(40));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(put_line(*kept), put_line(make_record(40)));
    EXPECT_EQ(Ledger::open(dir).misses(), 1u);
  }
}

}  // namespace
}  // namespace orvex
