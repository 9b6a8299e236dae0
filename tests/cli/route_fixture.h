// A support-ticket routing schema and tickets for command tests: written into
// a sandbox's working directory as ./orvex.schemas.json, answered by the mock.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/run.h"
#include "util/json.h"

namespace orvex::route_fixture {

// Drops ticket_id and masks email, so tickets differing only there share a fingerprint.
inline const std::string kSchemaFile = R"({"schemas":[{
  "id": "support.route", "version": 1,
  "questions": {"queue": {"type": "choice", "options": ["billing", "technical", "sales"],
                          "instructions": "Which team should handle this ticket"}},
  "redaction": {"drop": ["ticket_id"], "mask": ["email"]}
}]})";

// What the mock backend answers for that schema, as compact JSON.
inline const std::string kMockAnswers =
    R"({"queue":{"choice":"billing","confidence":0.9,"probabilities":{"billing":0.9}}})";

inline const std::string kTicket =
    R"({"ticket_id": "T-1", "email": "ann@example.com", "text": "You charged my card twice"})";
inline const std::string kSameTicketOtherIds =
    R"({"text": "You charged my card twice", "email": "bo@example.org", "ticket_id": "T-99"})";
inline const std::string kOtherTicket =
    R"({"ticket_id": "T-2", "email": "ann@example.com", "text": "The app crashes on start"})";

inline void write_schema(const testkit::Sandbox& sandbox) { sandbox.write("orvex.schemas.json", kSchemaFile); }

// Decides `state_file` with --json and returns the fingerprint it reports.
inline std::string decide_fingerprint(const testkit::Sandbox& sandbox, const std::string& state_file,
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{"decide", "--schema", "support.route", "--state", state_file, "--json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto result = sandbox.run(args);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto parsed = parse_json(result.out);
  if (!parsed || !parsed->is_object() || !parsed->contains("fingerprint")) {
    ADD_FAILURE() << "no fingerprint in: " << result.out;
    return std::string(64, '?');
  }
  return (*parsed)["fingerprint"].get<std::string>();
}

// The value printed after `label` on its line of `orvex stats`.
inline std::string stats_figure(const testkit::Sandbox& sandbox, const std::string& label) {
  const auto result = sandbox.run({"stats"});
  const std::string prefix = "  " + label;
  const auto at = result.out.find(prefix);
  if (at == std::string::npos) return "";
  const auto end = result.out.find('\n', at);
  std::string rest = result.out.substr(at + prefix.size(), end - at - prefix.size());
  const auto start = rest.find_first_not_of(' ');
  return start == std::string::npos ? "" : rest.substr(start);
}

}  // namespace orvex::route_fixture
