// Sharing caches as a user does it: publish bundle files (and upload them with
// a fake gh first on PATH), add bundles from files and from a fake web server,
// and seed known answers with publish --cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_http.h"
#include "store/ledger.h"
#include "support/run.h"
#include "util/json.h"

namespace orvex {
namespace {

using testkit::FakeHttpServer;
using testkit::RunResult;
using testkit::Sandbox;
using testkit::ScriptedReply;

namespace fs = std::filesystem;

const std::string kNothing = "no cached decisions yet — run `orvex decide` first, then publish.\n";
const std::string kHint =
    "host a bundle anywhere (gist, S3, your repo), then others run:  orvex add <url>\n"
    "  or pass --gist to upload now (needs `gh`).\n";
const std::string kGistNote = "  (gist upload needs the `gh` CLI — file written locally; host it anywhere)\n";
const std::string kFingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

Json route_schema() {
  return parse_json(R"({"id": "support.route", "version": 1,
    "questions": {"queue": {"type": "choice", "options": ["billing", "technical", "sales"],
                            "instructions": "Which team should handle this ticket"}}})")
      .value();
}

Json small_schema(const std::string& id, std::int64_t version = 1, const Json& extra = Json::object()) {
  Json document = {{"id", id}, {"version", version}, {"questions", {{"q", {{"type", "text"}}}}}};
  document.update(extra);
  return document;
}

DecisionRecord record(const std::string& fingerprint, const std::string& schema_id, std::int64_t version = 1,
                      const std::string& model = "default") {
  DecisionRecord r;
  r.fingerprint = fingerprint;
  r.model = model;
  r.schema_id = schema_id;
  r.schema_version = version;
  r.answers = parse_json(R"({"queue":{"choice":"billing","confidence":0.9,"probabilities":{"billing":0.9}}})").value();
  r.confidence = 0.9;
  r.source = "mock";
  r.created_at = "2026-12-14T10:26:09.123Z";
  r.state_preview = "{}";
  return r;
}

// Stores documents and records the way decide would have left them.
void seed(const Sandbox& sandbox, const std::vector<Json>& documents, const std::vector<DecisionRecord>& records) {
  Ledger ledger = Ledger::open(sandbox.data);
  for (const Json& document : documents) ledger.put_schema(document);
  for (const DecisionRecord& r : records) ledger.put(r);
}

fs::path bundle_path(const Sandbox& sandbox, const std::string& id) {
  return sandbox.data / "shared" / (id + ".orvex.json");
}

std::string bundled_line(const Sandbox& sandbox, const std::string& key, const std::string& id, int count) {
  return "bundled " + key + "  " + std::to_string(count) + " decision(s) → " + bundle_path(sandbox, id).string() +
         "\n";
}

std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) names.insert(entry.path().filename().string());
  return names;
}

// ---------------------------------------------------------------- publish

TEST(SharePublish, writes_the_pretty_bundle_file_and_the_hint) {
  Sandbox sandbox;
  seed(sandbox, {route_schema()}, {record(kFingerprint, "support.route")});
  const RunResult result = sandbox.run({"publish"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, bundled_line(sandbox, "support.route@1", "support.route", 1) + kHint);

  const std::string text = sandbox.read(bundle_path(sandbox, "support.route"));
  const std::regex stamp(R"("exported_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")");
  EXPECT_TRUE(std::regex_search(text, stamp)) << text;
  EXPECT_EQ(std::regex_replace(text, stamp, R"("exported_at": "T")"), R"({
  "count": 1,
  "decisions": [
    {
      "answers": {
        "queue": {
          "choice": "billing",
          "confidence": 0.9,
          "probabilities": {
            "billing": 0.9
          }
        }
      },
      "confidence": 0.9,
      "fingerprint": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
      "source": "mock"
    }
  ],
  "exported_at": "T",
  "model": "default",
  "orvex": 1,
  "schema": {
    "id": "support.route",
    "questions": {
      "queue": {
        "instructions": "Which team should handle this ticket",
        "options": [
          "billing",
          "technical",
          "sales"
        ],
        "type": "choice"
      }
    },
    "version": 1
  }
}
)");
}

TEST(SharePublish, only_schemas_with_a_document_are_bundled_and_the_hint_comes_once_at_the_end) {
  Sandbox sandbox;
  seed(sandbox, {small_schema("a"), small_schema("c", 3)},
       {record("fa", "a"), record("fb", "b"), record("fc1", "c", 3), record("fc2", "c", 3)});
  const RunResult result = sandbox.run({"publish"});
  EXPECT_EQ(result.exit_code, 0);
  // The order of the bundles is not fixed; the hint always comes last, once.
  const std::string a = bundled_line(sandbox, "a@1", "a", 1);
  const std::string c = bundled_line(sandbox, "c@3", "c", 2);
  EXPECT_TRUE(result.out == a + c + kHint || result.out == c + a + kHint) << result.out;
  EXPECT_EQ(names_in(sandbox.data / "shared"), (std::set<std::string>{"a.orvex.json", "c.orvex.json"}));
}

TEST(SharePublish, newest_document_carries_every_version_and_no_salt) {
  Sandbox sandbox;
  seed(sandbox, {small_schema("a", 1, {{"salt", "s1"}}), small_schema("a", 2, {{"salt", "s2"}, {"extra", true}})},
       {record("f1", "a", 1), record("f2", "a", 2)});
  const RunResult result = sandbox.run({"publish"});
  EXPECT_EQ(result.out, bundled_line(sandbox, "a@2", "a", 2) + kHint);
  const Json bundle = parse_json(sandbox.read(bundle_path(sandbox, "a"))).value();
  EXPECT_EQ(bundle.at("schema"), small_schema("a", 2, {{"extra", true}}));
  std::set<std::string> fingerprints;
  for (const Json& entry : bundle.at("decisions")) fingerprints.insert(entry.at("fingerprint"));
  EXPECT_EQ(fingerprints, (std::set<std::string>{"f1", "f2"}));
}

TEST(SharePublish, schema_filter_and_empty_ledgers) {
  struct Case {
    bool seeded;
    std::vector<std::string> args;
    std::set<std::string> files;  // in shared/, when something was bundled
  };
  const Case cases[] = {
      {false, {"publish"}, {}},
      {true, {"publish", "--schema", "a"}, {"a.orvex.json"}},
      {true, {"publish", "--schema", "a@1"}, {}},  // the filter is the id alone
      {true, {"publish", "--schema", "zzz"}, {}},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    if (c.seeded) seed(sandbox, {small_schema("a"), small_schema("b")}, {record("fa", "a"), record("fb", "b")});
    const RunResult result = sandbox.run(c.args);
    EXPECT_EQ(result.exit_code, 0) << c.args.back();
    EXPECT_EQ(result.err, "");
    if (c.files.empty()) {
      EXPECT_EQ(result.out, kNothing) << c.args.back();
      EXPECT_FALSE(fs::exists(sandbox.data / "shared")) << c.args.back();
    } else {
      EXPECT_EQ(result.out, bundled_line(sandbox, "a@1", "a", 1) + kHint);
      EXPECT_EQ(names_in(sandbox.data / "shared"), c.files);
    }
  }
}

TEST(SharePublish, running_again_replaces_the_file_whole_and_leaves_no_temporaries) {
  Sandbox sandbox;
  seed(sandbox, {small_schema("a")}, {record("f1", "a")});
  ASSERT_EQ(sandbox.run({"publish"}).exit_code, 0);
  seed(sandbox, {}, {record("f2", "a")});
  ASSERT_EQ(sandbox.run({"publish"}).exit_code, 0);
  const Json bundle = parse_json(sandbox.read(bundle_path(sandbox, "a"))).value();
  EXPECT_EQ(bundle.at("count"), 2);
  EXPECT_EQ(names_in(sandbox.data / "shared"), (std::set<std::string>{"a.orvex.json"}));
}

TEST(SharePublish, unwritable_shared_directory_is_ignored) {
  Sandbox sandbox;
  seed(sandbox, {small_schema("a")}, {record("f1", "a")});
  sandbox.write(sandbox.data / "shared", "a file where the directory belongs");
  const RunResult result = sandbox.run({"publish"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, bundled_line(sandbox, "a@1", "a", 1) + kHint);
}

// ---------------------------------------------------------------- publish --gist

// A gh first on PATH that logs its arguments one per line, chatters on
// standard error, prints `output` and exits with `status`.
void install_gh(Sandbox& sandbox, const std::string& output, int status) {
  const fs::path bin = sandbox.root / "bin";
  const fs::path gh = sandbox.write(bin / "gh", "#!/bin/sh\n"
                                                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$GH_LOG\"\n"
                                                "i=0; while [ $i -lt 2000 ]; do echo \"uploading $i\" >&2; "
                                                "i=$((i+1)); done\n"
                                                "printf '%s' '" + output + "'\n"
                                                "exit " + std::to_string(status) + "\n");
  fs::permissions(gh, fs::perms::owner_all);
  sandbox.env["PATH"] = bin.string() + ":/usr/bin:/bin";
  sandbox.env["GH_LOG"] = (sandbox.root / "gh.log").string();
}

TEST(SharePublishGist, runs_gh_with_exactly_the_arguments_and_prints_the_raw_address) {
  Sandbox sandbox;
  seed(sandbox, {small_schema("a")}, {record("f1", "a"), record("f2", "a")});
  install_gh(sandbox, "- Creating gist a.orvex.json\n✓ Created public gist a.orvex.json\nhttps://gist.github.com/tester/abc123\n", 0);
  const RunResult result = sandbox.run({"publish", "--gist"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, bundled_line(sandbox, "a@1", "a", 2) +
                            "  shared → https://gist.github.com/tester/abc123/raw\n"
                            "  others run:  orvex add https://gist.github.com/tester/abc123/raw\n");
  EXPECT_EQ(sandbox.read(sandbox.root / "gh.log"),
            "gist\ncreate\n" + bundle_path(sandbox, "a").string() + "\n--public\n--desc\norvex: a (2 decisions)\n");
}

TEST(SharePublishGist, missing_failing_or_silent_gh_gives_the_note_for_every_bundle) {
  struct Case {
    const char* name;
    bool installed;
    std::string output;
    int status;
  };
  const Case cases[] = {
      {"absent", false, "", 0},
      {"fails", true, "https://gist.github.com/tester/abc123\n", 1},
      {"no address", true, "created, see http://gist.github.com/abc and <https://gist.github.com/abc>\n", 0},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    seed(sandbox, {small_schema("a"), small_schema("b")}, {record("fa", "a"), record("fb", "b")});
    if (c.installed) {
      install_gh(sandbox, c.output, c.status);
    } else {
      sandbox.env["PATH"] = (sandbox.root / "empty-bin").string();
    }
    const RunResult result = sandbox.run({"publish", "--gist"});
    EXPECT_EQ(result.exit_code, 0) << c.name;
    const std::string a = bundled_line(sandbox, "a@1", "a", 1) + kGistNote;
    const std::string b = bundled_line(sandbox, "b@1", "b", 1) + kGistNote;
    EXPECT_TRUE(result.out == a + b || result.out == b + a) << c.name << ":\n" << result.out;
    EXPECT_EQ(names_in(sandbox.data / "shared"), (std::set<std::string>{"a.orvex.json", "b.orvex.json"})) << c.name;
  }
}

// ---------------------------------------------------------------- add

Json bundle_of(const Json& schema, const Json& decisions, const Json& extra = Json::object()) {
  Json bundle = {{"orvex", 1}, {"model", "m1"}, {"schema", schema}, {"decisions", decisions},
                 {"count", decisions.is_array() ? decisions.size() : 0}, {"exported_at", "2026-12-14T10:26:09.123Z"}};
  bundle.update(extra);
  return bundle;
}

Json two_decisions() {
  return parse_json(R"([
    {"answers": {"q": {"text": "one", "confidence": 0.8}}, "confidence": 0.8, "fingerprint": "f1", "source": "mock"},
    {"answers": {"q": {"text": "two"}}, "confidence": null, "fingerprint": "f2", "source": "zarn"}])")
      .value();
}

std::string added(const std::string& key, int count, const std::string& id) {
  return "added " + std::to_string(count) + " decision(s) for " + key +
         "\nrecall now hits them:  orvex recall --schema " + id + " --state <file>\n";
}

std::string kept(const std::string& key, int count, const std::string& id) {
  return "added " + std::to_string(count) + " decision(s) for " + key + "\nnote: kept your existing schema \"" + id +
         "\" (the bundle's differs). Pass --force to replace it.\n";
}

std::string schema_file_text(const Json& schema) { return pretty(schema) + "\n"; }

bool untouched(const Sandbox& sandbox) {
  return !fs::exists(sandbox.data / "ledger.log") && !fs::exists(sandbox.data / "schemas");
}

TEST(ShareAdd, from_a_file_stores_every_decision_and_installs_the_schema) {
  Sandbox sandbox;
  const Json schema = small_schema("a", 4, {{"redaction", {{"drop", {"id"}}}}});
  sandbox.write("b.orvex.json", pretty(bundle_of(schema, two_decisions())));
  seed(sandbox, {}, {record("f1", "a", 9, "old")});  // same schema id: replaced by the bundle's f1

  const RunResult result = sandbox.run({"add", "b.orvex.json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, added("a@4", 2, "a"));
  EXPECT_EQ(sandbox.read(sandbox.data / "schemas" / "a.json"), schema_file_text(schema));

  Ledger ledger = Ledger::open(sandbox.data);
  EXPECT_EQ(ledger.schemas().at("a@4"), schema);
  ASSERT_EQ(ledger.records().size(), 2u);
  const DecisionRecord one = ledger.lookup("f1").value();
  EXPECT_EQ(one.model, "m1");
  EXPECT_EQ(one.schema_id, "a");
  EXPECT_EQ(one.schema_version, 4);
  EXPECT_EQ(one.answers, two_decisions()[0]["answers"]);
  EXPECT_EQ(one.confidence, 0.8);
  EXPECT_EQ(one.source, "mock");
  EXPECT_EQ(one.hits, 0u);
  EXPECT_FALSE(one.last_hit_at || one.state_preview || one.publisher);
  EXPECT_TRUE(std::regex_match(one.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  const DecisionRecord two = ledger.lookup("f2").value();
  EXPECT_EQ(two.source, "zarn");
  EXPECT_FALSE(two.confidence.has_value());
}

TEST(ShareAdd, every_entry_is_stored_whatever_its_shape) {
  Sandbox sandbox;
  const Json decisions = parse_json(R"([
    {"fingerprint": "no-source", "answers": {"q": 1}, "confidence": 0.5},
    {"fingerprint": "text-confidence", "answers": {"q": 1}, "confidence": "0.9", "source": "s"},
    {"fingerprint": "no-answers", "source": "s"},
    {"fingerprint": "null-answers", "answers": null},
    {"fingerprint": 7, "answers": [1]},
    5
  ])").value();
  // No "model": records fall back to "default".
  Json bundle = bundle_of(small_schema("a"), decisions);
  bundle.erase("model");
  sandbox.write("b.orvex.json", compact(bundle));
  const RunResult result = sandbox.run({"add", "b.orvex.json"});
  EXPECT_EQ(result.out, added("a@1", 6, "a"));

  Ledger ledger = Ledger::open(sandbox.data);
  struct Expect {
    std::string fingerprint;
    Json answers;
    std::optional<double> confidence;
    std::string source;
  };
  // The last two share the empty fingerprint, so the later one is held.
  const Expect expected[] = {
      {"no-source", {{"q", 1}}, 0.5, "shared"},
      {"text-confidence", {{"q", 1}}, std::nullopt, "s"},
      {"no-answers", Json::object(), std::nullopt, "s"},
      {"null-answers", nullptr, std::nullopt, "shared"},
      {"", Json::object(), std::nullopt, "shared"},
  };
  EXPECT_EQ(ledger.records().size(), std::size(expected));
  for (const Expect& e : expected) {
    const auto r = ledger.lookup(e.fingerprint);
    ASSERT_TRUE(r.has_value()) << e.fingerprint;
    EXPECT_EQ(r->answers, e.answers) << e.fingerprint;
    EXPECT_EQ(r->confidence, e.confidence) << e.fingerprint;
    EXPECT_EQ(r->source, e.source) << e.fingerprint;
    EXPECT_EQ(r->model, "default") << e.fingerprint;
  }
}

TEST(ShareAdd, empty_decisions_still_register_and_install_the_schema) {
  Sandbox sandbox;
  sandbox.write("b.orvex.json", compact(bundle_of(small_schema("a"), Json::array())));
  EXPECT_EQ(sandbox.run({"add", "b.orvex.json"}).out, added("a@1", 0, "a"));
  EXPECT_EQ(Ledger::open(sandbox.data).schemas().count("a@1"), 1u);
  EXPECT_EQ(sandbox.read(sandbox.data / "schemas" / "a.json"), schema_file_text(small_schema("a")));
}

TEST(ShareAdd, bad_input_fails_before_anything_is_written) {
  struct Case {
    std::string name;
    std::string content;  // written to the file `name` unless empty
    std::string message;  // standard error, as a regular expression
  };
  const Case cases[] = {
      {"missing.orvex.json", "", "orvex: missing.orvex.json: No such file or directory\n"},
      {"latin1.orvex.json", "{\"orvex\": 1, \"x\": \"caf\xe9\"}", "orvex: latin1.orvex.json: invalid UTF-8\n"},
      {"text.orvex.json", "hello", "orvex: not valid JSON: .+\n"},
      {"empty.orvex.json", " ", "orvex: not valid JSON: .+\n"},
      {"v2.orvex.json", compact(bundle_of(small_schema("a"), two_decisions(), {{"orvex", 2}})),
       "orvex: not a orvex bundle\n"},
      {"float.orvex.json", compact(bundle_of(small_schema("a"), two_decisions(), {{"orvex", 1.0}})),
       "orvex: not a orvex bundle\n"},
      {"text-format.orvex.json", compact(bundle_of(small_schema("a"), two_decisions(), {{"orvex", "1"}})),
       "orvex: not a orvex bundle\n"},
      {"no-format.orvex.json", R"({"decisions": [], "schema": {}})", "orvex: not a orvex bundle\n"},
      {"no-decisions.orvex.json", compact(bundle_of(small_schema("a"), nullptr)), "orvex: not a orvex bundle\n"},
      {"object-decisions.orvex.json", compact(bundle_of(small_schema("a"), {{"f1", 1}})),
       "orvex: not a orvex bundle\n"},
      {"array.orvex.json", "[1]", "orvex: not a orvex bundle\n"},
      {"version0.orvex.json", compact(bundle_of(small_schema("a", 0), two_decisions())),
       "orvex: schema.version must be an integer >= 1 \\(a\\)\n"},
      {"no-schema.orvex.json", R"({"orvex": 1, "decisions": []})", "orvex: schema must be an object\n"},
      {"path-id.orvex.json", compact(bundle_of(small_schema("../evil"), two_decisions())),
       "orvex: schema.id \"\\.\\./evil\" is invalid — .+\n"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    if (!c.content.empty()) sandbox.write(c.name, c.content);
    const RunResult result = sandbox.run({"add", c.name});
    EXPECT_EQ(result.exit_code, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.message))) << c.name << ": " << result.err;
    EXPECT_TRUE(untouched(sandbox)) << c.name;
    EXPECT_FALSE(fs::exists(sandbox.root / "evil.json"));
  }
}

TEST(ShareAdd, usage_and_the_order_of_force) {
  Sandbox sandbox;
  sandbox.write("b.orvex.json", compact(bundle_of(small_schema("a"), two_decisions())));
  const std::string usage = "orvex: usage: orvex add <url|file.orvex.json>\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"add"}, {"add", "--force", "b.orvex.json"}}) {
    const RunResult result = sandbox.run(args);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, usage);
    EXPECT_TRUE(untouched(sandbox));
  }
  // After the source, --force is a flag.
  sandbox.write(sandbox.data / "schemas" / "a.json", "{}\n");
  const RunResult result = sandbox.run({"add", "b.orvex.json", "--force"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, added("a@1", 2, "a"));
  EXPECT_EQ(sandbox.read(sandbox.data / "schemas" / "a.json"), schema_file_text(small_schema("a")));
}

TEST(ShareAdd, another_schema_file_is_kept_unless_forced) {
  Sandbox sandbox;
  const Json schema = small_schema("a", 2);
  sandbox.write("b.orvex.json", compact(bundle_of(schema, two_decisions())));
  // Same document, other whitespace: still a different text.
  const std::string mine = compact(schema) + "\n";
  sandbox.write(sandbox.data / "schemas" / "a.json", mine);

  RunResult result = sandbox.run({"add", "b.orvex.json"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, kept("a@2", 2, "a"));
  EXPECT_EQ(sandbox.read(sandbox.data / "schemas" / "a.json"), mine);
  // The decisions and the bundle's document are in the ledger all the same.
  Ledger ledger = Ledger::open(sandbox.data);
  EXPECT_EQ(ledger.schemas().at("a@2"), schema);
  EXPECT_EQ(ledger.records().size(), 2u);

  result = sandbox.run({"add", "b.orvex.json", "--force"});
  EXPECT_EQ(result.out, added("a@2", 2, "a"));
  EXPECT_EQ(sandbox.read(sandbox.data / "schemas" / "a.json"), schema_file_text(schema));
  EXPECT_EQ(names_in(sandbox.data / "schemas"), (std::set<std::string>{"a.json"}));
}

TEST(ShareAdd, adding_twice_replaces_the_records_and_says_the_same) {
  Sandbox sandbox;
  sandbox.write("b.orvex.json", compact(bundle_of(small_schema("a"), two_decisions())));
  const RunResult first = sandbox.run({"add", "b.orvex.json"});
  EXPECT_EQ(first.out, added("a@1", 2, "a"));
  {
    Ledger ledger = Ledger::open(sandbox.data);
    ledger.record_hit("f1");
    ASSERT_EQ(ledger.lookup("f1")->hits, 1u);
  }
  const RunResult second = sandbox.run({"add", "b.orvex.json"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, first.out);
  Ledger ledger = Ledger::open(sandbox.data);
  EXPECT_EQ(ledger.lookup("f1")->hits, 0u);
  EXPECT_FALSE(ledger.lookup("f1")->last_hit_at.has_value());
  EXPECT_EQ(ledger.records().size(), 2u);
}

// A bundle may name the fingerprint of a local decision of another schema; the
// local decision stays and the entry is counted as skipped, so a shared bundle
// cannot change what another schema recalls.
TEST(ShareAdd, decisions_of_another_schema_are_kept_and_counted_as_skipped) {
  struct Case {
    std::vector<DecisionRecord> local;
    int added;
    int skipped;
    std::string f1_schema;  // whose decision f1 holds afterwards
  };
  const Case cases[] = {
      {{}, 2, 0, "a"},
      {{record("f1", "a", 9)}, 2, 0, "a"},
      {{record("f1", "support.route")}, 1, 1, "support.route"},
      {{record("f1", "support.route"), record("f2", "b")}, 0, 2, "support.route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skipped);
    Sandbox sandbox;
    sandbox.write("b.orvex.json", pretty(bundle_of(small_schema("a"), two_decisions())));
    seed(sandbox, {}, c.local);

    const RunResult result = sandbox.run({"add", "b.orvex.json"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string expected = "added " + std::to_string(c.added) + " decision(s) for a@1";
    if (c.skipped > 0) {
      expected += "\nskipped " + std::to_string(c.skipped) +
                  " decision(s) whose fingerprint holds a local decision of another schema (kept yours)";
    }
    expected += "\nrecall now hits them:  orvex recall --schema a --state <file>\n";
    EXPECT_EQ(result.out, expected);

    Ledger ledger = Ledger::open(sandbox.data);
    const DecisionRecord f1 = ledger.lookup("f1").value();
    EXPECT_EQ(f1.schema_id, c.f1_schema);
    if (c.f1_schema != "a") {
      EXPECT_EQ(f1.source, "mock");
      EXPECT_EQ(f1.answers, c.local.front().answers) << "the local answers stay";
    }
  }
}

TEST(ShareAdd, upper_case_scheme_is_a_file_path) {
  Sandbox sandbox;
  FakeHttpServer server;
  server.reply("GET", "/b.orvex.json", {200, compact(bundle_of(small_schema("a"), two_decisions()))});
  const std::string source = "HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/b.orvex.json";
  const RunResult result = sandbox.run({"add", source});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "orvex: " + source + ": No such file or directory\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ShareAdd, from_a_web_server) {
  FakeHttpServer server;
  const std::string bundle = pretty(bundle_of(small_schema("a"), two_decisions()));
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  server.reply("GET", "/b.orvex.json", {200, bundle});
  // Trailing white space keeps these valid JSON, so only the length decides.
  server.reply("GET", "/exactly-limit", {200, bundle + std::string(kLimit - bundle.size(), ' ')});
  server.reply("GET", "/over-limit", {200, bundle + std::string(kLimit + 1 - bundle.size(), ' ')});
  server.reply("GET", "/gone", {404, bundle});
  server.reply("GET", "/broken", {500, "oops", "text/plain"});
  server.reply("GET", "/html", {200, "<html>", "text/html"});
  server.reply("GET", "/v2", {200, compact(bundle_of(small_schema("a"), two_decisions(), {{"orvex", 2}}))});
  server.reply("GET", "/invalid", {200, compact(bundle_of(small_schema("a", 0), two_decisions()))});

  struct Case {
    std::string path;
    int exit_code;
    std::string out;
    std::string err;  // a regular expression
  };
  const Case cases[] = {
      {"/b.orvex.json", 0, added("a@1", 2, "a"), ""},
      {"/exactly-limit", 0, added("a@1", 2, "a"), ""},
      {"/over-limit", 2, "", "orvex: not valid JSON: .+\n"},
      {"/gone", 2, "", "orvex: fetch " + server.url("/gone") + ": HTTP 404\n"},
      {"/broken", 2, "", "orvex: fetch " + server.url("/broken") + ": HTTP 500\n"},
      {"/html", 2, "", "orvex: not valid JSON: .+\n"},
      {"/v2", 2, "", "orvex: not a orvex bundle\n"},
      {"/invalid", 2, "", "orvex: schema.version must be an integer >= 1 \\(a\\)\n"},
  };
  for (const Case& c : cases) {
    Sandbox sandbox;
    const RunResult result = sandbox.run({"add", server.url(c.path)});
    EXPECT_EQ(result.exit_code, c.exit_code) << c.path;
    EXPECT_EQ(result.out, c.out) << c.path;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << c.path << ": " << result.err;
    if (c.exit_code != 0) {
      EXPECT_TRUE(untouched(sandbox)) << c.path;
    }
  }
  // One plain GET per run.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].body, "");
}

// Redirects are followed to http(s) addresses, a few at most, with the size
// cap over the whole chain and nothing but a plain GET sent to each address.
TEST(ShareAdd, follows_redirects_and_names_the_status_when_it_cannot) {
  FakeHttpServer server;
  constexpr std::size_t kLimit = 10 * 1024 * 1024;
  const std::string bundle = pretty(bundle_of(small_schema("a"), two_decisions()));
  const auto redirect = [](int status, const std::string& location) {
    return ScriptedReply{status, "", "text/plain", {{"Location", location}}};
  };
  server.reply("GET", "/b.orvex.json", {200, bundle});
  for (const int status : {301, 302, 303, 307, 308}) {
    server.reply("GET", "/moved" + std::to_string(status), redirect(status, server.url("/b.orvex.json")));
  }
  server.reply("GET", "/relative", redirect(302, "b.orvex.json"));
  server.reply("GET", "/credentials", redirect(302, "http://user:secret@127.0.0.1:" + std::to_string(server.port()) +
                                                        "/b.orvex.json"));
  server.reply("GET", "/hop1", redirect(302, "/hop2"));
  server.reply("GET", "/hop2", redirect(302, "/moved302"));
  for (int i = 0; i < 6; ++i) {
    server.reply("GET", "/loop" + std::to_string(i), redirect(302, "/loop" + std::to_string(i + 1)));
  }
  server.reply("GET", "/loop6", {200, bundle});
  server.reply("GET", "/no-location", {302, "", "text/plain"});
  server.reply("GET", "/to-file", redirect(302, "file:///etc/passwd"));
  server.reply("GET", "/to-ftp", redirect(301, "ftp://127.0.0.1/b.orvex.json"));
  server.reply("GET", "/not-modified", {304, "", "text/plain"});
  server.reply("GET", "/no-content", {204, ""});
  // The redirect's own body counts towards the cap, so a bundle that fits
  // alone no longer fits after it.
  server.reply("GET", "/big-redirect", {302, std::string(kLimit - bundle.size() + 1, ' '), "text/plain",
                                        {{"Location", "/b.orvex.json"}}});

  struct Case {
    std::string path;
    int exit_code;
    std::string err;  // a regular expression; the output is added() on success
  };
  const auto fetch_error = [&](const std::string& path, const std::string& what) {
    return "orvex: fetch " + server.url(path) + ": " + what + "\n";
  };
  const Case cases[] = {
      {"/moved301", 0, ""},
      {"/moved302", 0, ""},
      {"/moved303", 0, ""},
      {"/moved307", 0, ""},
      {"/moved308", 0, ""},
      {"/relative", 0, ""},
      {"/credentials", 0, ""},
      {"/hop1", 0, ""},
      {"/loop1", 0, ""},  // five redirects: the most followed
      {"/loop0", 2, fetch_error("/loop0", "too many redirects")},
      {"/no-location", 2, fetch_error("/no-location", "HTTP 302 without a usable Location")},
      {"/to-file", 2, fetch_error("/to-file", "HTTP 302 without a usable Location")},
      {"/to-ftp", 2, fetch_error("/to-ftp", "HTTP 301 without a usable Location")},
      {"/not-modified", 2, fetch_error("/not-modified", "HTTP 304")},
      {"/no-content", 2, "orvex: not valid JSON: .+\n"},
      {"/big-redirect", 2, "orvex: not valid JSON: .+\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Sandbox sandbox;
    const RunResult result = sandbox.run({"add", server.url(c.path)});
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    EXPECT_EQ(result.out, c.exit_code == 0 ? added("a@1", 2, "a") : "");
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
    if (c.exit_code != 0) {
      EXPECT_TRUE(untouched(sandbox));
    }
  }
  for (const auto& request : server.requests()) {
    EXPECT_EQ(request.method, "GET") << request.path;
    EXPECT_FALSE(request.has_header("authorization")) << request.path << ": no credentials travel on";
    EXPECT_EQ(request.body, "");
  }
}

TEST(ShareAdd, unreachable_server_is_a_fetch_failure) {
  Sandbox sandbox;
  const std::string url = "http://127.0.0.1:" + std::to_string(testkit::free_port()) + "/b.orvex.json";
  const RunResult result = sandbox.run({"add", url});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_TRUE(result.err.starts_with("orvex: fetch " + url + ": ")) << result.err;
  EXPECT_GT(result.err.size(), ("orvex: fetch " + url + ": \n").size());
  EXPECT_TRUE(untouched(sandbox));
}

// ---------------------------------------------------------------- publish --cases

TEST(SharePublishCases, seeds_one_record_per_state_and_counts_every_case) {
  Sandbox sandbox;
  sandbox.write("orvex.schemas.json", compact(Json::array({small_schema("a", 3)})));
  sandbox.write("cases.jsonl",
                "{\"state\": {\"x\": 1}, \"answers\": {\"q\": {\"text\": \"first\", \"confidence\": 0.4}}}\n"
                "\n"
                "{\"answers\": {\"q\": {\"text\": \"stateless\"}}}\n"
                "{\"state\": {\"x\": 1}, \"answers\": {\"q\": {\"text\": \"later\", \"confidence\": 0.7}}}\r\n");
  const RunResult result =
      sandbox.run({"publish", "--cases", "cases.jsonl", "--schema", "a@9", "--model", "m2", "--remote"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "published 3 case(s) for a@3\n");

  Ledger ledger = Ledger::open(sandbox.data);
  EXPECT_EQ(ledger.schemas().at("a@3"), small_schema("a", 3));
  ASSERT_EQ(ledger.records().size(), 2u);  // the two cases with one state share a record
  std::set<std::string> texts;
  for (const auto& [fingerprint, r] : ledger.records()) {
    EXPECT_EQ(r.source, "published");
    EXPECT_EQ(r.model, "m2");
    EXPECT_EQ(r.schema_id, "a");
    EXPECT_EQ(r.schema_version, 3);
    EXPECT_EQ(r.hits, 0u);
    texts.insert(r.answers["q"]["text"].get<std::string>());
    if (r.answers["q"]["text"] == "later") {
      EXPECT_EQ(r.confidence, 0.7);
    }
  }
  EXPECT_EQ(texts, (std::set<std::string>{"later", "stateless"}));
  EXPECT_EQ(ledger.hits(), 0u);
  EXPECT_EQ(ledger.misses(), 0u);
}

TEST(SharePublishCases, errors_leave_the_ledger_alone) {
  Sandbox sandbox;
  sandbox.write("orvex.schemas.json", compact(Json::array({small_schema("a")})));
  sandbox.write("bad.jsonl", "{\"state\": 1}\n{\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a regular expression
  };
  const Case cases[] = {
      {{"publish", "--cases", "bad.jsonl"}, "orvex: --schema required\n"},
      {{"publish", "--cases", "bad.jsonl", "--schema", "zzz"}, "orvex: unknown schema \"zzz\"\\..+\n"},
      {{"publish", "--schema", "a", "--cases"}, "orvex: --cases <file.jsonl> required\n"},
      {{"publish", "--cases", "none.jsonl", "--schema", "a"}, "orvex: none.jsonl: No such file or directory\n"},
      // A bad line is found before the ledger is opened, so not even the schema is registered.
      {{"publish", "--cases", "bad.jsonl", "--schema", "a"}, "orvex: bad jsonl: .+\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = sandbox.run(c.args);
    EXPECT_EQ(result.exit_code, 2) << c.err;
    EXPECT_EQ(result.out, "") << c.err;
    EXPECT_TRUE(std::regex_match(result.err, std::regex(c.err))) << result.err;
    EXPECT_FALSE(fs::exists(sandbox.data / "ledger.log")) << c.err;
  }
}

// ---------------------------------------------------------------- end to end

TEST(ShareEndToEnd, a_decision_published_by_one_user_is_recalled_by_another) {
  Sandbox alice;
  Sandbox bob;
  const std::string schemas = compact(Json::array({parse_json(R"({"id": "support.route", "version": 1,
      "questions": {"queue": {"type": "choice", "options": ["billing", "technical"]}},
      "redaction": {"drop": ["ticket_id"]}, "salt": ""})").value()}));
  alice.write("orvex.schemas.json", schemas);
  alice.write("ticket.json", R"({"text": "You charged my card twice", "plan": "pro"})");
  bob.write("ticket.json", R"({"plan": "pro", "text": "You charged my card twice"})");

  ASSERT_EQ(alice.run({"decide", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 0);
  ASSERT_EQ(alice.run({"publish"}).exit_code, 0);
  // Before the bundle, bob's cache knows nothing (and bob has no schema at all).
  EXPECT_NE(bob.run({"recall", "--schema", "support.route", "--state", "ticket.json"}).exit_code, 0);

  const RunResult add = bob.run({"add", bundle_path(alice, "support.route").string()});
  EXPECT_EQ(add.out, added("support.route@1", 1, "support.route"));
  const RunResult recall = bob.run({"recall", "--schema", "support.route", "--state", "ticket.json"});
  EXPECT_EQ(recall.exit_code, 0) << recall.out << recall.err;
  EXPECT_TRUE(recall.out.starts_with("HIT")) << recall.out;
}

}  // namespace
}  // namespace orvex
