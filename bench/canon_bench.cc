// Canonical state plus fingerprint of realistic states, against SHA-256 alone
// over the same bytes in the same run.
//
// Counters: states/s (items_per_second), MB/s of state JSON (bytes_per_second),
// and x_sha256 = CPU time for one canonical state and fingerprint divided by
// the CPU time SHA-256 alone takes over that fingerprint's input.
#include <time.h>

#include <string>

#include <benchmark/benchmark.h>

#include "canon/canon.h"
#include "canon/fingerprint.h"
#include "util/json.h"

namespace {

using orvex::Json;

// CPU time of this thread, so that other work on a shared machine does not
// distort the ratio.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

orvex::Schema ticket_schema() {
  orvex::Schema schema;
  schema.id = "support.route";
  schema.version = 3;
  schema.document = Json::parse(R"({
    "id": "support.route", "version": 3, "salt": "team-a",
    "questions": {"queue": {"type": "choice", "options": ["billing", "technical", "sales"]}},
    "redaction": {"drop": ["internal_notes", "agent"], "mask": ["customer.email", "customer.name"],
                  "lowercase": ["priority", "channel"], "orderInsensitive": ["tags", "labels"]}})");
  return schema;
}

// A support ticket of about 1 KiB: ids and timestamps, a customer, a short
// thread, tags and a few numbers; some strings hold addresses and numbers.
Json ticket(int seed) {
  const std::string n = std::to_string(seed);
  return Json{
      {"ticket_id", "T-" + n},
      {"createdAt", "2024-05-01T10:00:00Z"},
      {"updated_at", "2024-05-01T11:30:00Z"},
      {"priority", " HIGH "},
      {"channel", "Email"},
      {"subject", "Refund for order " + n + " not received"},
      {"body",
       "Hello, I was charged twice for my subscription last month and the refund has not arrived yet. "
       "My order number is 100200300" + n + ". You can reach me at jane.doe" + n +
           "@example.com or call +1 (555) 123-4567. Thanks, Jane"},
      {"tags", {"vip", "billing", "refund", "priority-queue"}},
      {"amount", 49.99},
      {"currency", "USD"},
      {"count", 2},
      {"customer", {{"id", seed}, {"email", "jane.doe@example.com"}, {"name", "Jane Doe"}, {"plan", "Pro"},
                    {"country", "DE"}, {"lifetime_value", 1250.5}, {"signup_date", "2021-03-04"}}},
      {"thread", {{{"from", "customer"}, {"text", "Any update on this? It has been a week."}, {"ts", 1714557600}},
                  {{"from", "agent"}, {"text", "We are looking into it, sorry for the wait."}, {"ts", 1714561200}}}},
      {"internal_notes", "escalate if no answer by Friday"},
      {"agent", "sam"},
      {"labels", {"l3", "l1", "l2"}},
      {"sla", {{"hours", 24}, {"breached", false}}},
  };
}

// A state of about 100 KiB made mostly of strings: a long conversation log.
Json conversation(int seed) {
  Json messages = Json::array();
  for (int i = 0; i < 510; ++i) {
    const std::string n = std::to_string(seed * 1000 + i);
    messages.push_back(Json{
        {"message_id", "m-" + n},
        {"timestamp", "2024-05-01T10:00:00Z"},
        {"author", i % 2 ? "agent" : "customer"},
        {"text", i % 5 == 0 ? "Please call me back on 555-123-" + n + " or write to user" + n + "@mail.example.org"
                            : "Message " + n + ": the invoice still shows the wrong amount for last month"},
        {"tags", {"t" + std::to_string(i % 7), "t" + std::to_string(i % 3), "thread"}},
        {"score", 0.25 * (i % 9)},
    });
  }
  return Json{{"conversation_id", "c-" + std::to_string(seed)}, {"channel", "Chat"}, {"messages", messages}};
}

void run_canonical_fingerprint(benchmark::State& state, const Json& input) {
  const orvex::Schema schema = ticket_schema();
  const std::size_t input_bytes = orvex::compact(input).size();
  std::string canonical;
  const double start = thread_seconds();
  for (auto _ : state) {
    canonical = orvex::canonical_state(schema, input);
    benchmark::DoNotOptimize(orvex::fingerprint_of_canonical("default", schema, canonical));
  }
  const double per_state = (thread_seconds() - start) / static_cast<double>(state.iterations());

  // Baseline in the same run: SHA-256 alone over the same fingerprint input.
  const std::string hashed = "default\nsupport.route@3\nteam-a\n" + canonical;
  const int rounds = 2000;
  const double sha_start = thread_seconds();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(orvex::sha256_hex(hashed));
  const double per_sha = (thread_seconds() - sha_start) / rounds;

  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input_bytes));
  state.counters["state_bytes"] = static_cast<double>(input_bytes);
  state.counters["canonical_bytes"] = static_cast<double>(canonical.size());
  state.counters["x_sha256"] = per_state / per_sha;
}

void BM_CanonicalFingerprint_Ticket1KiB(benchmark::State& state) { run_canonical_fingerprint(state, ticket(42)); }
void BM_CanonicalFingerprint_Conversation100KiB(benchmark::State& state) {
  run_canonical_fingerprint(state, conversation(7));
}

void run_sha256(benchmark::State& state, const Json& input) {
  const orvex::Schema schema = ticket_schema();
  const std::string hashed = "default\nsupport.route@3\nteam-a\n" + orvex::canonical_state(schema, input);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::sha256_hex(hashed));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * hashed.size()));
}

void BM_Sha256Only_Ticket1KiB(benchmark::State& state) { run_sha256(state, ticket(42)); }
void BM_Sha256Only_Conversation100KiB(benchmark::State& state) { run_sha256(state, conversation(7)); }

// One string of the given size, dense with matches of all three substitutions:
// MB/s should stay flat as the size grows (the rewriting is linear).
void BM_LongString(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "mail a@b.co 123456789 or 555-1234, at 10:30; ";
  const Json input(text);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::canonical_json(orvex::redact(input, {})));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same size of plain prose: the byte-level pre-checks skip the patterns.
void BM_LongPlainString(benchmark::State& state) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(state.range(0))) text += "the invoice still shows the wrong amount; ";
  const Json input(text);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::canonical_json(orvex::redact(input, {})));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_CanonicalFingerprint_Ticket1KiB);
BENCHMARK(BM_Sha256Only_Ticket1KiB);
BENCHMARK(BM_CanonicalFingerprint_Conversation100KiB);
BENCHMARK(BM_Sha256Only_Conversation100KiB);
BENCHMARK(BM_LongString)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongPlainString)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
