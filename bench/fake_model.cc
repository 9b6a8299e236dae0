// A stand-in decision model for the fleet benchmark: answers every
// POST /v1/decide after a fixed delay, as a real model takes its time, and
// counts the requests (GET /count); up to 256 calls at once. Binds 127.0.0.1 on a free port and prints
// it on the first line of standard output. Usage: fake_model <delay-ms>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 0;
  std::atomic<long> asked{0};
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(256); };
  server.Post("/v1/decide", [&](const httplib::Request&, httplib::Response& response) {
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    response.set_content(R"({"answers":{"queue":{"choice":"billing","confidence":0.9}}})", "application/json");
  });
  server.Get("/count", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::to_string(asked.load()) + "\n", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
