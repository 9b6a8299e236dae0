// A scripted HTTP server on 127.0.0.1 for tests: it records every request it
// receives and answers each with the reply a test scripted for its method and
// path (or a default), so backends, the catalogue and bundle hosts can be faked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace orvex::testkit {

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query string
  std::string query;  // the text after "?", if any
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  int remote_port = 0;  // the client's side of the connection: one per connection

  // The first value of a header (name in any case), or the empty text.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers = {};  // sent besides the content type
  // The connection is closed after the head, before the body it announced:
  // the client sees a dropped connection, not a reply.
  bool cut_off = false;
};

class FakeHttpServer {
 public:
  // Binds 127.0.0.1 on a free port and starts serving on a thread of its own,
  // answering up to `threads` requests at once (at least 64).
  explicit FakeHttpServer(std::size_t threads = 0);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

  // The reply for one method and path (compared exactly, query string aside).
  void reply(const std::string& method, const std::string& path, ScriptedReply reply);
  // A reply computed from the request, for one method and path.
  void reply_with(const std::string& method, const std::string& path,
                  std::function<ScriptedReply(const RecordedRequest&)> handler);
  // The reply for everything not scripted; 404 {"error":"not scripted"} unless set.
  void reply_default(ScriptedReply reply);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;

 private:
  ScriptedReply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::map<std::string, std::function<ScriptedReply(const RecordedRequest&)>> handlers_;  // "METHOD path"
  ScriptedReply default_reply_{404, R"({"error":"not scripted"})", "application/json"};
};

}  // namespace orvex::testkit
