/*
 * Checks how schema documents are validated, keyed, loaded from disk and cached. The validation
 * tests work on JSON in memory; the others build a scratch tree with a project file under work and
 * a schema directory under data, and change into work because the project file is looked up in the
 * current directory. load_schemas merges both sources and resolve_schema picks one schema by
 * reference. The cache tests take these two as the measure: after a change on disk, SchemaCache
 * must give the same answer, without reading an unchanged file again.
 */
#include "schema/schema.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "schema/schema_cache.h"

namespace orvex {
namespace {

// The order of checks is object, id, version, questions. Most failing rows also lack the later
// fields, so they pin the order too: {"id":"a/b"} has no version either, yet the id message is
// expected.
TEST(ValidateSchema, checks_in_order_with_exact_messages) {
  // Starts with the quote that closes the id, so a row writes the message as "schema.id \"" plus
  // the id plus this tail.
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
    // ASSERT guards the access to error() below, which needs a failed result; it also means that
    // the first row with the wrong outcome ends the table.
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
  // Fields the validator has no rule for, here "salt" and "extra", must survive unchanged.
  EXPECT_EQ(schema->document, document);
  EXPECT_EQ(schema_key(*schema), "s@3");
}

// A missing or wrongly typed id counts as empty and such a version as 1, so {"id":5,"version":"2"}
// becomes "@1" instead of an error.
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
    // Process id and test name together keep tests that run in parallel processes out of each
    // other's directories.
    root_ = std::filesystem::temp_directory_path() /
            ("orvex-schema-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_ / "work");
    std::filesystem::create_directories(root_ / "data" / "schemas");
    // Must be read before the change of directory below, or TearDown would return to the scratch
    // directory.
    saved_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_ / "work");
  }
  void TearDown() override {
    // Leave the scratch tree before deleting it, so that the process is not left in a directory
    // that no longer exists.
    std::filesystem::current_path(saved_cwd_);
    std::filesystem::remove_all(root_);
  }
  void write(const std::filesystem::path& relative, const std::string& content) {
    // Opening truncates an existing file in place, so its inode stays the same. The temporary
    // stream closes at the end of the statement, so the content is readable by the next line.
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  // Builds a valid schema. The tag shows which source or edit a loaded schema came from, and tags
  // of equal length give files of equal size, which the cache tests depend on.
  static std::string doc(const std::string& id, int version, const std::string& tag = "") {
    return R"({"id":")" + id + R"(","version":)" + std::to_string(version) + R"(,"questions":{"q":{}},"tag":")" +
           tag + R"("})";
  }
  std::filesystem::path root_;
  std::filesystem::path saved_cwd_;
};

TEST_F(SchemaFiles, highest_version_wins_across_sources_and_the_project_file_wins_ties) {
  // The project file offers a@2, b@1, an entry without a version, and c@1; the directory offers
  // a@3 and b@1. The invalid entry is dropped, a@3 takes the place of a@2, and b stays with the
  // project file on the tie, leaving a, b, c.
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
  // The version in a reference does not select: a@2, the unknown a@7 and the bare "a@" all resolve
  // to the highest version loaded, 3.
  for (const char* reference : {"a", "a@2", "a@3", "a@7", "a@"}) {
    const auto schema = resolve_schema(reference, root_ / "data");
    ASSERT_TRUE(schema) << reference;
    EXPECT_EQ(schema->version, 3) << reference;
  }
}

TEST_F(SchemaFiles, project_file_may_be_an_object_with_schemas) {
  write("work/orvex.schemas.json", R"({"schemas":[)" + doc("x", 1) + "]}");
  ASSERT_EQ(load_schemas(root_ / "data").size(), 1u);
  // "schemas" that is not an array, an object without it, broken JSON and a bare number all count
  // as no schemas, not as an error.
  for (const char* content : {R"({"schemas":{"id":"x"}})", R"({"other":[]})", "not json", "5"}) {
    write("work/orvex.schemas.json", content);
    EXPECT_TRUE(load_schemas(root_ / "data").empty()) << content;
  }
}

TEST_F(SchemaFiles, only_dot_json_files_holding_a_valid_object_are_read) {
  // Each file but ok.json is passed over without stopping the load: the extension is
  // case-sensitive, ".json" alone is a name without an extension, the content must be an object
  // rather than an array, a lone \xe9 byte is not UTF-8, and subdirectories are not searched.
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

// The cache answers exactly as a fresh load does, whatever happened to the files.
TEST_F(SchemaFiles, cache_agrees_with_a_fresh_load_after_every_change) {
  SchemaCache cache(std::chrono::nanoseconds(0));
  // Flattens each schema to its key and compact document, so that the comparison covers content
  // and order as well as the number of schemas.
  const auto ids_and_tags = [](const std::vector<Schema>& schemas) {
    std::vector<std::string> out;
    for (const Schema& schema : schemas) out.push_back(schema_key(schema) + "/" + compact(schema.document));
    return out;
  };
  // The steps build on each other and share one cache, so a stale entry from an earlier step would
  // show up later. For example, a comes from the project file, then from the directory as a@2,
  // then from the project file as a@3, which also makes b disappear.
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"nothing", [] {}},
      {"project file", [&] { write("work/orvex.schemas.json", "[" + doc("a", 1, "p") + "," + doc("b", 1, "p") + "]"); }},
      {"higher version in the directory", [&] { write("data/schemas/a.json", doc("a", 2, "dir")); }},
      {"project file edited, longer", [&] { write("work/orvex.schemas.json", "[" + doc("a", 3, "project") + "]"); }},
      {"directory file made invalid", [&] { write("data/schemas/a.json", "{\"id\":\"a\"}"); }},
      {"another directory file", [&] { write("data/schemas/c.json", doc("c", 1)); }},
      {"project file removed", [&] { std::filesystem::remove(root_ / "work/orvex.schemas.json"); }},
      {"directory file removed", [&] { std::filesystem::remove(root_ / "data/schemas/c.json"); }},
      {"schemas directory removed", [&] { std::filesystem::remove_all(root_ / "data/schemas"); }},
  };
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change();
    EXPECT_EQ(ids_and_tags(cache.load(root_ / "data")), ids_and_tags(load_schemas(root_ / "data")));
    for (const char* reference : {"a", "b@1", "c", "nope"}) {
      const auto cached = cache.resolve(reference, root_ / "data");
      const auto fresh = resolve_schema(reference, root_ / "data");
      // Both results must agree on success before the branches below read a document or an error
      // from each.
      ASSERT_EQ(cached.has_value(), fresh.has_value()) << reference;
      if (cached) {
        EXPECT_EQ(cached->document, fresh->document) << reference;
      } else {
        EXPECT_EQ(cached.error(), fresh.error()) << reference;
      }
    }
  }
}

// Sets a file's modification time one hour back, as if it was written long ago.
void age(const std::filesystem::path& path) {
  struct stat status{};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  // utimensat takes the access time first and the modification time second; the access time is
  // passed back as it was.
  const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec - 3600, status.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(SchemaFiles, cache_reads_an_unchanged_file_once) {
  write("data/schemas/a.json", doc("a", 1, "one"));
  // Backdated so that the file does not count as recently written, which could be a reason to read
  // it again.
  age(root_ / "data/schemas/a.json");
  SchemaCache cache(std::chrono::nanoseconds(0));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(cache.resolve("a", root_ / "data"));
  EXPECT_EQ(cache.files_read(), 1u);
}

TEST_F(SchemaFiles, cache_sees_a_file_edited_in_place_at_the_same_size) {
  const auto path = root_ / "data/schemas/a.json";
  write("data/schemas/a.json", doc("a", 1, "one"));
  // With the first version dated an hour back, the rewrite below is sure to get a different
  // modification time.
  age(path);
  SchemaCache cache(std::chrono::nanoseconds(0));
  ASSERT_EQ(cache.resolve("a", root_ / "data")->document["tag"], "one");
  struct stat before{};
  ::stat(path.c_str(), &before);
  write("data/schemas/a.json", doc("a", 1, "two"));  // truncated and rewritten: the same inode
  struct stat after{};
  ::stat(path.c_str(), &after);
  // These two checks secure the premise: inode and size are unchanged, so the cache can tell the
  // edit only by the file's times.
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_size, after.st_size);
  EXPECT_EQ(cache.resolve("a", root_ / "data")->document["tag"], "two");
}

TEST_F(SchemaFiles, cache_sees_an_edit_within_the_clock_tick_of_the_previous_one) {
  // Two same-size edits in quick succession may leave every time stamp as it
  // was; the default cache reads a file that recent again on every call.
  SchemaCache cache;
  // All tags have three letters, so the file size never gives the edit away.
  for (const char* tag : {"one", "two", "six", "ten"}) {
    write("data/schemas/a.json", doc("a", 1, tag));
    EXPECT_EQ(cache.resolve("a", root_ / "data")->document["tag"], tag);
  }
}

TEST_F(SchemaFiles, cache_sees_a_file_replaced_with_the_same_size_and_times) {
  const auto path = root_ / "data/schemas/a.json";
  write("data/schemas/a.json", doc("a", 1, "one"));
  age(path);
  SchemaCache cache(std::chrono::nanoseconds(0));
  ASSERT_EQ(cache.resolve("a", root_ / "data")->document["tag"], "one");
  // Another file, given the same modification time, renamed over it.
  write("data/schemas/a.json.new", doc("a", 1, "two"));
  struct stat old_status{};
  ::stat(path.c_str(), &old_status);
  // Size and modification time now match the old file. What still differs is the inode, since both
  // files exist at once before the rename, and the status change time, which utimensat cannot set.
  const timespec times[2] = {old_status.st_atim, old_status.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "data/schemas/a.json.new").c_str(), times, 0), 0);
  std::filesystem::rename(root_ / "data/schemas/a.json.new", path);
  EXPECT_EQ(cache.resolve("a", root_ / "data")->document["tag"], "two");
}

}  // namespace
}  // namespace orvex
