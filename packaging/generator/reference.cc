/*
 * Describes the command lines of two programs, orvex and orvex-hub, as plain data: commands with
 * their forms, options and positional words, and the environment variables with their defaults.
 * orvex_program() joins the tables of orvex_commands() and orvex_variables(), holds the commands
 * against kCommands and puts them in that table's order, so it can fail; hub_program() returns its
 * tables as written. Many defaults are read from the programs' own constants and settings, so a
 * changed constant changes the text too. The wording carries no roff or shell escapes, because
 * whoever prints a Program adds those of its format.
 */
#include "packaging/generator/reference.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string>

#include "backends/ask.h"
#include "commons/hosted.h"
#include "hub/server.h"
#include "main/commands.h"
#include "serve/serve.h"
#include "shared/settings.h"
#include "store/stats.h"

namespace orvex::reference {
namespace {

// Makes an owned string, because before C++26 a std::string and a std::string_view cannot be
// joined with +.
std::string text(std::string_view view) { return std::string(view); }

// The quotes set a literal value apart from prose: a default of "default" is a word to type, while
// none or unset describes a state. Quotes inside the value are not escaped.
std::string quoted(std::string_view view) { return "\"" + text(view) + "\""; }

// A default amount as people write it: the shortest digits, never in
// exponent form.
std::string decimal(double value) {
  // Sixty-four characters hold any ordinary amount. In fixed form a huge value needs one character
  // per digit, so 1e100 with its 101 digits would not fit.
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, and
  // the fixed format rules out exponents: 0.00002 gives "0.00002" and not "2e-05".
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  // to_chars writes no terminating null, so the string is cut at the end pointer it returns. A
  // value that does not fit the buffer becomes "?" instead of a half-written number.
  return error == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Shared by the commands that take a model name, so that they all show the same wording. The
// fields are the name without its dashes, the placeholder for the value, the description and what
// a shell can complete; a model name is free text, so nothing is offered.
const Option kModel{"model", "M", "The model name of the run, part of every fingerprint (default: ORVEX_MODEL, else \"default\").",
                        Completion::nothing};
// The empty placeholder is what makes this a flag: the manual then shows "--json" without a value,
// and the completions expect no word after it. The market command has an entry of its own under
// the same name, because it prints one object per listing.
const Option kJson{"json", "", "Print one compact JSON object instead of the text lines."};

// An entry gives, in this order, the command's name, a short summary, its synopses, the
// description, the options and the positional words; a trailing {} is an empty list. The zsh menu
// shows the summary, while the manual page prints the synopses and the description. The entries
// may stand in any order, since orvex_program() sorts them, but the names must agree with
// kCommands or no documentation is generated. In zsh an option shows only its first sentence, so
// limits and special cases belong after it or in that same sentence.
std::vector<Command> orvex_commands() {
  // For decide, recall and explain, which read the version suffix alike. Other commands describe
  // their own --schema, because there the value means something else: publish without --cases or
  // --price compares it whole, and use and replay take a plain id.
  const Option schema_versioned{"schema", "id[@v]", "The schema, by id: the highest version defined for that id. A version after \"@\" "
                                "is accepted but takes no part (a@2 and a@7 both give a's highest version); an id "
                                "that is not defined is an error quoting the value as typed.",
                                Completion::schema};
  // The placeholder has a "|" in it, but it is not split into words to offer: that happens only
  // with Completion::words. With Completion::file the shells offer file names, and the "-" is left
  // to the manual.
  const Option state{"state", "file|-", "The state: a JSON file, or - for standard input. Text that is not JSON is taken as a JSON string.",
                     Completion::file};
  // For decide, recall and use. The limit is typed freely, so nothing is completed; the accepted
  // units are therefore spelled out in the description, the one place where a user sees them.
  const Option max_age{"max-age", "limit",
                       "A stored answer older than this (seconds, or a number with s, m, h or d: 90s, 15m, 12h, 7d) "
                       "does not count; the schema's max_age applies too, and the smaller wins.",
                       Completion::nothing};
  // A positional is its word, whether that word is typed literally, and what completes it. For
  // wallet, "deposit" is literal and offered as it stands, while "<micros>" is a placeholder and
  // offers nothing. For add, the placeholder completes to file names. An alternative spelling is a
  // second synopsis and not a second entry: help lists "-h" beside it, and the manual puts both
  // over one description. The port of serve appears in the synopsis and in the option, both times
  // from kDefaultServePort, so the two cannot drift apart.
  return {
      {"decide", "answer from the cache, else ask the backend",
       {"decide --schema <id[@v]> --state <file|-> [--model M] [--json]"},
       "Answers the schema's questions for the state: from the ledger when the same decision is cached "
       "(\"HIT\"), otherwise by asking the backend that ORVEX_BACKEND selects and storing its answers (\"miss\"). "
       "An answer older than the freshness limit is asked anew and replaced.",
       {schema_versioned, state, kModel, kJson, max_age,
        {"refresh", "", "Ask the backend even when the decision is stored, and replace it."},
        {"no-store", "", "Answer from the ledger when the decision is there; otherwise ask the backend and answer "
                         "without storing (the miss is still counted)."}},
       {}},
      {"recall", "answer from the cache only (exit 3 on a miss)",
       {"recall --schema <id[@v]> --state <file|-> [--model M] [--json]"},
       "Like decide, but never asks a backend: a decision the ledger does not hold is a miss, exit status 3. "
       "So is one older than the freshness limit (with --json, \"stale\":true says so).",
       {schema_versioned, state, kModel, kJson, max_age},
       {}},
      {"demo", "try it in one command (no setup)", {"demo"}, "Runs a short session against the mock backend in a throwaway data directory: no set-up needed.", {}, {}},
      {"serve", "local decide/recall API for your app",
       {"serve [--port " + std::to_string(kDefaultServePort) + "] [--host <address>]"},
       "Serves the local HTTP API (POST /decide, POST /recall, GET /stats, GET /health, and GET /metrics with "
       "ORVEX_SERVE_METRICS=1) until stopped, and, in front of the model, the model's own protocols: POST /v1/decide "
       "(relayed to ORVEX_LOCAL_URL) and POST /v1/mainvane (relayed to ORVEX_ZARN_URL). When ORVEX_SERVE_TOKEN is set, "
       "every request but GET /health and a browser's OPTIONS preflight must carry it: as a bearer token, or on "
       "the two model routes (where Authorization belongs to the model) in the X-Orvex-Token header.",
       {{"port", "port", "The port to listen on (default: ORVEX_PORT, else " + std::to_string(kDefaultServePort) + ")."},
        {"host", "address", "The address to listen on (default: ORVEX_HOST, else " + text(kDefaultServeHost) + ")."},
        kModel},
       {}},
      {"publish", "share, seed, push or sell your cache",
       {"publish [--schema <id>] [--gist]", "publish --cases <file.jsonl> --schema <id[@v]>", "publish --shared",
        "publish --remote", "publish --price <micros> --schema <id[@v]>"},
       "The first mode option present picks the mode. Without one, writes a bundle file per schema into the shared "
       "directory of the data directory (and with --gist uploads each as a public gist through gh). --cases seeds the "
       "ledger from known cases; --shared pushes the ledger into the shared tier; --remote pushes the decisions made here to the "
       "hosted catalogue (minting a write key for that catalogue when it has none); --price offers a schema's decisions for sale.",
       {{"schema", "id[@v]", "The schema to seed or offer (--cases, --price: the highest version defined for the id, "
                             "a version after \"@\" taking no part), or the one schema id to bundle (compared with "
                             "the whole value, so an \"@\" matches no decision).",
         Completion::schema},
        {"gist", "", "Upload each bundle as a public gist (needs gh)."},
        {"cases", "file.jsonl", "Seed the ledger from these cases (JSON lines with \"state\" and \"answers\").", Completion::file},
        {"shared", "", "Push every decision and schema of the ledger into the shared tier (ORVEX_SHARED)."},
        {"remote", "", "Push the cache to the hosted catalogue's global index."},
        {"price", "micros", "Offer the schema's decisions for sale at this price per recall, in micros."},
        kModel},
       {}},
      {"add", "merge someone's shared cache",
       {"add <url|file.orvex.json> [--force]"},
       "Merges a bundle (from a URL or a file) into the ledger and installs its schema. A different schema file "
       "already installed under the same name is kept unless --force is given.",
       {{"force", "", "Replace an installed schema file that differs from the bundle's."}},
       {{"<url|file.orvex.json>", false, Completion::file_or_url}}},
      {"use", "recall from the global index",
       {"use --schema <id> --state <file> [--listing <id>] [--max-price <micros>] [--max-age <limit>] [--json]"},
       "Recalls a decision from the hosted catalogue's global index; exit status 3 when no one published it, 2 when "
       "a listing asks for payment. A hit is kept in the local ledger. A recall from a listing is charged at most "
       "--max-price, else at most the price the catalogue last quoted for that listing (without a quote, nothing "
       "is asked). With --json the reply is printed as it came and nothing is kept; anything but a hit exits 3. "
       "With --max-age the catalogue passes over records it stored longer ago (nothing is charged for them), and a "
       "returned record older than the limit, or without a time, is a miss that is not kept (a catalogue that "
       "ignores the limit may still have charged for it).",
       {{"schema", "id", "The schema id.", Completion::schema}, state,
        {"listing", "id", "Pay for a recall from this listing (its id is in `market --json`)."},
        {"max-price", "micros", "The most this recall may be charged, in micros."}, max_age, kModel, kJson},
       {}},
      {"replay", "check known cases against the ledger",
       {"replay --schema <id> --cases <file.jsonl>"},
       "Looks each case up in the ledger and compares the stored answers with the expected ones; exit status 2 when "
       "one differs.",
       {{"schema", "id", "The schema id.", Completion::schema},
        {"cases", "file.jsonl", "Known cases: JSON lines with \"state\" and \"answers\".", Completion::file},
        kModel},
       {}},
      {"schemas", "list the schemas", {"schemas"}, "Lists the schemas the ledger has used, then those defined but not yet used.", {}, {}},
      {"stats", "hits, misses and money saved", {"stats"}, "Prints the ledger's decisions, hits, misses, hit rate and the estimated money saved.", {}, {}},
      {"forget", "forget decisions for good",
       {"forget --schema <id[@v]> --state <file|-> [--model M] [--json]", "forget --fingerprint <fingerprint> [--json]",
        "forget --schema <id[@v]> --all [--model M] [--json]"},
       "Removes decisions from the ledger for every reader of the data directory (running servers included, and "
       "the rewritten file): the state's decision, the one with that fingerprint, or every decision of the schema "
       "(of one version with @v, of one model with --model). With ORVEX_SHARED, the shared tier's copies are "
       "deleted too. Prints forgot N decision(s), or nothing to forget with exit status 3. Hits counted before "
       "stay in the totals.",
       {{"schema", "id[@v]", "The schema of the state, or of every decision to forget with --all.", Completion::schema},
        state,
        {"fingerprint", "fingerprint", "The decision's fingerprint (64 lower-case hexadecimal digits)."},
        {"all", "", "Every decision of the schema."},
        kModel, kJson},
       {}},
      {"explain", "what went into a fingerprint",
       {"explain --schema <id[@v]> --state <file|-> [--against <file>] [--model M] [--json]"},
       "Shows what went into the state's fingerprint and why: the model, the schema key, whether a salt applies "
       "(never its value), every member dropped, masked, lower-cased, sorted, kept or left out and every value the "
       "built-in patterns replaced, each with its path; the canonical state, the fingerprint and where the decision "
       "is held (ledger, shared tier or nowhere). Writes nothing.",
       {schema_versioned, state,
        {"against", "file", "A second state: both fingerprints and the first place where the canonical states differ.",
         Completion::file},
        kModel, kJson},
       {}},
      {"market", "decisions for sale", {"market [--json]"},
       "Lists the decisions offered for sale in the hosted catalogue; with --json, one JSON object per listing, "
       "with its id and model.",
       {{"json", "", "Print each listing as one compact JSON object per line."}}, {}},
      {"usage", "your use of the hosted catalogue", {"usage"}, "Shows this key's use of the hosted catalogue.", {}, {}},
      {"earnings", "what your listings earned", {"earnings"}, "Shows what this key's listings have earned.", {}, {}},
      {"wallet", "balance, or deposit micros",
       {"wallet [deposit <micros>]"},
       "Shows the prepaid wallet's balance, or tops it up by the given micros.",
       {},
       {{"deposit", true, Completion::nothing}, {"<micros>", false, Completion::nothing}}},
      {"version", "print the version", {"version"}, "Prints the program's version.", {}, {}},
      {"help", "print the usage summary", {"help", "-h"}, "Prints the usage summary.", {}, {}},
  };
}

// Gives each variable's name, its meaning and its default. Unlike the commands, these are not
// compared with a table of the program, so a variable that is added, renamed or dropped has to be
// changed here by hand. The manual page prints them in the order written here.
std::vector<Variable> orvex_variables() {
  // The third field ends up inside "Default: ... .", so it is a phrase without a final period.
  // Defaults that exist as constants are converted and not retyped: text() for URLs and addresses,
  // quoted() for words, decimal() for the dollar amount and std::to_string for whole numbers. The
  // shared tier's timeout goes through count(), which gives the bare number in the constant's own
  // unit, so that unit has to agree with the milliseconds named in the text.
  return {
      {"ORVEX_DIR", "The data directory: ledger, index, schemas, bundles and the write key.",
       "$HOME/.orvex, else .orvex in the working directory"},
      {"HOME", "The base of the default data directory.", "none"},
      {"ORVEX_MODEL", "The model name when --model is absent (even when empty).", quoted("default")},
      {"ORVEX_BACKEND", "Who answers a miss: \"mock\" (fixed answers, no network), \"zarn\" (the hosted model API), "
                        "anything else the local model server.",
       quoted(kDefaultBackend)},
      {"ORVEX_LOCAL_URL", "The local model server's decide URL.", text(kDefaultLocalUrl)},
      {"ORVEX_ZARN_URL", "The hosted model API.", text(kDefaultZarnUrl)},
      {"PELLORY_API_KEY", "The key for the hosted model API; wins over ZARN_API_KEY whenever set.", "none"},
      {"ZARN_API_KEY", "The key for the hosted model API when PELLORY_API_KEY is unset.", "none"},
      {"ORVEX_ZARN_MODEL", "The hosted model's name.", quoted(kDefaultHostedModel)},
      {"ORVEX_BACKEND_TIMEOUT_S", "The longest one model call may take, in seconds (decimals allowed), for decide "
                                  "and serve; serve answers 504 past it.",
       "unset (no bound of orvex's own)"},
      {"ORVEX_COST_PER_HIT_USD", "Dollars one hit saves, for stats.", decimal(kDefaultCostPerHit)},
      {"ORVEX_PORT", "The port serve listens on when --port is absent.", std::to_string(kDefaultServePort)},
      {"ORVEX_HOST", "The address serve listens on when --host is absent.", text(kDefaultServeHost)},
      {"ORVEX_SERVE_TOKEN", "The bearer token serve requires of every request.", "none"},
      {"ORVEX_SERVE_METRICS", "When 1, GET /metrics answers with serve's figures in the Prometheus text format.",
       "unset (no /metrics)"},
      {"ORVEX_SERVE_BACKEND_CALLS", "How many model calls serve runs at once (a positive integer).",
       std::to_string(kDefaultBackendCalls)},
      {"ORVEX_SERVE_UI", "When 1, GET / shows serve's status page (it asks for the token) and GET /stats/history "
                         "gives the hits, misses and savings it charts.",
       "unset (no page, no /stats/history)"},
      {"ORVEX_SERVE_ORIGINS", "Web page origins elsewhere that may call serve, comma-separated.",
       "none (pages on this machine only)"},
      {"ORVEX_API_URL", "The hosted catalogue's base URL.", text(kDefaultApiUrl)},
      {"ORVEX_API_KEY", "The hosted catalogue key, sent to whatever ORVEX_API_URL names.",
       "the key saved in the data directory for that catalogue"},
      {"ORVEX_SHARED", "The shared tier: redis://[[user]:password@]host[:port][/db] or "
                       "unix://[[user]:password@]/path[?db=N].",
       "none (no shared tier)"},
      {"ORVEX_SHARED_TIMEOUT_MS", "The longest wait for the shared tier per call, in milliseconds.",
       std::to_string(kDefaultSharedTimeout.count())},
      {"ORVEX_SHARED_PREFIX", "Put before every shared key.", quoted(kDefaultSharedPrefix)},
  };
}

}  // namespace

// Compares the names in both directions before sorting, and returns a message instead of a Program
// at the first mismatch. The caller then gets no partial table, and the sort below can rely on
// finding each name.
std::expected<Program, std::string> orvex_program() {
  Program program{"orvex", orvex_commands(), orvex_variables()};
  // Every word of the program's table is described, and nothing else is.
  std::set<std::string> described;
  // A set holds each name once and makes the lookups below direct; the order of the commands is
  // not taken from it.
  for (const Command& command : program.commands) described.insert(command.name);
  std::set<std::string> dispatched;
  // The qualified orvex::Command is an entry of the program's own table; a plain Command in this
  // namespace is a description.
  for (const orvex::Command& entry : kCommands) {
    // The table's "-h" counts as help, whose description already covers both spellings. Without
    // this mapping "-h" would be reported as not described.
    const std::string word = entry.name == "-h" ? "help" : text(entry.name);
    // Catches a command that was added to kCommands without an entry in orvex_commands().
    if (!described.contains(word)) return std::unexpected("the command \"" + word + "\" is not described");
    // Collecting the mapped word means that "help" is known as a command even where the table
    // reaches it through "-h".
    dispatched.insert(word);
  }
  // The other direction catches a description left behind after its command was removed or
  // renamed. The set is sorted, so of several leftovers the alphabetically first one is reported.
  for (const std::string& word : described) {
    if (!dispatched.contains(word)) return std::unexpected("\"" + word + "\" is described but is no command");
  }
  // In the order of the command table.
  std::vector<std::string> order;
  // A vector is needed here, as the sets above have lost the table's order.
  for (const orvex::Command& entry : kCommands) {
    // The mapping has to be the same as in the check above, or the sort would look for a word that
    // is not in the list.
    const std::string word = entry.name == "-h" ? "help" : text(entry.name);
    // A word is added only the first time it turns up, so if both "help" and "-h" are in the
    // table, help takes the place of the earlier one.
    if (std::find(order.begin(), order.end(), word) == order.end()) order.push_back(word);
  }
  // Sorts by position in the table and not by name. The checks above guarantee that each name is
  // found; a missing one would give end() and sink to the bottom. Entries that compare equal keep
  // their written order.
  std::stable_sort(program.commands.begin(), program.commands.end(), [&](const Command& a, const Command& b) {
    // Comparing the two iterators compares positions: with the order decide, recall, serve, the
    // names serve and decide are found at 2 and 0, so decide goes first. The linear searches cost
    // little on a table of this size.
    return std::find(order.begin(), order.end(), a.name) < std::find(order.begin(), order.end(), b.name);
  });
  return program;
}

// Returns a plain Program because nothing here can fail: the hub's commands are not compared with
// a table. They appear in the manual and the completions in the order written here, and a change
// to the hub's command line has to be repeated here by hand.
Program hub_program() {
  // Default settings, made only to read the port, host and thread count from them, so that the
  // text shows the values the server's settings start with.
  const hub::ServerSettings defaults;
  // Taken by every hub command but help. The value is a URL typed by hand, so the shells offer
  // nothing for it.
  const Option db{"db", "URL", "The store: sqlite:PATH or postgresql://USER@HOST:PORT/DB (default: ORVEX_HUB_DB, else "
                               "sqlite:$ORVEX_HUB_DIR/hub.db).",
                  Completion::nothing};
  // Goes with key, deposit and accounts. The synopses and option lists of serve and audit leave it
  // out, so the completions do not offer it there.
  const Option create{"create", "", "Makes the SQLite file when it does not exist (else a missing file is an error).",
                      Completion::nothing};
  // For --mint and --deposits the placeholder is also the list of words to complete:
  // "open|operator" prints as "<open|operator>" in the manual, while bash and zsh split it at the
  // "|" and offer open and operator. It must therefore hold nothing but words the option accepts.
  // Of the positionals, "new" after key is literal and is offered as a word; ACCOUNT and MICROS
  // are placeholders that offer nothing. Each synopsis is written by hand beside its option list,
  // so a new option has to be entered in both.
  return {
      "orvex-hub",
      {
          {"serve", "serve the catalogue API",
           {"serve [--port N] [--host ADDR] [--db URL] [--mint open|operator] [--deposits open|operator] [--threads N] "
            "[--no-ui]"},
           "Serves the catalogue API under /api, and its page at / (the market, and an account's wallet, usage and "
           "earnings once its key is entered; the page only reads), until SIGINT or SIGTERM, and prints one line "
           "when ready: orvex-hub listening on http://HOST:PORT/api (store: ...).",
           {{"port", "N", "The port to listen on (default " + std::to_string(defaults.port) + "); 0 takes a free port."},
            {"host", "ADDR", "The address to listen on (default " + defaults.host + ")."},
            db,
            {"mint", "open|operator", "open: anyone gets a key from POST /api/v1/keys (the default); operator: keys only "
                                      "from orvex-hub key new.",
             Completion::words},
            {"deposits", "open|operator", "open: anyone tops up their own wallet (the default); operator: wallets only "
                                          "through orvex-hub deposit.",
             Completion::words},
            {"threads", "N",
             "Requests served at once, each on a database connection of its own (default " +
                 std::to_string(defaults.threads) + ")."},
            {"no-ui", "", "No page at /: the paths outside /api answer as unknown."}},
           {}},
          {"key", "mint a key",
           {"key new [--account NAME] [--db URL] [--create]"},
           "Prints a new key and its account (a new account, or NAME).",
           {{"account", "NAME", "The account the key belongs to."}, db, create},
           {{"new", true, Completion::nothing}}},
          {"deposit", "credit an account's wallet",
           {"deposit ACCOUNT MICROS [--db URL] [--create]"},
           "Credits MICROS (millionths of a dollar) to the account's wallet.",
           {db, create},
           {{"ACCOUNT", false, Completion::nothing}, {"MICROS", false, Completion::nothing}}},
          {"accounts", "list accounts and balances", {"accounts [--db URL] [--create]"}, "Lists the accounts with their balances and earnings.", {db, create}, {}},
          {"audit", "check that the money balances", {"audit [--db URL]"},
           "Prints the money totals and exits 1 unless deposits equal balances plus charges and charges equal "
           "earnings.",
           {db}, {}},
          {"help", "print the usage summary", {"help", "--help"}, "Prints the usage summary.", {}, {}},
      },
      {
          {"ORVEX_HUB_DB", "The store when --db is absent.", "sqlite:$ORVEX_HUB_DIR/hub.db"},
          {"ORVEX_HUB_DIR", "Where the default store lives (created owner-only).", "$HOME/.orvex-hub"},
          {"HOME", "The base of the default ORVEX_HUB_DIR.", "none"},
          {"ORVEX_HUB_METRICS", "When 1, GET /metrics answers with the service's figures in the Prometheus text format.",
           "unset (no /metrics)"},
          // The PostgreSQL client library reads these itself: a password never
          // needs to be in the --db URL, the command line or a unit file.
          {"PGPASSWORD", "The PostgreSQL password for a postgresql:// store whose URL gives none (read by the "
                         "PostgreSQL client library; a password file keeps it out of the environment, which every "
                         "process the hub starts inherits).",
           "none"},
          {"PGPASSFILE", "The PostgreSQL password file, lines of HOST:PORT:DB:USER:PASSWORD that only its owner may "
                         "read, used when neither the URL nor PGPASSWORD gives a password.",
           "$HOME/.pgpass"},
      },
  };
}

}  // namespace orvex::reference
