// A client connection driven byte by byte, for what ready-made clients never
// do: trickle a head, stall a body, pipeline requests, or just stay idle.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace orvex::testkit {

// A connected socket to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;

  // The header's value, or "(absent)".
  std::string header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "(absent)" : found->second;
  }
};

class RawConnection {
 public:
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False once the server has closed or reset the connection.
  bool send(const std::string& bytes);
  // The next answer (framed by its Content-Length; an answer to HEAD by its
  // head alone), or none when the server closes first or `within` passes.
  std::optional<RawResponse> read_reply(std::chrono::milliseconds within = std::chrono::seconds(20),
                                     bool head_only = false);
  // True when the server closes the connection within `within`, with no
  // bytes of its own before; `left` gets whatever did come.
  bool closed_within(std::chrono::milliseconds within, std::string* left = nullptr);

 private:
  bool fill(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string buffer_;
  bool ended_ = false;
};

}  // namespace orvex::testkit
