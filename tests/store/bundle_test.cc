// Bundle export: which records travel, under which schema document, and in
// what shape.
#include "store/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "store/ledger.h"
#include "util/files.h"

namespace orvex {
namespace {

// `extra` is merged at the top level by `update`, so a key it shares with the base, such as
// `questions`, replaces that whole value instead of blending into it.
Json schema_document(const std::string& id, std::int64_t version, const Json& extra = Json::object()) {
  Json document = {{"id", id}, {"version", version}, {"questions", {{"q", {{"type", "choice"}}}}}};
  document.update(extra);
  return document;
}

// `confidence` sets only the record's own field; the one inside `answers` stays 0.5 whatever is
// passed. The hits, times, preview and publisher get non-default values so that an export that let
// them through would show up in an exact comparison.
DecisionRecord record(const std::string& fingerprint, const std::string& schema_id, std::int64_t version,
                      std::optional<double> confidence = 0.5, const std::string& model = "m") {
  DecisionRecord r;
  r.fingerprint = fingerprint;
  r.model = model;
  r.schema_id = schema_id;
  r.schema_version = version;
  r.answers = {{"q", {{"choice", "x"}, {"confidence", 0.5}}}};
  r.confidence = confidence;
  r.source = "mock";
  r.created_at = "2026-12-14T10:26:09.123Z";
  r.last_hit_at = "2026-12-14T10:27:00.000Z";
  r.hits = 4;
  r.state_preview = "{\"body\":\"hi\"}";
  r.publisher = "someone";
  return r;
}

class ExportBundles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running in parallel out of each other's directory. An
    // earlier process may have had the same id, hence the removal before creation.
    dir_ = std::filesystem::temp_directory_path() /
           ("orvex-bundle-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Stores through a ledger of its own, as another command would have done.
  void store(const std::vector<Json>& documents, const std::vector<DecisionRecord>& records) {
    // The ledger is local, so it is destroyed before the caller goes on to export from the
    // directory.
    Ledger ledger = Ledger::open(dir_);
    for (const Json& document : documents) ledger.put_schema(document);
    for (const DecisionRecord& r : records) ledger.put(r);
  }

  // Being a set, the result ignores the order of entries and hides a fingerprint exported twice;
  // `at` throws if a member is missing, which fails the test.
  std::set<std::string> fingerprints(const Json& bundle) {
    std::set<std::string> result;
    for (const Json& entry : bundle.at("decisions")) result.insert(entry.at("fingerprint").get<std::string>());
    return result;
  }

  std::filesystem::path dir_;
};

TEST_F(ExportBundles, one_bundle_per_schema_id_with_a_registered_document) {
  // b has records but no document: nothing of b can be exported.
  store({schema_document("a", 1)}, {record("f1", "a", 1), record("f2", "a", 1), record("f3", "b", 1)});
  const auto bundles = export_bundles(dir_, std::nullopt);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].at("schema"), schema_document("a", 1));
  EXPECT_EQ(bundles[0].at("count"), 2);
  EXPECT_EQ(fingerprints(bundles[0]), (std::set<std::string>{"f1", "f2"}));
}

TEST_F(ExportBundles, highest_registered_version_carries_records_of_every_version) {
  // Version 2 is stored before version 1, so taking the document registered last would yield note
  // "one" and fail. The id "ab" begins with "a" and has a higher version, which catches matching
  // by prefix; having no records, it must not produce a bundle either.
  store({schema_document("a", 2, {{"note", "two"}}), schema_document("a", 1, {{"note", "one"}}),
         schema_document("ab", 7)},
        {record("f1", "a", 1), record("f2", "a", 2)});
  const auto bundles = export_bundles(dir_, std::nullopt);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].at("schema"), schema_document("a", 2, {{"note", "two"}}));
  EXPECT_EQ(fingerprints(bundles[0]), (std::set<std::string>{"f1", "f2"}));
}

TEST_F(ExportBundles, salt_never_leaves_the_ledger) {
  // The other two members are there to show that only `salt` is removed: `redaction` and the
  // unfamiliar `custom` must come through unchanged.
  const Json extra = {{"salt", "secret"}, {"redaction", {{"drop", {"id"}}}}, {"custom", {1, 2}}};
  store({schema_document("a", 1, extra)}, {record("f1", "a", 1)});
  const auto bundles = export_bundles(dir_, std::nullopt);
  ASSERT_EQ(bundles.size(), 1u);
  Json expected = schema_document("a", 1, extra);
  expected.erase("salt");
  EXPECT_EQ(bundles[0].at("schema"), expected);
}

TEST_F(ExportBundles, filter_compares_the_schema_id_alone) {
  store({schema_document("a", 1), schema_document("b", 1)}, {record("f1", "a", 1), record("f2", "b", 1)});
  struct Case {
    std::optional<std::string> filter;
    std::set<std::string> ids;
  };
  // A filter has to equal the id exactly: "a@1" adds a version and "A" differs in case, so both
  // select nothing.
  const Case cases[] = {
      {std::nullopt, {"a", "b"}}, {"a", {"a"}}, {"b", {"b"}}, {"a@1", {}}, {"A", {}}, {"c", {}}, {"", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> ids;
    for (const Json& bundle : export_bundles(dir_, c.filter)) ids.insert(bundle.at("schema").at("id"));
    EXPECT_EQ(ids, c.ids) << "filter " << c.filter.value_or("(none)");
  }
}

TEST_F(ExportBundles, bundle_and_entries_carry_exactly_their_members) {
  // "zarn-1" differs from the helper's default model, so the bundle's `model` has to come from the
  // record.
  store({schema_document("a", 1)}, {record("f1", "a", 1, std::nullopt, "zarn-1")});
  const auto bundles = export_bundles(dir_, std::nullopt);
  ASSERT_EQ(bundles.size(), 1u);
  Json bundle = bundles[0];
  ASSERT_TRUE(bundle.at("exported_at").is_string());
  EXPECT_TRUE(std::regex_match(bundle.at("exported_at").get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  // The export time differs on each run, so its form is checked above and it is then removed,
  // letting the rest be compared whole; one extra member anywhere would fail.
  bundle.erase("exported_at");
  // Nothing of the record's hits, times, preview or publisher travels;
  // a missing confidence is written as null.
  const Json expected = {
      {"count", 1},
      {"decisions", Json::array({{{"answers", {{"q", {{"choice", "x"}, {"confidence", 0.5}}}}},
                                  {"confidence", nullptr},
                                  {"fingerprint", "f1"},
                                  {"source", "mock"}}})},
      {"model", "zarn-1"},
      {"orvex", 1},
      {"schema", schema_document("a", 1)},
  };
  EXPECT_EQ(bundle, expected);
  // JSON equality treats 1 and 1.0 as the same number, so the comparison above would accept a
  // float here.
  EXPECT_TRUE(bundle.at("orvex").is_number_integer());
}

TEST_F(ExportBundles, reads_the_ledger_without_changing_it) {
  store({schema_document("a", 1)}, {record("f1", "a", 1)});
  const auto before = read_file(dir_ / "ledger.log");
  // Without this check, two failed reads would compare equal below and the test would pass without
  // having looked at a file.
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(export_bundles(dir_, std::nullopt).size(), 1u);
  EXPECT_EQ(read_file(dir_ / "ledger.log"), before);
}

TEST_F(ExportBundles, empty_or_missing_ledger_gives_nothing) {
  // `SetUp` has created the directory but nothing has been stored, so this is the case of a
  // directory without a ledger.
  EXPECT_TRUE(export_bundles(dir_, std::nullopt).empty());
  EXPECT_TRUE(export_bundles(dir_ / "missing", std::nullopt).empty());
  // Exporting must not create the directory it was asked to read.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace orvex
