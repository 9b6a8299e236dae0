// A model server for the server's tests whose calls wait inside it until the
// test opens the gate, so that tests can hold calls in flight without
// depending on how fast the machine is.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "fakes/fake_http.h"

namespace orvex::testkit {

inline constexpr const char* kHeldModelReply = R"({"answers":{"queue":{"choice":"tech","confidence":0.7}}})";

// A model server whose calls wait inside it until the test opens the gate;
// it tells how many are inside now and at most, and how many came in all.
class HeldModel {
 public:
  // `reply` makes the answer of the n-th call (from 0); `held` says which
  // requests wait for the gate (all, without it).
  explicit HeldModel(std::function<ScriptedReply(int call)> reply = nullptr,
                     std::function<bool(const RecordedRequest&)> held = nullptr)
      : server_(320) {
    server_.reply_with("POST", "/v1/decide", [this, reply, held](const RecordedRequest& request) {
      if (held && !held(request)) {
        std::lock_guard lock(mutex_);
        ++calls_;
        return reply ? reply(-1) : ScriptedReply{200, kHeldModelReply};
      }
      std::unique_lock lock(mutex_);
      const int call = calls_++;
      peak_ = std::max(peak_, ++inside_);
      changed_.notify_all();
      changed_.wait(lock, [this] { return open_; });
      --inside_;
      changed_.notify_all();
      return reply ? reply(call) : ScriptedReply{200, kHeldModelReply};
    });
  }
  ~HeldModel() { open(); }

  std::string url() const { return server_.url("/v1/decide"); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` calls are inside at once; false if they never are
  // (a server that asks one at a time gets there only for 1).
  bool wait_inside(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= count; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int peak() {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  FakeHttpServer server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int peak_ = 0;
  int calls_ = 0;
};

}  // namespace orvex::testkit
