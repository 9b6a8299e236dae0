// Decision, schema and listing writes that arrive together share one commit;
// each is answered only once it is committed, and a hub killed while groups
// commit keeps every write it acknowledged. On both stores.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

#include "hub/api.h"
#include "hub/keys.h"
#include "hub_fixture.h"
#include "store_double.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

// Holds the first group's commit until released, and notes every group's size.
struct GroupGate {
  // Guards every field below. Writer threads touch them inside write_group and the test thread
  // takes the lock to wait or release; sizes is read without it only once the writers are joined.
  std::mutex mutex;
  std::condition_variable changed;
  bool first_taken = false, first_entered = false, released = false;
  // One entry for each write_group call that reaches the gate, in order of arrival.
  std::vector<std::size_t> sizes;
};

// Several stores may share one gate, since each request wraps its own connection. The state
// therefore sits outside and is held by reference, and the gate must outlive the stores.
class GatedStore : public PassingStore {
 public:
  GatedStore(Store& inner, GroupGate& gate) : PassingStore(inner), gate_(gate) {}
  StoreResult<std::vector<WriteOutcome>> write_group(const std::vector<GroupWrite>& writes) override {
    {
      // The lock covers only the bookkeeping, so the real commit below runs without it. While the
      // first group waits, the condition variable gives the mutex up, which lets the test thread
      // set released.
      std::unique_lock lock(gate_.mutex);
      gate_.sizes.push_back(writes.size());
      if (!gate_.first_taken) {
        // Set before the wait, so a later group passes straight through even if the first is still
        // held.
        gate_.first_taken = gate_.first_entered = true;
        gate_.changed.notify_all();
        gate_.changed.wait(lock, [&] { return gate_.released; });
      }
    }
    return PassingStore::write_group(writes);
  }

 private:
  GroupGate& gate_;
};

class WriteGroupsTest : public ::testing::TestWithParam<Backend> {};

// The one character is repeated 64 times to fill the fingerprint, so 'a' and 'b' give two distinct
// decisions that are otherwise equal.
std::string decision_body(char fingerprint) {
  return Json{{"answers", {{"q", "a"}}}, {"confidence", nullptr}, {"fingerprint", std::string(64, fingerprint)},
              {"model", "m"},           {"schema_id", "s"},       {"schema_version", 1}}
      .dump();
}

TEST_P(WriteGroupsTest, writes_that_wait_for_a_commit_share_the_next_one) {
  testkit::Sandbox sandbox;
  const std::string url = fresh_store_url(GetParam(), sandbox.root);
  auto setup = open_store(url).value();
  const std::string key = new_key();
  const std::string account = setup->create_account(key_digest(key), std::nullopt).value();
  ASSERT_EQ(setup->put_schema("s", 1, R"({"id":"s"})", account).value(), SchemaPut::stored);
  ServiceState state;
  GroupGate gate;
  constexpr int kFollowers = 5;
  // Sized before the threads start; each thread writes only its own slot, so no lock is needed.
  std::vector<int> statuses(kFollowers + 1);
  const auto put = [&](int index, char fingerprint) {
    auto own = open_store(url).value();  // a connection per request, as the server's pool gives
    GatedStore gated(*own, gate);
    statuses[static_cast<std::size_t>(index)] =
        handle_request({"PUT", "/api/v1/decisions", "Bearer " + key, decision_body(fingerprint), "127.0.0.1"}, gated,
                       state)
            .status;
  };
  std::vector<std::thread> threads;
  threads.emplace_back(put, 0, 'a');
  {
    // No follower starts until the first write is inside its commit. Otherwise one could join the
    // first group and the sizes would no longer be 1 and 5.
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.first_entered; });
  }
  // i runs from 1 to 5, which gives the fingerprints 'b' to 'f'; 'a' is the held write.
  for (int i = 1; i <= kFollowers; ++i) threads.emplace_back(put, i, static_cast<char>('a' + i));
  while (state.writes.waiting() < kFollowers) std::this_thread::yield();
  {
    // Reached only when all five followers are queued, as an earlier release could split them into
    // smaller groups. The flag changes under the mutex so the waiting thread cannot check it, miss
    // the notify and sleep on.
    std::lock_guard lock(gate.mutex);
    gate.released = true;
  }
  gate.changed.notify_all();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(gate.sizes, (std::vector<std::size_t>{1, kFollowers}));
  for (int status : statuses) EXPECT_EQ(status, 200);
  for (int i = 0; i <= kFollowers; ++i) {
    // Read back through the setup connection, which made none of these writes, so a hit shows the
    // decision reached the store.
    const RecallOutcome own =
        setup->recall({account, std::string(64, static_cast<char>('a' + i)), "m", "s", std::nullopt}).value();
    EXPECT_EQ(own.kind, RecallOutcome::Kind::hit) << i;
  }
}

// A group that fails is tried write by write: one bad write does not cost the
// others theirs.
class OneBadWriteStore final : public GatedStore {
 public:
  using GatedStore::GatedStore;
  // Counts refused groups of two or more; a bad write refused on its own is left out.
  int groups_refused = 0;
  StoreResult<std::vector<WriteOutcome>> write_group(const std::vector<GroupWrite>& writes) override {
    // The check comes before the gate and the real store, so a refused group leaves no trace in
    // either. For a, b and c together the count becomes 1; tried singly, a and c pass and b is
    // refused without being counted.
    for (const GroupWrite& write : writes) {
      const auto* decision = std::get_if<Decision>(&write);
      if (decision && decision->fingerprint == std::string(64, 'b')) {
        if (writes.size() > 1) ++groups_refused;
        return std::unexpected(StoreError("refused", StoreError::Kind::refused));
      }
    }
    return GatedStore::write_group(writes);
  }
};

TEST_P(WriteGroupsTest, a_failed_group_is_retried_write_by_write) {
  testkit::Sandbox sandbox;
  auto store = open_store(fresh_store_url(GetParam(), sandbox.root)).value();
  GroupGate gate;
  OneBadWriteStore picky(*store, gate);
  ASSERT_EQ(store->put_schema("s", 1, R"({"id":"s"})", "p").value(), SchemaPut::stored);
  WriteGroups groups;
  const auto write = [](char c) { return GroupWrite{Decision{"p", std::string(64, c), "m", "s", 1, "{}", std::nullopt}}; };
  // 'x' holds the first commit while a, b and c wait, so they make one group.
  std::thread first([&] { EXPECT_TRUE(groups.submit(picky, write('x'))); });
  {
    std::unique_lock lock(gate.mutex);
    gate.changed.wait(lock, [&] { return gate.first_entered; });
  }
  // Each slot stays empty until its thread has an outcome to put there, and no two threads share
  // one.
  std::vector<std::optional<StoreResult<WriteOutcome>>> results(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = groups.submit(picky, write(static_cast<char>('a' + i))); });
  while (groups.waiting() < 3) std::this_thread::yield();
  {
    std::lock_guard lock(gate.mutex);
    gate.released = true;
  }
  gate.changed.notify_all();
  first.join();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(picky.groups_refused, 1);
  EXPECT_TRUE(*results[0]);
  // An assert, because the next line reads error(), which needs a failed result.
  ASSERT_FALSE(*results[1]);
  EXPECT_EQ(results[1]->error().kind, StoreError::Kind::refused);
  EXPECT_TRUE(*results[2]);
  for (char c : {'x', 'a', 'c'}) {
    EXPECT_EQ(store->recall({"p", std::string(64, c), "m", "s", std::nullopt}).value().kind,
              RecallOutcome::Kind::hit);
  }
}

// Notes the size of every group committed through it.
class CountingStore final : public PassingStore {
 public:
  using PassingStore::PassingStore;
  StoreResult<std::vector<WriteOutcome>> write_group(const std::vector<GroupWrite>& writes) override {
    // Added before the commit is tried, so a group that failed and was retried would be counted
    // again and push the total above the number of writes.
    committed += writes.size();
    ++groups;
    return PassingStore::write_group(writes);
  }
  std::atomic<std::size_t> committed = 0, groups = 0;
};

TEST_P(WriteGroupsTest, many_writers_at_once_each_get_their_own_write_committed_once) {
  testkit::Sandbox sandbox;
  const std::string url = fresh_store_url(GetParam(), sandbox.root);
  auto setup = open_store(url).value();
  ASSERT_EQ(setup->put_schema("s", 1, R"({"id":"s"})", "p").value(), SchemaPut::stored);
  WriteGroups groups;
  constexpr int kWriters = 24, kEach = 25;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> writers;
  std::vector<std::unique_ptr<CountingStore>> counted;
  std::vector<std::unique_ptr<Store>> own;  // a connection per writer, as the server's pool gives
  // Both vectors are complete before any writer starts, since growing them while a thread indexes
  // counted would be a race. The stores are held by pointer, so the references to them survive the
  // growth.
  for (int w = 0; w < kWriters; ++w) {
    own.push_back(open_store(url).value());
    counted.push_back(std::make_unique<CountingStore>(*own.back()));
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        char hex[65];
        // Two 32-digit halves and the closing null fill the 65 bytes. Writer 1 with i = 10 gives a
        // first half ending in 1 and a second ending in a, so no two pairs collide.
        std::snprintf(hex, sizeof hex, "%032x%032x", w, i);
        auto outcome =
            groups.submit(*counted[static_cast<std::size_t>(w)], Decision{"p", hex, "m", "s", 1, "{}", std::nullopt});
        if (!outcome || !std::holds_alternative<DecisionPut>(*outcome)) ++wrong;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(wrong.load(), 0);
  std::size_t committed = 0;
  // Summed over every store, because a group may be committed through the connection of any writer
  // in it. The total must be 24 * 25 = 600.
  for (const auto& store : counted) committed += store->committed;
  EXPECT_EQ(committed, std::size_t{kWriters * kEach});  // none twice, none left out
  EXPECT_EQ(groups.waiting(), 0u);
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) {
      char hex[65];
      std::snprintf(hex, sizeof hex, "%032x%032x", w, i);
      ASSERT_EQ(setup->recall({"p", hex, "m", "s", std::nullopt}).value().kind, RecallOutcome::Kind::hit) << hex;
    }
  }
}

TEST_P(WriteGroupsTest, a_hub_killed_while_groups_commit_keeps_every_acknowledged_write) {
  testkit::Sandbox dir;
  const std::string url = fresh_store_url(GetParam(), dir.root);
  auto hub = std::make_unique<HubProcess>(url, dir.home);
  const HttpReply minted = hub->call("POST", "/api/v1/keys", Json::object());
  const std::string key = minted.body.value("key", ""), account = minted.body.value("account", "");
  const Json schema{{"id", "s"}, {"version", 1}, {"questions", {{"q", {{"type", "choice"}}}}}};
  ASSERT_EQ(hub->call("POST", "/api/v1/schemas", Json{{"schema", schema}}, key).status, 201);
  std::mutex mutex;
  std::set<std::string> acknowledged;
  std::atomic<int> sent = 0;
  std::vector<std::thread> pushers;
  for (int t = 0; t < 12; ++t) {
    pushers.emplace_back([&, t] {
      // No upper bound: a pusher goes on until a reply is not 200, which the kill brings about.
      for (int i = 0;; ++i) {
        char hex[65];
        std::snprintf(hex, sizeof hex, "%032x%032x", t, i);
        const Json body{{"answers", {{"q", "a"}}}, {"fingerprint", hex}, {"model", "m"},
                        {"schema_id", "s"},        {"schema_version", 1}};
        ++sent;
        const HttpReply reply = hub->call("PUT", "/api/v1/decisions", body, key);
        if (reply.status != 200) return;  // the hub is gone
        // Noted only after a 200. A write cut off in mid-request may or may not be stored, and the
        // test asks nothing of it.
        std::lock_guard lock(mutex);
        acknowledged.insert(hex);
      }
    });
  }
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Taken after the sleep and dropped on each turn, so the pushers can record their replies
    // between polls.
    std::lock_guard lock(mutex);
    if (acknowledged.size() >= 300) break;
  }
  // Killed while the pushers are still sending, so requests can be in flight. It must come before
  // the joins, as the pushers stop only when the hub no longer answers.
  hub->kill9();
  for (auto& pusher : pushers) pusher.join();
  hub->stop();
  // Opened directly rather than through a new hub, so the recalls show what the store itself kept.
  auto store = open_store(url).value();
  std::size_t missing = 0;
  for (const std::string& fingerprint : acknowledged) {
    if (store->recall({account, fingerprint, "m", "s", std::nullopt}).value().kind != RecallOutcome::Kind::hit)
      ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged";
  EXPECT_TRUE(store->money_totals().value().balanced());
}

// Runs each test above once per backend.
INSTANTIATE_TEST_SUITE_P(Stores, WriteGroupsTest, ::testing::Values(Backend::sqlite, Backend::postgres), backend_name);

}  // namespace
}  // namespace orvex::hub
