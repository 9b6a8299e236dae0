// Resolving a schema by id, as the server does on every request that names
// one: read and parse every schema file afresh (resolve_schema) against the
// reusing SchemaCache, on the same files in the same run. The files are
// dated an hour back, and the benchmark waits until their status change
// time is older than the cache's two seconds of doubt, as for the files a
// server usually runs with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "schema/schema.h"
#include "schema/schema_cache.h"

namespace {

std::string schema_document(const std::string& id) {
  return R"({"id":")" + id + R"(","version":1,
  "questions":{"queue":{"type":"choice","options":["billing","technical","sales"],
                        "instructions":"Which team should handle this ticket"},
               "urgent":{"type":"boolean","instructions":"Does the customer need an answer today"}},
  "redaction":{"drop":["ticket_id","received_at"],"mask":["email","phone"],"lowercase":["subject"]}})";
}

void write_aged(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
  const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A project file with two schemas and a data directory with three more.
struct SchemaTree {
  SchemaTree() {
    root = std::filesystem::temp_directory_path() / ("orvex-schema-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "work");
    std::filesystem::create_directories(root / "data" / "schemas");
    write_aged(root / "work" / "orvex.schemas.json",
               "{\"schemas\":[" + schema_document("support.route") + "," + schema_document("support.triage") + "]}");
    for (const char* id : {"sales.lead", "sales.churn", "ops.alert"}) {
      write_aged(root / "data" / "schemas" / (std::string(id) + ".json"), schema_document(id));
    }
    std::filesystem::current_path(root / "work");
    ::usleep(2'100'000);
  }
  ~SchemaTree() { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

void BM_resolve_reading_every_file(benchmark::State& state) {
  SchemaTree tree;
  for (auto _ : state) benchmark::DoNotOptimize(orvex::resolve_schema("support.route", tree.root / "data"));
}
BENCHMARK(BM_resolve_reading_every_file);

void BM_resolve_through_the_cache(benchmark::State& state) {
  SchemaTree tree;
  orvex::SchemaCache cache;
  for (auto _ : state) benchmark::DoNotOptimize(cache.resolve("support.route", tree.root / "data"));
  state.counters["files_read"] = static_cast<double>(cache.files_read());
}
BENCHMARK(BM_resolve_through_the_cache);

}  // namespace

BENCHMARK_MAIN();
