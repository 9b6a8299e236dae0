// The shared decision tier: decisions and schema documents that every machine
// of a team can read, kept on a server that speaks the Redis protocol.
//
// Key layout: <prefix>decision:<fingerprint> holds the decision's ledger put
// line and <prefix>schema:<id>@<version> the schema line of its document,
// the very texts ledger.log holds, so there is one format to read. Keys are
// written only with set-if-absent: the first answer written for a state is
// the one every machine ends up with. A decision is taken from the tier, or
// given to it, only when the tier's document for its schema id and version is
// the one this machine holds: the fingerprint covers the id and version, not
// the questions, so machines with different documents must not trade answers.
//
// A fault never fails the caller: the server down, slow, restarting, refusing
// the password or out of memory, or a value that is not a record, is reported
// once (see SharedTier's sink) and taken as a miss. A SharedTier uses one
// connection and re-opens it after a fault, at once when the connection had
// been working (a server restart), then with a growing pause; or, for a
// single command, never within the same run.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/connection.h"
#include "shared/settings.h"
#include "store/record.h"
#include "util/json.h"

namespace orvex {

// Receives the one-line description of each fault (the address without the
// password, and what went wrong).
using SharedFaultSink = std::function<void(const std::string& message)>;

// Writes "orvex: <message>" to standard error for the first fault of the
// process and drops the others, so a command prints at most one warning line.
void warn_once_on_stderr(const std::string& message);

enum class SharedReconnect {
  never,         // a command: after a fault the tier stays away for the run
  with_backoff,  // the server: again at once after a working connection broke, then after 0.1 s, 0.2 s ... 2 s
};

std::string shared_decision_key(std::string_view prefix, std::string_view fingerprint);
std::string shared_schema_key(std::string_view prefix, const Json& document);
std::string shared_claim_key(std::string_view prefix, std::string_view fingerprint);

// The record held in a decision key's value: a put line whose record carries
// that fingerprint; otherwise why it is not one.
std::expected<DecisionRecord, std::string> record_from_shared_value(std::string_view value,
                                                                    std::string_view fingerprint);

class SharedTier {
 public:
  explicit SharedTier(SharedSettings settings, SharedReconnect reconnect = SharedReconnect::never,
                      SharedFaultSink sink = warn_once_on_stderr);

  // The decision another machine stored for the fingerprint under this schema
  // document; nothing on a miss, when the tier holds another document for the
  // schema's id and version (reported), and on any fault.
  std::optional<DecisionRecord> fetch(const Json& schema_document, std::string_view fingerprint);

  // Offers a decision just made, and its schema document, with set-if-absent
  // (two round trips: the document, then the decision when the tier's
  // document is this one, with this machine's claim on it dropped). Returns the record the tier holds afterwards when
  // another machine wrote it first (the answer to keep); nothing when ours
  // was stored, when the tier holds another document (reported), and on any
  // fault.
  std::optional<DecisionRecord> offer(const Json& schema_document, const DecisionRecord& record);

  // Before asking a model: claims the fingerprint for this machine with a
  // set-if-absent key that expires after `hold`, in the same round trip as
  // a look for the decision. `claimed`: this machine asks (also when the
  // tier could not be asked: a fault changes nothing); `found`: another
  // machine's decision is there (`record`); `held`: another machine is
  // asking, see wait_for_decision.
  enum class Claim { claimed, found, held };
  struct ClaimResult {
    Claim claim = Claim::claimed;
    std::optional<DecisionRecord> record;
  };
  ClaimResult claim(const Json& schema_document, std::string_view fingerprint, std::chrono::milliseconds hold);
  // Gives the claim up (after a failed call), so others need not wait for it to expire.
  void release_claim(std::string_view fingerprint);
  // Looks for the decision every `every` until it is there or `until` passes.
  std::optional<DecisionRecord> wait_for_decision(const Json& schema_document, std::string_view fingerprint,
                                                  SharedClock::time_point until,
                                                  std::chrono::milliseconds every = std::chrono::milliseconds(5));

  // Whether the server answers a PING within the time-out; else why not
  // (connecting, the password refused, the database refused ...).
  std::expected<void, std::string> ping();

  const SharedSettings& settings() const { return settings_; }
  std::string address() const { return shown_address(settings_); }

 private:
  SharedSettings settings_;
  SharedReconnect reconnect_;
  SharedFaultSink sink_;
  std::optional<SharedConnection> connection_;
  bool connection_served_ = false;  // the current connection has answered a command
  int faults_in_a_row_ = 0;
  std::optional<SharedClock::time_point> stay_away_until_;  // set after a fault; forever for `never`

  std::expected<std::vector<SharedReply>, std::string> run(const std::vector<SharedCommand>& commands);
  // A broken connection: dropped, and the next attempt put off as the policy says.
  void fault(const std::string& what);
  // A reply that cannot be used (an error reply, a value that is not a record);
  // the connection stays.
  void report(const std::string& what);
};

// How a push went: keys written, keys that already held a value, and the
// decisions left out because the tier holds another document for their
// schema (or this ledger holds none), with those schemas' keys.
struct SharedPushTally {
  std::uint64_t pushed = 0;
  std::uint64_t already_there = 0;
  std::uint64_t left_out = 0;
  std::vector<std::string> other_documents;
};

struct SharedPushFailure {
  std::string message;    // the address and what went wrong
  SharedPushTally tally;  // what was done before it
};

// What a push offers: schema documents by schema key and decisions by
// fingerprint, as the ledger's records() and schemas() give them.
struct SharedPushInput {
  const std::unordered_map<std::string, Json>& schemas;
  const std::unordered_map<std::string, DecisionRecord>& records;
};

// Pushes the schema documents, then the decisions made under documents the
// tier holds too, with set-if-absent, pipelined in batches; with
// `schema_id`, only that schema's. `progress` is called after each batch
// with the number of keys done and the total. Each round trip may take 10 s
// (or the time-out, when longer). A fault ends the push with what was done
// so far.
std::expected<SharedPushTally, SharedPushFailure> push_decisions(
    const SharedSettings& settings, const SharedPushInput& input, const std::optional<std::string>& schema_id,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);

}  // namespace orvex
