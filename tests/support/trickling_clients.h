// Clients that hold a server's connections by sending their request heads a
// byte at a time and never ending them: the load a slow or hostile network
// puts on a server's doors.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_connection.h"

namespace orvex::testkit {

class TricklingClients {
 public:
  // `count` connections, each sending `head` and then one more byte of a
  // header value every `pace`, so the head never ends. A connection the
  // server closes (or answers) is opened again, so the load lasts until the
  // clients are destroyed.
  TricklingClients(int port, int count, std::string head,
                   std::chrono::milliseconds pace = std::chrono::milliseconds(500));
  ~TricklingClients();
  TricklingClients(const TricklingClients&) = delete;
  TricklingClients& operator=(const TricklingClients&) = delete;

  // Connections open now.
  int open() const { return open_; }
  // Connections the server closed, each since opened again.
  int reopened() const { return reopened_; }

 private:
  struct Client {
    int fd = -1;
    std::size_t sent = 0;
  };
  void run();
  void step(Client& client);
  void drop(Client& client);

  const int port_;
  const std::string head_;
  const std::chrono::milliseconds pace_;
  std::vector<Client> clients_;
  std::atomic<int> open_ = 0;
  std::atomic<int> reopened_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace orvex::testkit
