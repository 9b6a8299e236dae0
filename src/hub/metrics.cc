/*
 * Measures a running hub and writes the figures out as Prometheus text. timed_store wraps a store
 * so that its operations run through one template, timed, which reports duration and failure to
 * HubMetrics; requests and recalls have their own counting calls. All of it lands in maps and
 * totals behind one mutex, which render reads in a single pass. The wrapper owns the inner store
 * but only refers to the HubMetrics, so that object has to outlive it.
 */
#include "hub/metrics.h"

#include <type_traits>

namespace orvex::hub {
namespace {

using Clock = std::chrono::steady_clock;

// Times each operation of the store it wraps; answers exactly as it does.
class TimedStore final : public Store {
 public:
  TimedStore(std::unique_ptr<Store> inner, HubMetrics& metrics) : inner_(std::move(inner)), metrics_(metrics) {}

  // Passed through untimed: it returns a plain string and not a StoreResult, so timed could not
  // ask it has_value.
  std::string description() const override { return inner_->description(); }
  StoreResult<void> check() override {
    // The lambda may capture by reference because timed runs it before returning. The name given
    // here becomes the operation label, so changing it starts a new series for whoever scrapes the
    // figures.
    return timed("check", [&] { return inner_->check(); });
  }
  StoreResult<std::string> create_account(const std::string& key_digest,
                                          const std::optional<std::string>& name) override {
    return timed("create_account", [&] { return inner_->create_account(key_digest, name); });
  }
  StoreResult<std::optional<std::string>> account_for_key(const std::string& key_digest) override {
    // An empty optional inside a successful result is an answer, not a failure: only a result
    // without a value adds to the error count.
    return timed("account_for_key", [&] { return inner_->account_for_key(key_digest); });
  }
  StoreResult<SchemaPut> put_schema(const std::string& id, std::int64_t version, const std::string& document,
                                    const std::string& publisher) override {
    return timed("put_schema", [&] { return inner_->put_schema(id, version, document, publisher); });
  }
  StoreResult<bool> schema_published(const std::string& id, std::optional<std::int64_t> version) override {
    return timed("schema_published", [&] { return inner_->schema_published(id, version); });
  }
  StoreResult<std::optional<Listing>> put_decision(const Decision& decision) override {
    return timed("put_decision", [&] { return inner_->put_decision(decision); });
  }
  StoreResult<Listing> put_listing(const std::string& publisher, const std::string& schema_id,
                                   const std::string& model, std::int64_t price_micros) override {
    return timed("put_listing", [&] { return inner_->put_listing(publisher, schema_id, model, price_micros); });
  }
  StoreResult<std::vector<WriteOutcome>> write_group(const std::vector<GroupWrite>& writes) override {
    return timed("write_group", [&] { return inner_->write_group(writes); });
  }
  StoreResult<std::vector<Listing>> listings() override {
    return timed("listings", [&] { return inner_->listings(); });
  }
  StoreResult<std::vector<Listing>> listings_of(const std::string& publisher) override {
    return timed("listings_of", [&] { return inner_->listings_of(publisher); });
  }
  StoreResult<RecallOutcome> recall(const RecallRequest& request) override {
    return timed("recall", [&] { return inner_->recall(request); });
  }
  StoreResult<void> add_usage(const std::map<std::string, Usage>& deltas) override {
    return timed("add_usage", [&] { return inner_->add_usage(deltas); });
  }
  StoreResult<Usage> usage(const std::string& account) override {
    return timed("usage", [&] { return inner_->usage(account); });
  }
  StoreResult<AccountSummary> account(const std::string& account) override {
    return timed("account", [&] { return inner_->account(account); });
  }
  StoreResult<DepositOutcome> credit(const std::string& account, std::int64_t micros,
                                      const ReplyKey* reply_key) override {
    // Labelled deposit although the method is credit, so look for that name in the figures.
    return timed("deposit", [&] { return inner_->credit(account, micros, reply_key); });
  }
  StoreResult<std::optional<KeptReply>> kept_reply(const std::string& account, const std::string& key,
                                                   std::int64_t now) override {
    return timed("kept_reply", [&] { return inner_->kept_reply(account, key, now); });
  }
  StoreResult<std::vector<AccountSummary>> accounts() override {
    return timed("accounts", [&] { return inner_->accounts(); });
  }
  StoreResult<MoneyTotals> money_totals() override {
    return timed("money_totals", [&] { return inner_->money_totals(); });
  }

 private:
  // Keeps the operation's whole result, so the caller gets values and errors unchanged and
  // StoreResult<void> needs no case of its own. If the operation throws, nothing is counted.
  template <typename Operation>
  std::invoke_result_t<Operation> timed(std::string_view name, Operation operation) {
    const auto started = Clock::now();
    auto result = operation();
    // The elapsed time is worked out before count_store takes the lock, so waiting there is not
    // charged to the store. A steady clock does not go backwards, so the difference cannot be
    // negative.
    metrics_.count_store(name, Clock::now() - started, !result.has_value());
    return result;
  }

  std::unique_ptr<Store> inner_;
  HubMetrics& metrics_;
};

}  // namespace

std::unique_ptr<Store> timed_store(std::unique_ptr<Store> inner, HubMetrics& metrics) {
  return std::make_unique<TimedStore>(std::move(inner), metrics);
}

// The first use of a key creates its entry at zero. Status splits the counts but not the times:
// two recalls answered 200 and one answered 402 give counters of 2 and 1 but one histogram with
// three observations.
void HubMetrics::count_request(std::string_view route, int status, Seconds took) {
  std::lock_guard lock(mutex_);
  ++requests_[{std::string(route), status}];
  latency_[std::string(route)].observe(took.count());
}

void HubMetrics::count_recall(std::string_view result, std::int64_t charged_micros) {
  std::lock_guard lock(mutex_);
  ++recalls_[std::string(result)];
  // A recall that cost nothing counts in recalls_ but not as a charge: amounts of 2000, 0 and 500
  // leave three recalls, charges_ at 2 and charged_micros_ at 2500.
  if (charged_micros > 0) {
    ++charges_;
    charged_micros_ += charged_micros;
  }
}

void HubMetrics::count_store(std::string_view operation, Seconds took, bool failed) {
  std::lock_guard lock(mutex_);
  // A failed operation is timed as well, so the histogram covers successes and failures together.
  store_latency_[std::string(operation)].observe(took.count());
  if (failed) ++store_errors_[std::string(operation)];
}

std::string HubMetrics::render() {
  // Held until the text is complete, so the counting calls of other threads wait meanwhile.
  std::lock_guard lock(mutex_);
  MetricsText out;
  out.family("orvex_hub_requests_total", "counter",
             "Requests answered, by route (\"other\": none of the API's) and status.");
  for (const auto& [key, count] : requests_) {
    out.sample("orvex_hub_requests_total",
               metric_label("route", key.first) + "," + metric_label("status", std::to_string(key.second)), count);
  }
  out.family("orvex_hub_request_duration_seconds", "histogram", "Time to answer a request, by route.");
  for (const auto& [route, histogram] : latency_) {
    out.histogram("orvex_hub_request_duration_seconds", metric_label("route", route), histogram);
  }
  out.family("orvex_hub_recalls_total", "counter", "Recalls answered, by result.");
  for (const auto& [result, count] : recalls_) out.sample("orvex_hub_recalls_total", metric_label("result", result), count);
  out.family("orvex_hub_charges_total", "counter", "Recalls that moved money from a caller's wallet.");
  out.sample("orvex_hub_charges_total", "", charges_);
  out.family("orvex_hub_charged_micros_total", "counter", "Micros charged to callers for recalls.");
  out.sample("orvex_hub_charged_micros_total", "", charged_micros_);
  out.family("orvex_hub_earned_micros_total", "counter",
             "Micros credited to publishers for recalls sold (every charge goes to its publisher whole).");
  // Reads the charged total again, as there is no separate earned counter; the two could differ
  // only if one were added.
  out.sample("orvex_hub_earned_micros_total", "", charged_micros_);
  out.family("orvex_hub_store_duration_seconds", "histogram", "Time of one store operation, by operation.");
  for (const auto& [operation, histogram] : store_latency_) {
    out.histogram("orvex_hub_store_duration_seconds", metric_label("operation", operation), histogram);
  }
  out.family("orvex_hub_store_errors_total", "counter", "Store operations that failed, by operation.");
  for (const auto& [operation, count] : store_errors_) {
    out.sample("orvex_hub_store_errors_total", metric_label("operation", operation), count);
  }
  // text is a member of out, so a plain return would copy it; the move hands it over.
  return std::move(out.text);
}

}  // namespace orvex::hub
