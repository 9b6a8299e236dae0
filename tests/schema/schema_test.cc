#include "schema/schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvex {
namespace {

TEST(ValidateSchema, checks_in_order_with_exact_messages) {
  const std::string bad_id_tail = "\" is invalid — use letters, digits, dot, dash, underscore (no slashes or \"..\")";
  const std::string q = R"("questions":{"q":{}})";
  struct Case {
    std::string document;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"[]", "schema must be an object"},
      {"\"x\"", "schema must be an object"},
      {"{}", "schema.id must be a non-empty string"},
      {R"({"id":""})", "schema.id must be a non-empty string"},
      {R"({"id":7})", "schema.id must be a non-empty string"},
      {R"({"id":"a..b","version":1,)" + q + "}", ""},
      {R"({"id":"A-1_b.c","version":1,)" + q + "}", ""},
      {R"({"id":")" + std::string(128, 'x') + R"(","version":1,)" + q + "}", ""},
      {R"({"id":")" + std::string(129, 'x') + R"("})", "schema.id \"" + std::string(129, 'x') + bad_id_tail},
      {R"({"id":".a"})", "schema.id \".a" + bad_id_tail},
      {R"({"id":"-a"})", "schema.id \"-a" + bad_id_tail},
      {R"({"id":"a/b"})", "schema.id \"a/b" + bad_id_tail},
      {R"({"id":"a b"})", "schema.id \"a b" + bad_id_tail},
      {R"({"id":"a@b"})", "schema.id \"a@b" + bad_id_tail},
      {R"({"id":"caf\u00e9"})", "schema.id \"caf\xc3\xa9" + bad_id_tail},
      {R"({"id":"..","version":1})", "schema.id \".." + bad_id_tail},
      {R"({"id":"a"})", "schema.version must be an integer >= 1 (a)"},
      {R"({"id":"a","version":0})", "schema.version must be an integer >= 1 (a)"},
      {R"({"id":"a","version":-1})", "schema.version must be an integer >= 1 (a)"},
      {R"({"id":"a","version":1.0})", "schema.version must be an integer >= 1 (a)"},
      {R"({"id":"a","version":"1"})", "schema.version must be an integer >= 1 (a)"},
      {R"({"id":"a","version":9223372036854775808})", "schema.version must be an integer >= 1 (a)"},
      {R"({"id":"a","version":9223372036854775807,)" + q + "}", ""},
      {R"({"id":"a","version":1})", "schema.questions required (a)"},
      {R"({"id":"a","version":1,"questions":[]})", "schema.questions required (a)"},
      {R"({"id":"a","version":1,"questions":{}})", "schema.questions must be non-empty (a)"},
  };
  for (const auto& c : cases) {
    const auto schema = validate_schema(Json::parse(c.document));
    if (c.message.empty()) {
      ASSERT_TRUE(schema) << c.document << " -> " << schema.error();
    } else {
      ASSERT_FALSE(schema) << c.document;
      EXPECT_EQ(schema.error(), c.message);
    }
  }
}

TEST(ValidateSchema, keeps_the_whole_document) {
  const Json document = Json::parse(R"({"id":"s","version":3,"questions":{"q":{"type":"x"}},"salt":"z","extra":[1]})");
  const auto schema = validate_schema(document);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->id, "s");
  EXPECT_EQ(schema->version, 3);
  EXPECT_EQ(schema->document, document);
  EXPECT_EQ(schema_key(*schema), "s@3");
}

TEST(SchemaKey, of_unvalidated_documents_uses_defaults) {
  EXPECT_EQ(schema_key_of(Json::parse(R"({"id":"a","version":2})")), "a@2");
  EXPECT_EQ(schema_key_of(Json::parse(R"({"id":5,"version":"2"})")), "@1");
  EXPECT_EQ(schema_key_of(Json::parse(R"({"id":"a","version":1.5})")), "a@1");
  EXPECT_EQ(schema_key_of(Json::parse("[]")), "@1");
}

// A scratch working directory and data directory, with the process's own
// working directory put back afterwards.
class SchemaFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("orvex-schema-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "data" / "schemas");
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "work");
  }
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    std::filesystem::remove_all(root_);
  }
  void write(const std::filesystem::path& relative, const std::string& content) {
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  static std::string doc(const std::string& id, int version, const std::string& tag = "") {
    return R"({"id":")" + id + R"(","version":)" + std::to_string(version) + R"(,"questions":{"q":{}},"tag":")" +
           tag + R"("})";
  }
  std::filesystem::path root_;
  std::filesystem::path saved_cwd_;
};

TEST_F(SchemaFiles, highest_version_wins_across_sources_and_the_project_file_wins_ties) {
  write("work/orvex.schemas.json", "[" + doc("a", 2, "project") + "," + doc("b", 1, "project") + "," +
                                       R"({"id":"bad"})" + "," + doc("c", 1, "project") + "]");
  write("data/schemas/a.json", doc("a", 3, "dir"));
  write("data/schemas/b.json", doc("b", 1, "dir"));
  const auto schemas = load_schemas(root_ / "data");
  ASSERT_EQ(schemas.size(), 3u);
  // Order of first sight is kept; a higher version replaces in place.
  EXPECT_EQ(schemas[0].id, "a");
  EXPECT_EQ(schemas[0].version, 3);
  EXPECT_EQ(schemas[1].document["tag"], "project");
  EXPECT_EQ(schemas[2].id, "c");
  for (const char* reference : {"a", "a@2", "a@3", "a@7", "a@"}) {
    const auto schema = resolve_schema(reference, root_ / "data");
    ASSERT_TRUE(schema) << reference;
    EXPECT_EQ(schema->version, 3) << reference;
  }
}

TEST_F(SchemaFiles, project_file_may_be_an_object_with_schemas) {
  write("work/orvex.schemas.json", R"({"schemas":[)" + doc("x", 1) + "]}");
  ASSERT_EQ(load_schemas(root_ / "data").size(), 1u);
  for (const char* content : {R"({"schemas":{"id":"x"}})", R"({"other":[]})", "not json", "5"}) {
    write("work/orvex.schemas.json", content);
    EXPECT_TRUE(load_schemas(root_ / "data").empty()) << content;
  }
}

TEST_F(SchemaFiles, only_dot_json_files_holding_a_valid_object_are_read) {
  write("data/schemas/upper.JSON", doc("upper", 1));
  write("data/schemas/.json", doc("hidden", 1));
  write("data/schemas/list.json", "[" + doc("list", 1) + "]");
  write("data/schemas/latin1.json", "{\"id\":\"caf\xe9\"}");
  write("data/schemas/ok.json", doc("ok", 1));
  std::filesystem::create_directories(root_ / "data/schemas/sub");
  write("data/schemas/sub/nested.json", doc("nested", 1));
  const auto schemas = load_schemas(root_ / "data");
  ASSERT_EQ(schemas.size(), 1u);
  EXPECT_EQ(schemas[0].id, "ok");
}

TEST_F(SchemaFiles, unknown_references_name_the_id_part) {
  struct Case {
    const char* reference;
    const char* message;
  };
  const Case cases[] = {
      {"nope", "unknown schema \"nope\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/nope.json"},
      {"x@y@z", "unknown schema \"x@y@z\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/x@y.json"},
      {"", "unknown schema \"\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/.json"},
      {"@1", "unknown schema \"@1\". Define it in ./orvex.schemas.json or ~/.orvex/schemas/.json"},
  };
  for (const auto& c : cases) {
    const auto schema = resolve_schema(c.reference, root_ / "data");
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error(), c.message);
  }
}

}  // namespace
}  // namespace orvex
