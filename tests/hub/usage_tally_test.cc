// Free hits and misses counted in memory: a read of the usage never shows
// fewer than were answered, and a failed write keeps every count.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hub/api.h"
#include "hub/keys.h"
#include "store_double.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

// A store whose usage write waits until the test releases it, or fails.
class HeldUsageStore final : public PassingStore {
 public:
  using PassingStore::PassingStore;
  bool fail_writes = false;

  StoreResult<void> add_usage(const std::map<std::string, Usage>& deltas) override {
    if (fail_writes) return std::unexpected("disk full");
    std::unique_lock lock(mutex_);
    writing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return inner_.add_usage(deltas);
  }
  StoreResult<Usage> usage(const std::string& account) override {
    {
      std::lock_guard lock(mutex_);
      if (writing_ && !released_) read_while_writing_ = true;
      changed_.notify_all();
    }
    return inner_.usage(account);
  }
  void wait_for_write() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return writing_; });
  }
  // Gives a read the chance to come while the write is held (a read that
  // correctly waits for the write never comes), then lets the write finish.
  void release_after_a_read_or(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience, [&] { return read_while_writing_; });
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false, released_ = false, read_while_writing_ = false;
};

class UsageTallyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    real = open_store("sqlite:" + (sandbox.root / "hub.db").string()).value();
    held = std::make_unique<HeldUsageStore>(*real);
    key = new_key();
    account = real->create_account(key_digest(key), std::nullopt).value();
  }
  ApiReply send(const std::string& method, const std::string& path, const std::string& body = "") {
    return handle_request({method, path, "Bearer " + key, body, "127.0.0.1"}, *held, state);
  }
  void miss(int times) {
    const std::string body = R"({"fingerprint":")" + std::string(64, 'e') + R"(","model":"m","schema_id":"s"})";
    for (int i = 0; i < times; ++i) ASSERT_EQ(send("POST", "/api/v1/recall", body).status, 200);
  }

  testkit::Sandbox sandbox;
  std::unique_ptr<Store> real;
  std::unique_ptr<HeldUsageStore> held;
  std::string key, account;
  ServiceState state;
};

TEST_F(UsageTallyTest, a_read_during_a_flush_shows_every_answered_recall) {
  miss(5);
  std::thread flusher([&] { EXPECT_TRUE(state.usage.flush(*held)); });
  held->wait_for_write();
  Json read_during;
  std::thread reader([&] { read_during = send("GET", "/api/v1/usage").body; });
  held->release_after_a_read_or(std::chrono::milliseconds(500));
  reader.join();
  flusher.join();
  EXPECT_EQ(read_during["misses"], 5) << read_during.dump();
  EXPECT_EQ(read_during["recalls"], 5);
  // Once written, the counts are in the store and no longer pending: not twice.
  EXPECT_EQ(send("GET", "/api/v1/usage").body["misses"], 5);
  EXPECT_EQ(real->usage(account).value().misses, 5);
}

TEST_F(UsageTallyTest, a_failed_flush_keeps_every_count_pending) {
  miss(3);
  const std::string hit_account = real->create_account(key_digest(new_key()), std::nullopt).value();
  state.usage.count(hit_account, true);
  held->fail_writes = true;
  EXPECT_FALSE(state.usage.flush(*held));
  miss(1);  // counted after the failure: added to what was put back
  const Usage kept = state.usage.pending(account);
  EXPECT_EQ(kept.misses, 4);
  EXPECT_EQ(kept.recalls, 4);
  EXPECT_EQ(state.usage.pending(hit_account).hits, 1);
  held->fail_writes = false;
  held->release_after_a_read_or(std::chrono::milliseconds(0));
  ASSERT_TRUE(state.usage.flush(*held));
  EXPECT_EQ(real->usage(account).value().misses, 4);
  EXPECT_EQ(real->usage(hit_account).value().hits, 1);
  EXPECT_EQ(state.usage.pending(account).recalls, 0);
}

}  // namespace
}  // namespace orvex::hub
