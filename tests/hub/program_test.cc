// orvex-hub as a program: its commands, options and the HTTP it accepts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hub_fixture.h"
#include "support/run.h"

namespace orvex::hub {
namespace {

using testkit::RunResult;

// Runs the hub binary as a child process and checks it from outside: exit codes, printed text,
// files left on disk and HTTP replies. HubProgramTest runs one command to its end inside a
// sandbox. Tests that need a serving hub start a HubProcess on a database file in that sandbox, so
// commands and server share state through the file. HubHttpTest puts such a server into the
// fixture, and RawConnection sends it bytes below the level of an HTTP client. Operator commands
// refuse a missing database named to them, so a test must first make the file by serving or with
// --create.
class HubProgramTest : public ::testing::Test {
 protected:
  RunResult hub(const std::vector<std::string>& args, std::map<std::string, std::string> extra_env = {}) const {
    std::vector<std::string> argv{hub_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", sandbox.home.string()}};
    // merge moves over just the names that env lacks, so PATH and HOME above win over entries of
    // the same name in extra_env.
    env.merge(extra_env);
    return testkit::run_program(argv, env, sandbox.work);
  }

  // gtest builds a new fixture object for each test, so the default store under this home is not
  // carried from one test to the next.
  testkit::Sandbox sandbox;
};

TEST_F(HubProgramTest, help_lists_commands_options_and_variables) {
  for (const std::string word : {"help", "--help"}) {
    const RunResult result = hub({word});
    EXPECT_EQ(result.exit_code, 0);
    for (const std::string part : {"serve", "--port", "--host", "--db", "--mint", "--deposits", "key new", "deposit",
                                   "accounts", "--create", "ORVEX_HUB_DB", "ORVEX_HUB_DIR", "ORVEX_HUB_METRICS"}) {
      EXPECT_NE(result.out.find(part), std::string::npos) << part;
    }
  }
  // A wrong command is a usage error: exit code 2 with the message at the very start of stderr,
  // while asking for help exits with 0.
  const RunResult unknown = hub({"nope"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_TRUE(unknown.err.starts_with("orvex-hub: unknown command \"nope\"")) << unknown.err;
}

TEST_F(HubProgramTest, operator_commands_make_keys_credit_wallets_and_list_accounts) {
  // The default store lives in ~/.orvex-hub, created owner-only.
  RunResult result = hub({"key", "new", "--account", "team-a"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("account team-a\nkey ohk_")) << result.out;
  struct stat info {};
  ASSERT_EQ(::stat((sandbox.home / ".orvex-hub").c_str(), &info), 0);
  // The directory must have exactly mode 0700. For the file below, only the group and other bits
  // are checked, so 0600 passes.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((sandbox.home / ".orvex-hub" / "hub.db").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // Amounts go in as whole micros and come out in units of a million: 2500000 is printed as
  // 2.500000.
  result = hub({"deposit", "team-a", "2500000"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "team-a: balance 2.500000\n");
  result = hub({"accounts"});
  EXPECT_NE(result.out.find("team-a"), std::string::npos);
  EXPECT_NE(result.out.find("2.500000"), std::string::npos);

  // Each row pairs a command line with a part of the message it must give. The account team-a
  // exists by now, so its bad amounts fail on the amount and not on the name. Options are checked
  // per command: --port is known to serve and still refused for key.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"deposit", "nobody", "5"}, "no account nobody"},
           {{"deposit", "team-a", "0"}, "MICROS must be"},
           {{"deposit", "team-a", "1.5"}, "MICROS must be"},
           {{"deposit", "team-a", "1000000000001"}, "MICROS must be"},
           {{"deposit", "team-a"}, "usage: orvex-hub deposit"},
           {{"key", "new", "--account", "../x"}, "--account must be"},
           {{"serve", "--port", "70000"}, "--port must be"},
           {{"serve", "--mint", "sometimes"}, "--mint must be open or operator"},
           {{"serve", "--db", "mysql://x"}, "--db must be"},
           {{"serve", "--bogus"}, "unknown option --bogus"},
           {{"key", "new", "--port", "3"}, "unknown option --port for key"},
           {{"deposit", "team-a", "5", "--mint", "open"}, "unknown option --mint for deposit"},
           {{"accounts", "--account", "x"}, "unknown option --account for accounts"},
           {{"serve", "--create"}, "unknown option --create for serve"},
           {{"accounts", "--create=yes"}, "--create takes no value"}}) {
    result = hub(args);
    EXPECT_EQ(result.exit_code, 2) << args[0];
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
  }
  // ORVEX_HUB_DB chooses the store when --db is absent; a file it names must
  // exist unless --create says to make it.
  const std::map<std::string, std::string> other{{"ORVEX_HUB_DB", "sqlite:" + (sandbox.root / "other.db").string()}};
  result = hub({"accounts"}, other);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(result.err.find("no catalogue database at " + (sandbox.root / "other.db").string()), std::string::npos)
      << result.err;
  // The same variable with --create makes the file, and the new store has nothing to list.
  result = hub({"accounts", "--create"}, other);
  EXPECT_EQ(result.out, "no accounts\n");
}

// The operator's check of the money rules: the totals, and an exit code a
// cron job can act on.
TEST_F(HubProgramTest, audit_prints_the_totals_and_fails_when_they_do_not_balance) {
  const std::string url = "sqlite:" + (sandbox.root / "hub.db").string();
  {
    // The inner scope ends the server object before the audit and the direct SQL edits below use
    // the file.
    HubProcess server(url, sandbox.home);
    const Market market = make_market(server, 700, 5'000);
    ASSERT_EQ(server.call("POST", "/api/v1/recall", market.recall_body(), market.buyer_key).status, 200);
  }
  RunResult result = hub({"audit", "--db", url});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The buyer deposits 5,000 micros and pays 700 for one recall, which leaves 4,300. The 700 shows
  // up as charges and as earnings but not in the balances, so earnings are kept apart from wallet
  // balances.
  EXPECT_EQ(result.out,
            "deposits                    0.005000\n"
            "balances                    0.004300\n"
            "charges                     0.000700\n"
            "earnings                    0.000700\n"
            "charges made                       1\n"
            "lowest balance              0.000000\n"
            "balanced: deposits = balances + charges, charges = earnings\n");
  // sql breaks one of the two equalities, undo reverses it, and said is how the output must then
  // end.
  struct Broken {
    const char* sql;
    const char* undo;
    const char* said;
  };
  // The first row makes 4,301 + 700 = 5,001 against deposits of 5,000; the second makes earnings
  // 699 against charges of 700. Both changed values stay above 0, so the WHERE of the undo still
  // finds the row it has to restore.
  for (const Broken& broken :
       {Broken{"UPDATE accounts SET balance_micros = balance_micros + 1 WHERE balance_micros > 0",
               "UPDATE accounts SET balance_micros = balance_micros - 1 WHERE balance_micros > 0",
               "NOT balanced: deposits ≠ balances + charges\n"},
        Broken{"UPDATE accounts SET earned_micros = earned_micros - 1 WHERE earned_micros > 0",
               "UPDATE accounts SET earned_micros = earned_micros + 1 WHERE earned_micros > 0",
               "NOT balanced: charges ≠ earnings\n"}}) {
    run_sql(url, broken.sql);
    result = hub({"audit", "--db", url});
    EXPECT_EQ(result.exit_code, 1) << broken.sql;
    EXPECT_TRUE(result.out.ends_with(broken.said)) << result.out;
    // Without the undo the next row would start from books that are already wrong, and the final
    // audit could not pass.
    run_sql(url, broken.undo);
  }
  EXPECT_EQ(hub({"audit", "--db", url}).exit_code, 0);
  // A missing file gives 2 where unbalanced books give 1, so a caller can tell a failed check from
  // one that could not run.
  EXPECT_EQ(hub({"audit", "--db", "sqlite:" + (sandbox.root / "none.db").string()}).exit_code, 2);
}

// A mistyped --db on an operator command fails naming the path and leaves
// no empty database behind; --create makes one.
TEST_F(HubProgramTest, operator_commands_do_not_create_a_database_they_were_not_asked_to) {
  const std::filesystem::path typo = sandbox.root / "typo.db";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"accounts"}, {"deposit", "team-a", "5"}, {"key", "new"}, {"key", "new", "--account", "team-a"}}) {
    std::vector<std::string> argv = args;
    argv.insert(argv.end(), {"--db", "sqlite:" + typo.string()});
    const RunResult result = hub(argv);
    EXPECT_EQ(result.exit_code, 2) << args[0];
    EXPECT_NE(result.err.find("no catalogue database at " + typo.string()), std::string::npos) << result.err;
    // Checked after each command, because a file left by one row would also take away the error
    // the next row expects.
    EXPECT_FALSE(std::filesystem::exists(typo)) << args[0];
  }
  // Repeats the last refused command with --create added, so the flag alone makes the difference.
  const RunResult made = hub({"key", "new", "--account", "team-a", "--create", "--db", "sqlite:" + typo.string()});
  EXPECT_EQ(made.exit_code, 0) << made.err;
  struct stat info {};
  ASSERT_EQ(::stat(typo.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  // Works without --create now that both the file and the account exist.
  EXPECT_EQ(hub({"deposit", "team-a", "5", "--db", "sqlite:" + typo.string()}).exit_code, 0);
}

// Keys and credit for anyone who can reach the port: said at start when the
// port is reachable from other machines.
TEST_F(HubProgramTest, serving_beyond_loopback_with_open_minting_or_deposits_warns) {
  struct Case {
    std::vector<std::string> args;
    const char* warning;  // nullptr: none
  };
  // Addresses this machine does not have: the hub warns, then cannot listen.
  const std::vector<Case> cases{
      {{"--host", "192.0.2.1"}, "--mint open"},
      {{"--host", "192.0.2.1", "--mint", "operator"}, "--deposits open"},
      {{"--host", "192.0.2.1", "--deposits", "operator"}, "--mint open"},
      {{"--host", "2001:db8::7f00:1"}, "--mint open"},
      {{"--host", "192.0.2.1", "--mint", "operator", "--deposits", "operator"}, nullptr},
  };
  for (const Case& c : cases) {
    // Port 0 lets the system pick a free port, so a port already in use cannot be the reason that
    // listening fails.
    std::vector<std::string> argv{"serve", "--port", "0", "--db", "sqlite:" + (sandbox.root / "hub.db").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult result = hub(argv);
    EXPECT_EQ(result.exit_code, 2) << c.args[1];
    EXPECT_NE(result.err.find("cannot listen"), std::string::npos) << result.err;
    const auto warned = result.err.find("orvex-hub: warning: serving on " + c.args[1]);
    if (c.warning) {
      EXPECT_NE(warned, std::string::npos) << result.err;
      EXPECT_NE(result.err.find(c.warning), std::string::npos) << result.err;
    } else {
      // With both settings at operator there must be no warning for the address at all, though
      // listening fails just the same.
      EXPECT_EQ(warned, std::string::npos) << result.err;
    }
  }
  // The default loopback address says nothing of the kind.
  HubProcess loopback("sqlite:" + (sandbox.root / "hub.db").string(), sandbox.home);
  EXPECT_EQ(loopback.stop().err.find("warning"), std::string::npos);
}

TEST_F(HubProgramTest, a_key_made_by_the_operator_works_when_minting_is_closed) {
  const std::string url = "sqlite:" + (sandbox.root / "hub.db").string();
  // Minted straight into the file before the server starts; --create is needed because nothing has
  // made the database yet.
  const RunResult made = hub({"key", "new", "--create", "--db", url});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // Skips the four characters of "key " and takes the 68 of the key itself: "ohk_" and 64 more.
  const std::string key = made.out.substr(made.out.find("key ") + 4, 68);
  HubProcess server(url, sandbox.home, {"--mint", "operator", "--deposits", "operator"});
  EXPECT_EQ(server.call("POST", "/api/v1/keys", Json::object()).status, 403);
  // The key is valid, as the wallet request below shows, so this 403 comes from the --deposits
  // setting and not from the key.
  EXPECT_EQ(server.call("POST", "/api/v1/wallet/deposit", Json{{"micros", 5}}, key).status, 403);
  EXPECT_EQ(server.call("GET", "/api/v1/wallet", std::nullopt, key).status, 200);
  EXPECT_EQ(server.banner(), "orvex-hub listening on http://127.0.0.1:" + std::to_string(server.port()) +
                                 "/api (store: sqlite " + (sandbox.root / "hub.db").string() + ")");
}

// A load balancer asks /health: while the database is gone the hub says so.
TEST(HubHealth, answers_503_with_a_message_while_postgresql_is_down) {
  testkit::Sandbox sandbox;
  // A server of its own, held by pointer, so that the test can stop it while the hub goes on
  // running.
  auto database = std::make_unique<testkit::PostgresServer>();
  HubProcess hub(database->create_database(), sandbox.home);
  // Healthy first, so the later 503 can be put down to the lost database.
  EXPECT_EQ(hub.call("GET", "/health").status, 200);
  database.reset();  // stops the server
  const HttpReply down = hub.call("GET", "/health");
  EXPECT_EQ(down.status, 503);
  EXPECT_NE(down.body.value("message", "").find("database is not answering"), std::string::npos) << down.body.dump();
}

// A plain TCP connection, for requests no HTTP client would send.
class RawConnection {
 public:
  // A failed connect is only recorded; a test asks connected() before it relies on the connection.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    // The limit applies to each recv, so the 20 seconds begin again whenever bytes arrive.
    timeval timeout{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawConnection() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result. Without it SIGPIPE
  // would end the whole test program, and the trickle test does keep writing after the hub has
  // hung up.
  bool send(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) > 0; }
  // Everything until the server closes the connection (or 20 s pass).
  std::string read_all() {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    // Reached when the server closes (0) and on a timeout or error (-1) alike, with whatever came
    // before, so callers judge by the text.
    return text;
  }
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

class HubHttpTest : public HubProgramTest {
 protected:
  void SetUp() override { server = std::make_unique<HubProcess>("sqlite:" + (sandbox.root / "hub.db").string(), sandbox.home); }
  // Declared in the derived class, so it is destroyed before the sandbox that holds its database.
  std::unique_ptr<HubProcess> server;
};

TEST_F(HubHttpTest, a_body_over_one_mebibyte_is_413_with_a_message) {
  const std::string key = server->call("POST", "/api/v1/keys", Json::object()).body.value("key", "");
  // 1,048,576 + 1 spaces, one byte over the limit. They are not JSON either, so a 413 shows that
  // the size is judged before the content.
  const HttpReply reply = server->call_raw("PUT", "/api/v1/decisions", std::string((1 << 20) + 1, ' '), key);
  EXPECT_EQ(reply.status, 413);
  EXPECT_NE(reply.body.value("message", "").find("1 MiB"), std::string::npos) << reply.body.dump();
}

TEST_F(HubHttpTest, unknown_paths_and_methods_answer_json_messages) {
  HttpReply reply = server->call("GET", "/nothing/here");
  EXPECT_EQ(reply.status, 404);
  EXPECT_FALSE(reply.body.value("message", "").empty());
  // The path exists but not for this method, hence 405 and a message naming the methods it takes,
  // where an unknown path gives 404.
  reply = server->call("DELETE", "/api/v1/listings");
  EXPECT_EQ(reply.status, 405);
  EXPECT_NE(reply.body.value("message", "").find("use POST, GET"), std::string::npos) << reply.body.dump();
  EXPECT_EQ(server->call("GET", "/health").status, 200);
  EXPECT_EQ(server->call("GET", "/api/health").status, 200);

  // A method the HTTP layer has never heard of.
  RawConnection raw(server->port());
  ASSERT_TRUE(raw.connected());
  // Connection: close makes the server hang up after its reply; otherwise read_all would wait for
  // its timeout.
  raw.send("BREW /api/v1/wallet HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answer = raw.read_all();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 405")) << answer;
  EXPECT_NE(answer.find("{\"message\":\"BREW is not a method of this API"), std::string::npos) << answer;
}

TEST_F(HubHttpTest, requests_sent_back_to_back_on_one_connection_are_all_answered) {
  // The connection reads ahead: the second request may already sit in its
  // buffer when the first is answered.
  RawConnection raw(server->port());
  ASSERT_TRUE(raw.connected());
  // One send carries both requests. Only the second asks to close, so the connection must outlast
  // the first reply and read_all ends after the second.
  raw.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
           "GET /api/v1/listings HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string answers = raw.read_all();
  // Starting at offset 1 passes over the status line at 0 and finds the second reply. The listings
  // are then searched for from there, so they cannot come from the first.
  const auto second = answers.find("HTTP/1.1 200", 1);
  EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers;
  ASSERT_NE(second, std::string::npos) << answers;
  EXPECT_NE(answers.find("{\"listings\":[]}", second), std::string::npos) << answers;
}

TEST_F(HubHttpTest, a_request_head_that_trickles_is_cut_off_and_others_are_still_served) {
  // Trickle a byte every 0.7 s into a few connections: each is closed at the
  // request deadline (10 s), and the hub answers others meanwhile.
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  // Held by pointer so that the growing vector never moves or copies an object that owns a
  // descriptor.
  for (int i = 0; i < 4; ++i) tricklers.push_back(std::make_unique<RawConnection>(server->port()));
  const std::string head = "GET /api/v1/listings HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    // 30 rounds of 0.7 s last 21 s, well past the deadline. The request line is 31 bytes with its
    // line end, so even a full run never completes it.
    for (std::size_t i = 0; i < 30 && !done; ++i) {
      for (auto& connection : tricklers) connection->send(std::string(1, head[i % head.size()]));
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // EXPECT and not ASSERT until the join: returning early would destroy a thread that can still be
  // joined, which ends the program.
  EXPECT_EQ(server->call("GET", "/api/v1/listings").status, 200);
  const std::string answer = tricklers.front()->read_all();
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  trickle.join();
  // 18 s lies above the hub's 10 s deadline and below the 20 s receive timeout, so passing means
  // the hub closed the connection and the reader did not just give up.
  EXPECT_LT(waited, std::chrono::seconds(18));
  // An error reply or no bytes at all will do; a request that was never finished must not succeed.
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
}

}  // namespace
}  // namespace orvex::hub
