/*
 * Turns the program's arguments into one command and an exit code. run_cli parses every argument,
 * refuses options the named command does not take, and only then hands the result to that
 * command's function. Store locations come from database_url; the operator commands open the store
 * themselves, while serve passes the URL on to run_server. Helpers hand errors back as text, and
 * the command functions turn that text into a stderr line and an exit code through fail.
 */
#include "hub/cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>

#include "commons/hosted.h"
#include "hub/keys.h"
#include "hub/server.h"

namespace orvex::hub {
namespace {

constexpr int kExitFailure = 2;

// Arguments sorted by kind, not yet checked against a command. The command comes first in words,
// its operands after it; options is keyed without the dashes, so "--port=0" becomes
// options["port"] = "0".
struct Parsed {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  bool create = false;  // --create: an operator command may make a new SQLite file
};

// The options each command takes; any other is an error for that command.
const std::map<std::string, std::vector<std::string>> kCommandOptions{
    {"serve", {"port", "host", "db", "mint", "deposits", "threads"}},
    {"key", {"account", "db", "create"}},
    {"deposit", {"db", "create"}},
    {"accounts", {"db", "create"}},
    {"audit", {"db"}},
};

// Refuses an option that parse knows but this command does not take: "audit --port 1" parses, then
// fails here because audit lists only db. A command missing from the table takes no options at
// all.
std::expected<void, std::string> check_options(const Parsed& parsed, const std::string& command) {
  const auto allowed = kCommandOptions.find(command);
  const auto takes = [&](const std::string& name) {
    return allowed != kCommandOptions.end() &&
           std::find(allowed->second.begin(), allowed->second.end(), name) != allowed->second.end();
  };
  for (const auto& [name, value] : parsed.options) {
    if (!takes(name)) return std::unexpected("unknown option --" + name + " for " + command + " (see `orvex-hub help`)");
  }
  if (parsed.create && !takes("create"))
    return std::unexpected("unknown option --create for " + command + " (see `orvex-hub help`)");
  return {};
}

// Options take a value ("--port 0" or "--port=0"); help flags and --create stand alone.
std::expected<Parsed, std::string> parse(const std::vector<std::string>& args) {
  // Must hold every name in kCommandOptions except create; a name added only there would be
  // rejected here before check_options runs.
  static const std::vector<std::string> kValued{"port", "host", "db", "mint", "deposits", "account", "threads"};
  Parsed parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      // Put in front so that help wins over a command already read: "key --help" gives help, key,
      // and run_cli looks at the first word. Parsing goes on, so a bad option after it is still an
      // error.
      parsed.words.insert(parsed.words.begin(), "help");
      continue;
    }
    if (!arg.starts_with("--")) {
      parsed.words.push_back(arg);
      continue;
    }
    if (arg == "--create") {
      parsed.create = true;
      continue;
    }
    if (arg.starts_with("--create=")) return std::unexpected("--create takes no value");
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    // Only the first equals sign splits, so a value may hold more: "--db=sqlite:a=b" gives db and
    // sqlite:a=b. The value is copied before resize cuts it off the name.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (std::find(kValued.begin(), kValued.end(), name) == kValued.end())
      return std::unexpected("unknown option --" + name + " (see `orvex-hub help`)");
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected("--" + name + " needs a value");
      value = args[++i];
    }
    // A repeated option overwrites the earlier one: the last wins.
    parsed.options[name] = *value;
  }
  return parsed;
}

// Reads the whole text as a decimal integer or gives nothing. from_chars stops at the first
// character it cannot use, so "80x" fails the end test; a leading space or plus sign and a number
// beyond 64 bits fail too.
std::optional<std::int64_t> to_integer(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

// --db, else ORVEX_HUB_DB, else a SQLite file in ORVEX_HUB_DIR (~/.orvex-hub),
// which is created owner-only.
std::expected<std::string, std::string> database_url(const Parsed& parsed) {
  if (auto found = parsed.options.find("db"); found != parsed.options.end()) return found->second;
  if (const char* url = std::getenv("ORVEX_HUB_DB"); url && *url) return std::string(url);
  const char* home = std::getenv("HOME");
  const std::filesystem::path dir =
      env_or("ORVEX_HUB_DIR", (home && *home ? std::filesystem::path(home) : std::filesystem::path(".")) / ".orvex-hub");
  // Makes one level only, so the parent must exist. A directory already there is accepted and
  // keeps the mode it has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  return "sqlite:" + (dir / "hub.db").string();
}

// An operator command opens an existing store: a mistyped --db must not
// leave an empty database behind. The default file (in its own owner-only
// directory) and --create may be made.
std::expected<std::unique_ptr<Store>, std::string> open_from(const Parsed& parsed) {
  auto url = database_url(parsed);
  if (!url) return std::unexpected(url.error());
  // Repeats the first two choices of database_url, where an empty variable counts as unset, and
  // must change with them. With "accounts --db sqlite:typo.db" chosen is true, so a missing file
  // is an error unless --create is given.
  const bool chosen = parsed.options.contains("db") || (std::getenv("ORVEX_HUB_DB") && *std::getenv("ORVEX_HUB_DB"));
  return open_store(*url, parsed.create || !chosen ? StoreCreation::allowed : StoreCreation::existing_only);
}

// 127.0.0.0/8, ::1, an IPv4 loopback address written as IPv6, or "localhost".
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

int fail(const std::string& message) {
  std::cerr << "orvex-hub: " << message << "\n";
  return kExitFailure;
}

// True means open, which is also the answer when the option is absent. Callers must test for an
// error before they read the bool inside: a contained false is a valid answer, operator.
std::expected<bool, std::string> open_or_operator(const Parsed& parsed, const std::string& name) {
  auto found = parsed.options.find(name);
  if (found == parsed.options.end() || found->second == "open") return true;
  if (found->second == "operator") return false;
  return std::unexpected("--" + name + " must be open or operator");
}

// Validates port, threads and both policies before database_url runs, since that may create the
// default directory. A port or thread count left out keeps the default of ServerSettings; host
// gets its default here.
int serve(const Parsed& parsed) {
  ServerSettings settings;
  settings.host = parsed.options.contains("host") ? parsed.options.at("host") : "127.0.0.1";
  if (parsed.options.contains("port")) {
    const auto port = to_integer(parsed.options.at("port"));
    if (!port || *port < 0 || *port > 65535) return fail("--port must be a number from 0 to 65535");
    settings.port = static_cast<int>(*port);
  }
  if (parsed.options.contains("threads")) {
    const auto threads = to_integer(parsed.options.at("threads"));
    if (!threads || *threads < 1 || *threads > 256) return fail("--threads must be a number from 1 to 256");
    settings.threads = static_cast<int>(*threads);
  }
  auto minting = open_or_operator(parsed, "mint");
  if (!minting) return fail(minting.error());
  auto deposits = open_or_operator(parsed, "deposits");
  if (!deposits) return fail(deposits.error());
  settings.policy = ApiPolicy{*minting, *deposits};
  auto url = database_url(parsed);
  if (!url) return fail(url.error());
  settings.db_url = *url;
  settings.metrics = env_or("ORVEX_HUB_METRICS", "") == "1";
  if (!is_loopback_host(settings.host) && (*minting || *deposits)) {
    std::string open_doors = *minting ? "anyone who can reach it can mint a key (--mint open)" : "";
    if (*deposits)
      open_doors += std::string(open_doors.empty() ? "anyone" : " and") +
                    " can credit their own wallet (--deposits open)";
    std::cerr << "orvex-hub: warning: serving on " << settings.host << ", where " << open_doors
              << " — pass --mint operator --deposits operator, or listen on 127.0.0.1\n";
  }
  auto served = run_server(settings, [](const std::string& banner) {
    std::cout << banner << std::endl;  // flushed: whoever started the hub waits for this line
  });
  if (!served) return fail(served.error());
  return 0;
}

// The emptiness test must come before name[0] is read. The casts matter because isalnum is
// undefined for most negative values, and a char above 127 can be negative. "team-1.eu" passes,
// "-team" fails on its first character.
bool is_account_name(const std::string& name) {
  if (name.empty() || name.size() > 64 || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
  });
}

// The store is given only the digest, so the printed line is where the operator gets the key
// itself. Printing waits until create_account succeeds, so a key the store did not take is not
// shown. Without --account the name stays an empty optional.
int key_new(const Parsed& parsed) {
  std::optional<std::string> name;
  if (parsed.options.contains("account")) {
    name = parsed.options.at("account");
    if (!is_account_name(*name))
      return fail("--account must be 1 to 64 letters, digits, dots, dashes or underscores, starting with a letter or digit");
  }
  auto store = open_from(parsed);
  if (!store) return fail(store.error());
  const std::string key = new_key();
  auto account = (*store)->create_account(key_digest(key), name);
  if (!account) return fail(account.error().text);
  std::cout << "account " << *account << "\nkey " << key << "\n";
  return 0;
}

int deposit(const Parsed& parsed) {
  if (parsed.words.size() != 3) return fail("usage: orvex-hub deposit ACCOUNT MICROS");
  const auto micros = to_integer(parsed.words[2]);
  if (!micros || *micros < 1 || *micros > kMaxMicros)
    return fail("MICROS must be a whole number of micros from 1 to 1000000000000");
  auto store = open_from(parsed);
  if (!store) return fail(store.error());
  auto balance = (*store)->deposit(parsed.words[1], *micros);
  if (!balance) return fail(balance.error().text);
  // Two layers: the outer one holds a store error, tested above, and the inner one is empty when
  // no wallet was credited. That is why the balance is read with two stars.
  if (!*balance) return fail("no account " + parsed.words[1] + " (or its balance would overflow) — see `orvex-hub accounts`");
  std::cout << parsed.words[1] << ": balance " << format_micros(**balance) << "\n";
  return 0;
}

int accounts(const Parsed& parsed) {
  auto store = open_from(parsed);
  if (!store) return fail(store.error());
  auto all = (*store)->accounts();
  if (!all) return fail(all.error().text);
  if (all->empty()) {
    std::cout << "no accounts\n";
    return 0;
  }
  std::printf("%-24s %20s %20s %12s\n", "account", "balance", "earned", "sold");
  for (const AccountSummary& account : *all) {
    std::printf("%-24s %20s %20s %12lld\n", account.id.c_str(), format_micros(account.balance_micros).c_str(),
                format_micros(account.earned_micros).c_str(), static_cast<long long>(account.recalls_sold));
  }
  return 0;
}

// The sums the money rules hold between, and whether they hold: exit 1 when
// they do not (2 when the store cannot be read), for an operator's cron job.
int audit(const Parsed& parsed) {
  auto url = database_url(parsed);
  if (!url) return fail(url.error());
  // Unlike open_from, this does not allow creation even for the default file, so an audit with no
  // store to read fails with 2 and does not report on a new empty one.
  auto store = open_store(*url, StoreCreation::existing_only);
  if (!store) return fail(store.error());
  auto totals = (*store)->money_totals();
  if (!totals) return fail(totals.error().text);
  const MoneyTotals& t = *totals;
  std::printf("deposits        %20s\nbalances        %20s\ncharges         %20s\nearnings        %20s\n"
              "charges made    %20lld\nlowest balance  %20s\n",
              format_micros(t.deposits).c_str(), format_micros(t.balances).c_str(), format_micros(t.charges).c_str(),
              format_micros(t.earnings).c_str(), static_cast<long long>(t.charge_rows),
              format_micros(t.lowest_balance).c_str());
  if (t.balanced()) {
    std::printf("balanced: deposits = balances + charges, charges = earnings\n");
    return 0;
  }
  // Names each rule that fails, joined by semicolons. With deposits 100, balances 70, charges 30
  // and earnings 20 the first sum holds, since 70 + 30 is 100, and the text is "charges ≠
  // earnings".
  std::string broken;
  if (t.deposits != t.balances + t.charges) broken += "deposits ≠ balances + charges";
  if (t.charges != t.earnings) broken += (broken.empty() ? "" : "; ") + std::string("charges ≠ earnings");
  if (t.lowest_balance < 0) broken += (broken.empty() ? "" : "; ") + std::string("a balance below zero");
  std::printf("NOT balanced: %s\n", broken.c_str());
  return 1;
}

}  // namespace

// The commands, options and defaults quoted here are plain text that nothing ties to
// kCommandOptions or the settings serve fills in, so change them together.
std::string help_text() {
  return R"(orvex-hub — a catalogue of decisions that teams publish, sell and recall with `orvex`

usage:
  orvex-hub serve [--port N] [--host ADDR] [--db URL] [--mint open|operator]
                  [--deposits open|operator] [--threads N]
      Serves the catalogue API under /api until SIGINT or SIGTERM. Prints one
      line when ready: orvex-hub listening on http://HOST:PORT/api (store: ...).
      --port N         port to listen on (default 8787; 0 takes a free port)
      --host ADDR      address to listen on (default 127.0.0.1)
      --db URL         sqlite:PATH or postgresql://USER@HOST:PORT/DB
      --mint           open: anyone gets a key from POST /api/v1/keys (default);
                       operator: keys only from `orvex-hub key new`
      --deposits       open: anyone tops up their own wallet (default);
                       operator: wallets only through `orvex-hub deposit`
      --threads N      requests served at once (default 32)
  orvex-hub key new [--account NAME] [--db URL] [--create]
      Prints a new key and its account (a new account, or NAME).
  orvex-hub deposit ACCOUNT MICROS [--db URL] [--create]
      Credits MICROS (millionths of a dollar) to the account's wallet.
  orvex-hub accounts [--db URL] [--create]
      Lists the accounts with their balances and earnings.
  orvex-hub audit [--db URL]
      Prints the money totals; exits 1 unless deposits = balances + charges
      and charges = earnings.
      These commands open an existing SQLite file named by --db or
      ORVEX_HUB_DB (serve and --create make a missing one).
  orvex-hub help | --help
      This text.

environment:
  ORVEX_HUB_DB    the store when --db is absent
  ORVEX_HUB_DIR   where the default store lives: sqlite:$ORVEX_HUB_DIR/hub.db
                  (default $HOME/.orvex-hub, created owner-only)
  ORVEX_HUB_METRICS  1: serve answers GET /metrics (and /api/metrics) with its
                  figures in the Prometheus text format, without a key

clients:
  export ORVEX_API_URL=http://127.0.0.1:8787/api
  orvex publish --remote; orvex publish --price 2000 --schema ID; orvex market
  orvex wallet deposit 100000; orvex use --schema ID --state FILE --listing LISTING
)";
}

// Order matters: a parse error beats help, and an unknown command skips the option check so that
// the user hears about the command and not about an option it does not take. No arguments at all
// means help.
int run_cli(const std::vector<std::string>& args) {
  auto parsed = parse(args);
  if (!parsed) return fail(parsed.error());
  const std::string word = parsed->words.empty() ? "help" : parsed->words.front();
  if (word == "help") {
    std::cout << help_text();
    return 0;
  }
  if (kCommandOptions.contains(word)) {
    if (auto checked = check_options(*parsed, word); !checked) return fail(checked.error());
  }
  if (word == "serve") return serve(*parsed);
  if (word == "key" && parsed->words.size() == 2 && parsed->words[1] == "new") return key_new(*parsed);
  if (word == "key") return fail("usage: orvex-hub key new [--account NAME]");
  if (word == "deposit") return deposit(*parsed);
  if (word == "accounts") return accounts(*parsed);
  if (word == "audit") return audit(*parsed);
  std::cerr << "orvex-hub: unknown command \"" << word << "\"\n\n" << help_text();
  return kExitFailure;
}

}  // namespace orvex::hub
