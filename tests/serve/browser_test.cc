// `orvex serve` called from a web page in a real browser (headless Chromium):
// a page on this machine can use it with JSON bodies and the token, a page of
// another site gets nothing and costs nothing. The page is served from a
// loopback port; a foreign site is a host name Chromium maps to 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fakes/fake_http.h"
#include "serve/running_server.h"

namespace orvex {
namespace {

using testkit::RunningServer;
using testkit::Sandbox;
using testkit::start_server;

constexpr const char* kForeignHost = "foreign.test";

// Chromium on the sandbox's PATH, or nothing.
std::optional<std::filesystem::path> find_chromium(const Sandbox& box) {
  std::string_view path = box.env.at("PATH");
  while (!path.empty()) {
    const std::size_t colon = path.find(':');
    const std::filesystem::path candidate = std::filesystem::path(path.substr(0, colon)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
  }
  return std::nullopt;
}

// A page that calls both servers the way web developers write it and writes
// one cell per call into #table: "200" when the call succeeded and the page
// could read the answer, the status otherwise, or "blocked" when the browser
// refused. `api_host` is the name under which the page reaches the servers.
std::string page(const std::string& api_host, int open_port, int guarded_port) {
  return R"(<!doctype html><html><body><pre id="table">running</pre><script>
const body = JSON.stringify({schema: {id: "web.check", version: 1,
  questions: {q: {type: "choice", options: ["a", "b"]}}}, state: {from: "a page"}});
async function cell(port, path, headers, sendBody) {
  try {
    const init = {method: sendBody ? "POST" : "GET", headers};
    if (sendBody) init.body = body;
    const reply = await fetch("http://)" + api_host + R"(:" + port + path, init);
    if (reply.status !== 200) return String(reply.status);
    const answer = await reply.json();
    return "fingerprint" in answer || "decisions" in answer ? "200" : "unreadable";
  } catch (e) {
    return "blocked";
  }
}
(async () => {
  const token = {Authorization: "Bearer tok"};
  const json = {"Content-Type": "application/json"};
  const rows = [];
  for (const [name, path, headers, sendBody] of [
      ["plain", "/decide", {}, true],
      ["json", "/decide", json, true],
      ["auth", "/decide", Object.assign({}, json, token), true],
      ["stats", "/stats", {}, false]]) {
    const open = await cell()" + std::to_string(open_port) + R"(, path, headers, sendBody);
    // The guarded server gets the token with every call.
    const guarded = await cell()" + std::to_string(guarded_port) +
         R"(, path, Object.assign({}, headers, token), sendBody);
    rows.push(name + ": " + open + " " + guarded);
  }
  document.getElementById("table").textContent = rows.join("; ");
})();
</script></body></html>)";
}

struct BrowserRun {
  std::string table;     // the text of #table, or the empty text
  std::string output;    // everything Chromium printed, for failure messages
  std::string document;  // the document as Chromium dumped it
};

// Loads `url` in headless Chromium and reads the table the page wrote.
BrowserRun load_page(const Sandbox& box, const std::filesystem::path& chromium, const std::string& url,
                     const std::vector<std::string>& extra_flags = {}) {
  std::vector<std::string> argv{chromium.string(), "--headless", "--no-sandbox", "--disable-gpu",
                                "--disable-dev-shm-usage", "--no-first-run", "--no-proxy-server",
                                "--user-data-dir=" + (box.tmp / "chromium-profile").string(),
                                // The page's calls run in virtual time, which waits for the network.
                                "--virtual-time-budget=10000"};
  argv.insert(argv.end(), extra_flags.begin(), extra_flags.end());
  argv.insert(argv.end(), {"--dump-dom", url});
  const testkit::RunResult result = testkit::run_program(argv, box.env, box.work);
  static const std::regex kTable(R"(<pre id="table">([^<]*)</pre>)");
  std::smatch found;
  BrowserRun run{"", result.out + result.err};
  if (std::regex_search(result.out, found, kTable)) run.table = found[1];
  run.document = result.out;
  return run;
}

TEST(ServeBrowser, local_page_uses_json_and_the_token_and_a_foreign_page_gets_nothing) {
  Sandbox browser_box;
  const auto chromium = find_chromium(browser_box);
  ASSERT_TRUE(chromium) << "this test needs headless Chromium: install Debian's chromium "
                           "(scripts/bootstrap.sh does)";

  Sandbox open_box;
  Sandbox guarded_box;
  guarded_box.env["ORVEX_SERVE_TOKEN"] = "tok";
  RunningServer open_server = start_server(open_box);
  RunningServer guarded_server = start_server(guarded_box);

  testkit::FakeHttpServer pages;
  pages.reply("GET", "/local.html", {200, page("127.0.0.1", open_server.port, guarded_server.port), "text/html"});
  pages.reply("GET", "/foreign.html",
              {200, page("127.0.0.1", open_server.port, guarded_server.port), "text/html"});

  // A page on another local port: every call works, the token included.
  const BrowserRun local =
      load_page(browser_box, *chromium, "http://localhost:" + std::to_string(pages.port()) + "/local.html");
  EXPECT_EQ(local.table, "plain: 200 200; json: 200 200; auth: 200 200; stats: 200 200") << local.output;

  const std::string open_ledger = open_box.read(open_box.data / "ledger.log");
  const std::string guarded_ledger = guarded_box.read(guarded_box.data / "ledger.log");
  ASSERT_FALSE(open_ledger.empty()) << "the local page's decisions are in the ledger";

  // The foreign site's page, calling the servers by address and by its own name.
  const std::string rules = std::string("--host-resolver-rules=MAP ") + kForeignHost + " 127.0.0.1";
  const std::string foreign_base = "http://" + std::string(kForeignHost) + ":" + std::to_string(pages.port());
  const BrowserRun foreign = load_page(browser_box, *chromium, foreign_base + "/foreign.html", {rules});
  // Simple calls come back 403 (readable, since every answer allows any
  // origin); calls that need a preflight are stopped by the refused preflight.
  EXPECT_EQ(foreign.table, "plain: 403 blocked; json: blocked blocked; auth: blocked blocked; stats: 403 blocked")
      << foreign.output;
  // The foreign name re-pointed at the server itself (DNS rebinding): its
  // pages would be of the server's own origin, so their GETs carry no Origin;
  // the Host check refuses them, as it refuses this navigation.
  const BrowserRun rebound = load_page(
      browser_box, *chromium, "http://" + std::string(kForeignHost) + ":" + std::to_string(open_server.port) + "/stats",
      {rules});
  EXPECT_NE(rebound.document.find(R"({"error":"host not allowed"})"), std::string::npos) << rebound.output;
  EXPECT_EQ(rebound.document.find("decisions"), std::string::npos) << rebound.output;

  EXPECT_EQ(open_box.read(open_box.data / "ledger.log"), open_ledger) << "a foreign page costs nothing";
  EXPECT_EQ(guarded_box.read(guarded_box.data / "ledger.log"), guarded_ledger) << "a foreign page costs nothing";
}

}  // namespace
}  // namespace orvex
