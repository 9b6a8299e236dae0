// demo: the cache at work in one command, with no set-up. Two tickets that
// differ only in redacted fields are decided against a throwaway ledger in the
// temporary directory with the mock backend; the second comes from the cache.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "decide/decide.h"
#include "main/commands.h"
#include "store/ledger.h"
#include "store/stats.h"
#include "util/decimal.h"

namespace orvex {
namespace {

// The demo decides under its own model name, not the run's, so its output
// does not depend on --model or ORVEX_MODEL.
constexpr std::string_view kDemoModel = "zarn-1";

Json demo_schema_document() {
  return Json{
      {"id", "support.route"},
      {"version", 1},
      {"questions",
       {{"queue",
         {{"type", "choice"},
          {"options", Json::array({"billing", "technical", "sales"})},
          {"instructions", "Which team should handle this ticket"}}}}},
      {"redaction", {{"drop", Json::array({"ticket_id"})}, {"mask", Json::array({"email"})}}},
  };
}

Json ticket(const char* id, const char* email) {
  return Json{{"ticket_id", id}, {"email", email}, {"text", "You charged my card twice this month"}};
}

void remove_quietly(const std::filesystem::path& directory) {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
}

// One decision and its line; a failed decision ends the run before any later
// line is printed, with the throwaway directory already gone.
void decide_ticket(Ledger& ledger, const Schema& schema, const char* id, const Json& state,
                   const std::filesystem::path& directory, const char* fresh_label, const char* cached_label) {
  // The demo always decides with the mock, whatever backend the run names.
  const BackendSettings mock{.name = "mock"};
  auto outcome = decide_cached(ledger, schema, state, kDemoModel, mock);
  if (!outcome) {
    remove_quietly(directory);
    fail(outcome.error());
  }
  const Json* queue = member(outcome->answers, "queue");
  const Json* choice = queue ? member(*queue, "choice") : nullptr;
  const std::string answer = choice && choice->is_string() ? choice->get<std::string>() : "?";
  std::cout << "  ticket " << id << "  decide()  ->  \"" << answer << "\"  ("
            << fixed_decimal(outcome->confidence.value_or(0), 2) << ")   "
            << (outcome->cached ? cached_label : fresh_label) << '\n';
}

// True when `inner` is `outer` or lies inside it, once both are made absolute
// and their links resolved as far as they exist.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code error;
  const auto resolve = [&](const std::filesystem::path& path) {
    const auto absolute = std::filesystem::absolute(path.empty() ? "." : path, error);
    return std::filesystem::weakly_canonical(absolute, error);
  };
  const auto in = resolve(inner);
  const auto out = resolve(outer);
  const auto [out_end, in_end] = std::mismatch(out.begin(), out.end(), in.begin(), in.end());
  return out_end == out.end();
}

}  // namespace

int cmd_demo(const Context& ctx) {
  std::error_code error;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
  if (error) fail("demo needs a temporary directory: " + error.message());
  const std::filesystem::path directory = temp / "orvex-demo";
  // Emptying the throwaway directory must never take the user's ledger with it.
  if (lies_within(ctx.config.data_dir, directory)) {
    fail("the data directory " + ctx.config.data_dir.string() + " lies inside the demo's throwaway directory " +
         directory.string() + "; set ORVEX_DIR elsewhere");
  }
  remove_quietly(directory);
  // The name is fixed and the temporary directory is shared, so the demo makes
  // the directory itself, private, and refuses one that reappeared in between
  // (say a link planted by another user): its ledger lines go nowhere else.
  if (::mkdir(directory.c_str(), 0700) != 0) fail(directory.string() + ": " + std::strerror(errno));

  Ledger ledger = Ledger::open(directory);
  auto schema = validate_schema(demo_schema_document());
  if (!schema) fail(schema.error());

  std::cout << "orvex demo — one support ticket, decided twice (mock backend, throwaway ledger)\n\n";
  decide_ticket(ledger, *schema, "T-1001", ticket("T-1001", "dana.reyes@example.com"), directory,
                "routed to the model  ·  $0.000042", "cached");
  decide_ticket(ledger, *schema, "T-2087", ticket("T-2087", "m.okafor@example.org"), directory,
                "miss", "cache HIT  ·  0ms  ·  $0");

  const LedgerStats figures = stats(ledger, ctx.config.cost_per_hit_usd);
  std::cout << "\n  a different ticket id, but the same decision — the volatile id was redacted before hashing.\n"
            << "  hit rate " << fixed_decimal(figures.hit_rate * 100, 0)
            << "%   ·   the second call cost nothing.\n\n"
            << "next:\n"
            << "  point it at your model:   export ORVEX_BACKEND=zarn  PELLORY_API_KEY=pk-...\n"
            << "  run it as a local API:    orvex serve      then POST /decide from your app\n"
            << "  define your own schemas:  ./orvex.schemas.json  or  ~/.orvex/schemas/\n";

  remove_quietly(directory);
  return kExitSuccess;
}

}  // namespace orvex
