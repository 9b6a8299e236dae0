/*
 * Runs a real httplib server on loopback and sends the requests it routes through one handler.
 * That handler copies the request into a RecordedRequest, and answer() logs it and picks the
 * scripted reply, which is then written to the response. Tests script replies and read the log
 * from their own threads while pool workers serve, so mutex_ guards the log, the handlers and the
 * default reply.
 */
#include "fakes/fake_http.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace orvex::testkit {
namespace {

// Takes unsigned char because std::tolower is undefined for negative values, which a plain char
// may hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  // An absent header and one sent empty both give the empty text; has_header tells them apart.
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(const std::string& name) const { return headers.contains(lower(name)); }

FakeHttpServer::FakeHttpServer(std::size_t threads) : server_(std::make_unique<httplib::Server>()) {
  // Each kept-alive connection holds a worker: a client's pushes in flight
  // need 64 at least; a test that holds more requests open asks for more.
  const std::size_t workers = std::max<std::size_t>(threads, 64);
  server_->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  const auto handle = [this](const httplib::Request& request, httplib::Response& response) {
    RecordedRequest recorded;
    recorded.method = request.method;
    const auto question = request.target.find('?');
    // Without a "?" the npos length takes the whole target; "/a?b=1" gives path "/a" and query
    // "b=1".
    recorded.path = request.target.substr(0, question);
    if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
      // httplib adds these itself; they are not what the client sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      recorded.headers.emplace(lower(name), value);
    }
    recorded.body = request.body;
    recorded.remote_port = request.remote_port;
    const ScriptedReply reply = answer(recorded);
    response.status = reply.status;
    if (reply.cut_off) {
      // Announces one byte more than the body, so even an empty body promises something; the
      // provider then fails at once and the promised bytes never come.
      response.set_content_provider(
          reply.body.size() + 1, reply.content_type,
          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    } else {
      response.set_content(reply.body, reply.content_type);
    }
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  };
  const std::string any = ".*";
  server_->Get(any, handle);
  server_->Post(any, handle);
  server_->Put(any, handle);
  server_->Delete(any, handle);
  server_->Patch(any, handle);
  server_->Options(any, handle);
  // A client that keeps its connection open gets to use it, as a real
  // server lets it (the library's default closes one after five requests).
  server_->set_keep_alive_max_count(100000);
  // Without it a kept-alive client waits on delayed acknowledgements.
  server_->set_tcp_nodelay(true);
  // Binding before the thread starts fixes port_ before url() can be called.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() {
  // Makes listen_after_bind return; the join then keeps the members alive until the serving thread
  // is done with them.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeHttpServer::reply(const std::string& method, const std::string& path, ScriptedReply reply) {
  reply_with(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeHttpServer::reply_with(const std::string& method, const std::string& path,
                                std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mutex_);
  // Scripting the same method and path again replaces the earlier handler.
  handlers_[method + " " + path] = std::move(handler);
}

void FakeHttpServer::reply_default(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

ScriptedReply FakeHttpServer::answer(const RecordedRequest& request) {
  std::function<ScriptedReply(const RecordedRequest&)> handler;
  ScriptedReply fallback;
  {
    std::lock_guard lock(mutex_);
    // Logged before the handler runs, so a request still held in its handler already shows in
    // requests().
    requests_.push_back(request);
    const auto it = handlers_.find(request.method + " " + request.path);
    // Copied so it can run after the lock is released: a handler that blocks, as InFlightGate's
    // does, would otherwise stall every other request. Handlers may therefore run concurrently and
    // must guard their own state.
    if (it != handlers_.end()) handler = it->second;
    fallback = default_reply_;
  }
  return handler ? handler(request) : fallback;
}

}  // namespace orvex::testkit
