#include "support/trickling_clients.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvex::testkit {

TricklingClients::TricklingClients(int port, int count, std::string head, std::chrono::milliseconds pace)
    : port_(port), head_(std::move(head)), pace_(pace), clients_(static_cast<std::size_t>(count)) {
  // Every connection is open, with its first byte sent, before the constructor returns.
  for (Client& client : clients_) step(client);
  thread_ = std::thread([this] { run(); });
}

TricklingClients::~TricklingClients() {
  stop_ = true;
  thread_.join();
  for (Client& client : clients_) {
    if (client.fd >= 0) ::close(client.fd);
  }
}

void TricklingClients::run() {
  while (!stop_) {
    for (Client& client : clients_) step(client);
    // Slept in small steps, so that the clients end soon when asked.
    for (auto slept = std::chrono::milliseconds(0); slept < pace_ && !stop_; slept += std::chrono::milliseconds(20)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void TricklingClients::drop(Client& client) {
  ::close(client.fd);
  client.fd = -1;
  --open_;
  ++reopened_;
}

// One more byte on the client's connection, after opening it again if the
// server has closed or answered it.
void TricklingClients::step(Client& client) {
  if (client.fd >= 0) {
    pollfd entry{client.fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) drop(client);
  }
  if (client.fd < 0) {
    client.fd = connect_loopback(port_);
    client.sent = 0;
    if (client.fd < 0) return;
    ++open_;
  }
  const std::string next = client.sent == 0 ? head_ : "s";
  if (::send(client.fd, next.data(), next.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(next.size())) {
    drop(client);
    return;
  }
  client.sent += next.size();
}

}  // namespace orvex::testkit
