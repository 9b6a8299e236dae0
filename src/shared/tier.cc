#include "shared/tier.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>
#include <variant>

#include "schema/schema.h"

namespace orvex {
namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{2000};
// Keys per round trip of a push: large enough that the round trips cost
// little, small enough that a batch's replies are read well within the time-out.
constexpr std::size_t kPushBatch = 512;
// A push is a bulk job someone waits for, not a decision in a hurry: one slow
// moment of a busy server should not end it, so each round trip may take this
// long (or the configured time-out, when that is longer).
constexpr std::chrono::milliseconds kPushRoundTrip{10'000};

SharedClock::time_point deadline_after(std::chrono::milliseconds timeout) { return SharedClock::now() + timeout; }

std::chrono::milliseconds pause_after(int faults_in_a_row) {
  auto pause = kFirstPause;
  for (int i = 1; i < faults_in_a_row && pause < kLongestPause; ++i) pause *= 2;
  return std::min(pause, kLongestPause);
}

std::string reply_problem(const SharedReply& reply) {
  if (reply.kind == SharedReply::Kind::error) return "the server answered: " + reply.text;
  return "an unexpected reply";
}

// Why the tier's value under a schema key is not `document`, or nothing when
// it is. A decision is shared only between machines that ask the same
// questions: the fingerprint covers the schema's id and version, not its
// document, so two documents under one id and version would trade answers.
std::optional<std::string> document_mismatch(const SharedReply& held, const Json& document) {
  const std::string key = schema_key_of(document);
  if (held.kind == SharedReply::Kind::nil) return "holds no schema document for " + key;
  if (held.kind != SharedReply::Kind::text) return reply_problem(held);
  const auto op = from_line(held.text);
  const auto* schema = op ? std::get_if<SchemaOp>(&*op) : nullptr;
  if (schema == nullptr) return "holds a value that is not a schema document under " + key;
  if (schema->s != document) return "holds another schema document for " + key + " than this machine";
  return std::nullopt;
}

}  // namespace

void warn_once_on_stderr(const std::string& message) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  const std::string line = "orvex: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string shared_decision_key(std::string_view prefix, std::string_view fingerprint) {
  std::string key(prefix);
  key += "decision:";
  key += fingerprint;
  return key;
}

std::string shared_schema_key(std::string_view prefix, const Json& document) {
  return std::string(prefix) + "schema:" + schema_key_of(document);
}

std::string shared_claim_key(std::string_view prefix, std::string_view fingerprint) {
  std::string key(prefix);
  key += "claim:";
  key += fingerprint;
  return key;
}

std::expected<DecisionRecord, std::string> record_from_shared_value(std::string_view value,
                                                                    std::string_view fingerprint) {
  auto op = from_line(value);
  if (!op) return std::unexpected("not a ledger line");
  auto* put = std::get_if<PutOp>(&*op);
  if (put == nullptr) return std::unexpected("not a put line");
  if (put->r.fingerprint != fingerprint) return std::unexpected("a record of another fingerprint");
  return std::move(put->r);
}

SharedTier::SharedTier(SharedSettings settings, SharedReconnect reconnect, SharedFaultSink sink)
    : settings_(std::move(settings)), reconnect_(reconnect), sink_(std::move(sink)) {}

void SharedTier::fault(const std::string& what) {
  const bool was_serving = connection_ && connection_served_;
  connection_.reset();
  connection_served_ = false;
  ++faults_in_a_row_;
  if (reconnect_ == SharedReconnect::never) {
    stay_away_until_ = SharedClock::time_point::max();
  } else if (was_serving && faults_in_a_row_ == 1) {
    // Most likely the server restarted: the next call may connect again at once.
    stay_away_until_.reset();
  } else {
    stay_away_until_ = SharedClock::now() + pause_after(faults_in_a_row_);
  }
  if (sink_) sink_("shared tier " + address() + " unavailable (" + what + ") — going on without it");
}

void SharedTier::report(const std::string& what) {
  if (sink_) sink_("shared tier " + address() + ": " + what);
}

std::expected<std::vector<SharedReply>, std::string> SharedTier::run(const std::vector<SharedCommand>& commands) {
  if (stay_away_until_ && SharedClock::now() < *stay_away_until_) return std::unexpected("");
  // One time-out for the whole call, connecting included.
  const auto deadline = deadline_after(settings_.timeout);
  if (!connection_) {
    auto opened = SharedConnection::open(settings_, deadline);
    if (!opened) {
      fault(opened.error());
      return std::unexpected(opened.error());
    }
    connection_ = std::move(*opened);
  }
  auto replies = connection_->run(commands, deadline);
  if (!replies) {
    fault(replies.error());
    return std::unexpected(replies.error());
  }
  connection_served_ = true;
  faults_in_a_row_ = 0;
  stay_away_until_.reset();
  return replies;
}

std::optional<DecisionRecord> SharedTier::fetch(const Json& schema_document, std::string_view fingerprint) {
  const std::string key = shared_decision_key(settings_.prefix, fingerprint);
  // One round trip: the decision and the document it was decided under.
  auto replies = run({{"GET", key}, {"GET", shared_schema_key(settings_.prefix, schema_document)}});
  if (!replies) return std::nullopt;
  const SharedReply& reply = replies->front();
  if (reply.kind == SharedReply::Kind::nil) return std::nullopt;
  if (reply.kind != SharedReply::Kind::text) {
    report(reply_problem(reply) + " — taken as a miss");
    return std::nullopt;
  }
  auto record = record_from_shared_value(reply.text, fingerprint);
  if (!record) {
    report("the value under " + key + " is " + record.error() + " — taken as a miss");
    return std::nullopt;
  }
  if (const auto mismatch = document_mismatch((*replies)[1], schema_document)) {
    report(*mismatch + " — taken as a miss");
    return std::nullopt;
  }
  return std::move(*record);
}

SharedTier::ClaimResult SharedTier::claim(const Json& schema_document, std::string_view fingerprint,
                                          std::chrono::milliseconds hold) {
  const std::string key = shared_decision_key(settings_.prefix, fingerprint);
  // One round trip: the claim, then the decision and its document, so a
  // decision written just before the claim is seen at once.
  auto replies = run({{"SET", shared_claim_key(settings_.prefix, fingerprint), "1", "NX", "PX",
                       std::to_string(std::max<std::int64_t>(1, hold.count()))},
                      {"GET", key},
                      {"GET", shared_schema_key(settings_.prefix, schema_document)}});
  if (!replies) return {};
  // The decision is judged as fetch judges it; one that cannot be used is a miss.
  const SharedReply& decision = (*replies)[1];
  if (decision.kind == SharedReply::Kind::text) {
    auto record = record_from_shared_value(decision.text, fingerprint);
    if (!record) {
      report("the value under " + key + " is " + record.error() + " — taken as a miss");
    } else if (const auto mismatch = document_mismatch((*replies)[2], schema_document)) {
      report(*mismatch + " — taken as a miss");
    } else {
      return ClaimResult{Claim::found, std::move(*record)};
    }
  } else if (decision.kind != SharedReply::Kind::nil) {
    report(reply_problem(decision) + " — taken as a miss");
  }
  const SharedReply& claimed = (*replies)[0];
  if (claimed.kind == SharedReply::Kind::nil) return ClaimResult{Claim::held, std::nullopt};
  if (claimed.kind == SharedReply::Kind::error) report(reply_problem(claimed) + " — the claim is skipped");
  return {};
}

void SharedTier::release_claim(std::string_view fingerprint) {
  (void)run({{"DEL", shared_claim_key(settings_.prefix, fingerprint)}});
}

std::optional<DecisionRecord> SharedTier::wait_for_decision(const Json& schema_document, std::string_view fingerprint,
                                                            SharedClock::time_point until,
                                                            std::chrono::milliseconds every) {
  const std::string claim_key = shared_claim_key(settings_.prefix, fingerprint);
  while (SharedClock::now() < until) {
    std::this_thread::sleep_for(every);
    if (auto record = fetch(schema_document, fingerprint)) return record;
    // A claim given up or expired: no decision is coming from elsewhere. The
    // machine that answers writes its decision and drops its claim in one
    // round trip, so a claim gone since the look above may have gone with
    // the answer: look once more before giving up.
    auto held = run({{"EXISTS", claim_key}});
    if (!held) return std::nullopt;
    if (held->front().kind != SharedReply::Kind::integer || held->front().integer == 0) {
      return fetch(schema_document, fingerprint);
    }
  }
  return std::nullopt;
}

std::optional<DecisionRecord> SharedTier::offer(const Json& schema_document, const DecisionRecord& record) {
  const std::string schema_key = shared_schema_key(settings_.prefix, schema_document);
  // The document first, and what the tier holds under its key afterwards: a
  // decision made under another document than the tier's stays local.
  auto documents = run({{"SET", schema_key, to_line(SchemaOp{schema_document}), "NX"}, {"GET", schema_key}});
  if (!documents) return std::nullopt;
  if ((*documents)[0].kind == SharedReply::Kind::error) {
    report(reply_problem((*documents)[0]) + " — the decision stays local");
    return std::nullopt;
  }
  if (const auto mismatch = document_mismatch((*documents)[1], schema_document)) {
    report(*mismatch + " — the decision stays local");
    return std::nullopt;
  }

  const std::string key = shared_decision_key(settings_.prefix, record.fingerprint);
  // One round trip: the write, then what the decision's key holds after it;
  // the claim on it, if this machine made one, has done its work.
  auto replies = run({{"SET", key, put_line(record), "NX"}, {"GET", key},
                      {"DEL", shared_claim_key(settings_.prefix, record.fingerprint)}});
  if (!replies) return std::nullopt;
  for (std::size_t i = 0; i < 2; ++i) {
    if ((*replies)[i].kind == SharedReply::Kind::error) {
      report(reply_problem((*replies)[i]) + " — the decision stays local");
      return std::nullopt;
    }
  }
  const SharedReply& stored = (*replies)[0];
  const SharedReply& held = (*replies)[1];
  if (stored.kind == SharedReply::Kind::status) return std::nullopt;  // ours was written
  if (held.kind != SharedReply::Kind::text) return std::nullopt;      // removed in between: nothing to follow
  auto winner = record_from_shared_value(held.text, record.fingerprint);
  if (!winner) {
    report("the value under " + key + " is " + winner.error() + " — kept the local answer");
    return std::nullopt;
  }
  return std::move(*winner);
}

std::expected<void, std::string> SharedTier::ping() {
  auto replies = run({{"PING"}});
  if (!replies) return std::unexpected(replies.error().empty() ? "not tried again after a fault" : replies.error());
  if (replies->front().kind != SharedReply::Kind::status) return std::unexpected(reply_problem(replies->front()));
  return {};
}

std::expected<SharedPushTally, SharedPushFailure> push_decisions(
    const SharedSettings& settings, const SharedPushInput& input, const std::optional<std::string>& schema_id,
    const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) {
  SharedPushTally tally;
  const std::string address = shown_address(settings);
  const auto failure = [&](const std::string& what) {
    return std::unexpected(SharedPushFailure{"shared tier " + address + " unavailable (" + what + ")", tally});
  };
  const auto wanted = [&](std::string_view id) { return !schema_id || id == *schema_id; };

  const auto round_trip = std::max(settings.timeout, kPushRoundTrip);
  auto connection = SharedConnection::open(settings, deadline_after(round_trip));
  if (!connection) return failure(connection.error());

  const auto& schemas = input.schemas;
  const auto& records = input.records;
  std::vector<const Json*> documents;
  for (const auto& [key, document] : schemas) {
    if (wanted(string_or(document, "id", ""))) documents.push_back(&document);
  }
  std::uint64_t total = documents.size();
  for (const auto& [fingerprint, record] : records) total += wanted(record.schema_id) ? 1 : 0;
  const auto done = [&] { return tally.pushed + tally.already_there + tally.left_out; };

  const auto count_write = [&](const SharedReply& reply) -> std::expected<void, std::string> {
    if (reply.kind == SharedReply::Kind::status) {
      ++tally.pushed;
    } else if (reply.kind == SharedReply::Kind::nil) {
      ++tally.already_there;
    } else {
      return std::unexpected(reply_problem(reply));
    }
    return {};
  };

  // Schemas first, so a machine that finds a decision can find its schema
  // too; each write is followed by a read of what the key holds, so that the
  // decisions of a document the tier holds another version of stay here.
  std::set<std::string> agreed;
  for (std::size_t first = 0; first < documents.size(); first += kPushBatch / 2) {
    const std::size_t end = std::min(documents.size(), first + kPushBatch / 2);
    std::vector<std::string> texts;
    texts.reserve(2 * (end - first));
    for (std::size_t i = first; i < end; ++i) {
      texts.push_back(shared_schema_key(settings.prefix, *documents[i]));
      texts.push_back(to_line(SchemaOp{*documents[i]}));
    }
    std::vector<SharedCommand> commands;
    for (std::size_t i = 0; i < texts.size(); i += 2) {
      commands.push_back({"SET", texts[i], texts[i + 1], "NX"});
      commands.push_back({"GET", texts[i]});
    }
    auto replies = connection->run(commands, deadline_after(round_trip));
    if (!replies) return failure(replies.error());
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t at = 2 * (i - first);
      if (auto counted = count_write((*replies)[at]); !counted) return failure(counted.error());
      const std::string key = schema_key_of(*documents[i]);
      if (document_mismatch((*replies)[at + 1], *documents[i])) {
        tally.other_documents.push_back(key);
      } else {
        agreed.insert(key);
      }
    }
    if (progress) progress(done(), total);
  }

  std::vector<std::string> texts;
  std::vector<SharedCommand> commands;
  texts.reserve(2 * kPushBatch);
  commands.reserve(kPushBatch);
  const auto send = [&]() -> std::expected<void, std::string> {
    commands.clear();
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) commands.push_back({"SET", texts[i], texts[i + 1], "NX"});
    auto replies = connection->run(commands, deadline_after(round_trip));
    if (!replies) return std::unexpected(replies.error());
    for (const SharedReply& reply : *replies) {
      if (auto counted = count_write(reply); !counted) return counted;
    }
    texts.clear();
    if (progress) progress(done(), total);
    return {};
  };
  for (const auto& [fingerprint, record] : records) {
    if (!wanted(record.schema_id)) continue;
    if (!agreed.contains(record.schema_id + "@" + std::to_string(record.schema_version))) {
      ++tally.left_out;
      continue;
    }
    texts.push_back(shared_decision_key(settings.prefix, fingerprint));
    texts.push_back(put_line(record));
    if (texts.size() < 2 * kPushBatch) continue;
    if (auto sent = send(); !sent) return failure(sent.error());
  }
  if (!texts.empty()) {
    if (auto sent = send(); !sent) return failure(sent.error());
  }
  return tally;
}

}  // namespace orvex
