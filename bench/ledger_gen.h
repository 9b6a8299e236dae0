// Realistic ledgers for benchmarks: N decisions over a few schemas, answers
// shaped like the mock backend's, state previews like real redacted states,
// and the hit, miss and schema lines a working cache accumulates.
//
// The file looks like a ledger some time after its last rewrite: a counters
// line, the rewritten decisions and schema documents, then the lines of the
// decisions and hits that came after (miss, schema, put per new decision).
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "store/record.h"

namespace orvex::bench {

struct GeneratedLedger {
  std::uint64_t decisions = 0;
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
};

inline Json generator_schema(int which) {
  static const char* const kIds[] = {"support.route", "billing.tag", "content.flag", "lead.score"};
  Json questions = Json::object();
  questions["queue"] = Json{{"type", "choice"},
                            {"instructions", "Which team should handle this ticket"},
                            {"options", Json::array({"billing", "technical", "sales", "abuse"})}};
  if (which >= 1) {
    questions["urgency"] = Json{{"type", "score"},
                                {"instructions", "How urgent is it"},
                                {"levels", Json::array({"low", "medium", "high"})}};
  }
  if (which >= 2) questions["needs_human"] = Json{{"instructions", "Does a person need to look at it"}};
  return Json{{"id", kIds[which]},
              {"version", 1 + which % 2},
              {"questions", questions},
              {"redaction", Json{{"drop", Json::array({"ticket_id", "received_at"})},
                                 {"mask", Json::array({"email", "phone"})},
                                 {"lowercase", Json::array({"subject"})}}}};
}

inline DecisionRecord generator_record(std::mt19937_64& random, std::uint64_t n, const Json& schema) {
  static const char* const kTeams[] = {"billing", "technical", "sales", "abuse"};
  static const char* const kSubjects[] = {"refund for a double charge", "cannot log in after the update",
                                          "upgrade to the team plan", "spam from one of your users",
                                          "invoice shows the wrong address", "export to csv fails with an error"};
  char fingerprint[65];
  std::snprintf(fingerprint, sizeof fingerprint, "%016llx%016llx%016llx%016llx",
                static_cast<unsigned long long>(random()), static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()), static_cast<unsigned long long>(n));

  DecisionRecord r;
  r.fingerprint = fingerprint;
  r.model = n % 5 == 0 ? "zarn-1" : "default";
  r.schema_id = schema["id"].get<std::string>();
  r.schema_version = schema["version"].get<std::int64_t>();
  const char* team = kTeams[random() % 4];
  r.answers = Json::object();
  for (const auto& [id, question] : schema["questions"].items()) {
    const std::string type = question.value("type", "");
    if (type == "choice") {
      r.answers[id] = Json{{"choice", team}, {"confidence", 0.9}, {"probabilities", Json{{team, 0.9}}}};
    } else if (type == "score") {
      r.answers[id] = Json{{"confidence", 0.9}, {"score", "low"}};
    } else {
      r.answers[id] = Json{{"confidence", 0.9}, {"value", true}};
    }
  }
  r.confidence = 0.9;
  r.source = n % 7 == 0 ? "zarn-latest" : "mock";
  char when[32];
  std::snprintf(when, sizeof when, "2026-%02llu-%02lluT%02llu:%02llu:%02llu.%03lluZ",
                static_cast<unsigned long long>(1 + n / 100000 % 12), static_cast<unsigned long long>(1 + n / 4000 % 28),
                static_cast<unsigned long long>(n / 200 % 24), static_cast<unsigned long long>(n / 3 % 60),
                static_cast<unsigned long long>(n % 60), static_cast<unsigned long long>(random() % 1000));
  r.created_at = when;
  const Json state = {{"body", std::string("hello, ") + kSubjects[random() % 6] + " since " +
                                   std::to_string(random() % 28 + 1) + " days, please help"},
                      {"customer", Json{{"email", "[email]"}, {"plan", n % 3 ? "pro" : "free"}}},
                      {"subject", kSubjects[random() % 6]}};
  std::string preview = compact(state);
  if (preview.size() > 200) preview.resize(200);
  r.state_preview = preview;
  return r;
}

// Writes a ledger of `decisions` decisions to `path`; 70 % as rewritten, 30 %
// as decided since, with hit lines for a quarter as many decisions in between.
inline GeneratedLedger generate_ledger(const std::string& path, std::uint64_t decisions) {
  GeneratedLedger made;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return made;
  std::mt19937_64 random(20261214);
  std::vector<Json> schemas;
  for (int i = 0; i < 4; ++i) schemas.push_back(generator_schema(i));
  std::vector<std::string> fingerprints;
  fingerprints.reserve(decisions);

  const auto emit = [&](const LogOp& op) {
    std::string line = to_line(op);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), out);
    made.bytes += line.size();
    ++made.lines;
  };
  const std::uint64_t rewritten = decisions * 7 / 10;
  emit(CountersOp{rewritten / 2, rewritten});
  for (std::uint64_t n = 0; n < decisions; ++n) {
    const Json& schema = schemas[random() % schemas.size()];
    DecisionRecord record = generator_record(random, n, schema);
    if (n < rewritten && n % 3 == 0) {
      record.hits = 1 + random() % 20;
      record.last_hit_at = record.created_at;
    }
    fingerprints.push_back(record.fingerprint);
    if (n >= rewritten) {
      emit(MissOp{});
      emit(SchemaOp{schema});
      // A quarter as many hits as decisions overall, all in the recent part.
      if (random() % 6 != 0) emit(HitOp{fingerprints[random() % fingerprints.size()], record.created_at});
    }
    emit(PutOp{std::move(record)});
    if (n + 1 == rewritten) {
      for (const Json& s : schemas) emit(SchemaOp{s});
    }
  }
  std::fclose(out);
  made.decisions = decisions;
  return made;
}

}  // namespace orvex::bench
