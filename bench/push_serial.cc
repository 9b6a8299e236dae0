// The catalogue push one request at a time, each on a connection of its own:
// how `orvex publish --remote` sent a cache before it sent several requests
// at once over kept-alive connections. bench/hub.bench.sh runs it beside the
// command on the same ledger, so the two figures come from the same run.
// Usage: push_serial <data dir>, with ORVEX_API_URL and ORVEX_API_KEY set.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "commons/hosted.h"
#include "main/remote_push.h"

int main(int argc, char** argv) {
  const char* url = std::getenv("ORVEX_API_URL");
  const char* key = std::getenv("ORVEX_API_KEY");
  if (argc != 2 || url == nullptr || key == nullptr) {
    std::fprintf(stderr, "usage: ORVEX_API_URL=… ORVEX_API_KEY=… push_serial <data dir>\n");
    return 2;
  }
  const orvex::HostedConfig config = orvex::hosted_config(url, std::string(key));
  std::size_t pushed = 0;
  for (const orvex::PushGroup& group : orvex::decisions_to_push(argv[1], std::nullopt)) {
    if (auto reply = orvex::hosted_request(config, "POST", "/v1/schemas", orvex::Json{{"schema", group.schema}}); !reply) {
      std::fprintf(stderr, "push_serial: %s\n", reply.error().c_str());
      return 1;
    }
    for (const orvex::Json& body : group.decisions) {
      if (auto reply = orvex::hosted_request(config, "PUT", "/v1/decisions", body); !reply) {
        std::fprintf(stderr, "push_serial: %s\n", reply.error().c_str());
        return 1;
      }
      ++pushed;
    }
  }
  std::printf("%zu\n", pushed);
  return 0;
}
