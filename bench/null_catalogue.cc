// A stand-in catalogue for the push benchmark: answers every request at once
// ({"key":"k","account":"bench"} to minting, {} to anything else), so that a
// push against it measures the client alone. Binds 127.0.0.1 on a free port
// and prints it on the first line of standard output. Usage: null_catalogue
#include <httplib.h>

#include <cstdio>

int main() {
  httplib::Server server;
  // Each kept-alive connection holds a worker: more than the client's pushes in flight.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(1000000);
  server.Post("/api/v1/keys", [](const httplib::Request&, httplib::Response& response) {
    response.status = 201;
    response.set_content(R"({"account":"bench","key":"k"})", "application/json");
  });
  const auto answer = [](const httplib::Request&, httplib::Response& response) {
    response.set_content("{}", "application/json");
  };
  server.Post(".*", answer);
  server.Put(".*", answer);
  server.Get(".*", answer);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
