// Opening a ledger: building its index on the first open, against a plain
// read of the same file split into lines (target: at least a quarter of its
// speed); the index's size against the log's (at most half); the full replay
// into memory that stands in when the index cannot be used; peak memory of a
// first and of a later open; the cost of a lookup and of reading one line.
//
// Generates realistic ledgers of 100 000 and 1 000 000 decisions (ledger_gen.h)
// in a scratch directory, removed at the end. After the Google Benchmark runs
// it prints one summary line per figure, with its ratio and target. Rates are
// per CPU second of the benchmark thread (Google Benchmark's default).
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ledger_gen.h"
#include "store/ledger.h"
#include "util/json.h"

namespace {

using orvex::Ledger;

constexpr std::int64_t kSizes[] = {100'000, 1'000'000};

std::filesystem::path scratch_root() {
  static const std::filesystem::path root = [] {
    const char* base = std::getenv("TMPDIR");
    auto dir = std::filesystem::path(base && *base ? base : "/tmp") / ("orvex-ledger-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  return root;
}

struct Generated {
  std::filesystem::path dir;
  orvex::bench::GeneratedLedger ledger;
};

const Generated& ledger_of(std::int64_t decisions) {
  static std::map<std::int64_t, Generated> made;
  auto it = made.find(decisions);
  if (it == made.end()) {
    Generated g;
    g.dir = scratch_root() / std::to_string(decisions);
    std::filesystem::create_directories(g.dir);
    g.ledger = orvex::bench::generate_ledger((g.dir / "ledger.log").string(), static_cast<std::uint64_t>(decisions));
    it = made.emplace(decisions, g).first;
  }
  return it->second;
}

void remove_index(const std::filesystem::path& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir / "ledger.idx", ignored);
  std::filesystem::remove(dir / "ledger.idx-wal", ignored);
  std::filesystem::remove(dir / "ledger.idx-shm", ignored);
}

// The baseline: read the file in the same blocks the ledger reads and find
// every line, touching nothing else.
void BM_PlainReadSplit(benchmark::State& state) {
  const Generated& g = ledger_of(state.range(0));
  std::vector<char> block(1 << 20);
  for (auto _ : state) {
    const int fd = ::open((g.dir / "ledger.log").c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t lines = 0, longest = 0, held = 0;
    for (;;) {
      const ssize_t n = ::read(fd, block.data() + held, block.size() - held);
      if (n <= 0) break;
      held += static_cast<std::size_t>(n);
      std::size_t start = 0;
      while (const void* found = std::memchr(block.data() + start, '\n', held - start)) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
        longest = std::max(longest, end - start);
        ++lines;
        start = end + 1;
      }
      held -= start;
      std::memmove(block.data(), block.data() + start, held);
    }
    ::close(fd);
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(longest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.ledger.bytes));
}

// What checking every line with the JSON reader costs on its own, as a
// reference for the replay.
void BM_ReadSplitParse(benchmark::State& state) {
  const Generated& g = ledger_of(state.range(0));
  std::vector<char> block((1 << 20) + 64);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    const int fd = ::open((g.dir / "ledger.log").c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t valid = 0, held = 0;
    for (;;) {
      const ssize_t n = ::read(fd, block.data() + held, (1 << 20) - held);
      if (n <= 0) break;
      held += static_cast<std::size_t>(n);
      std::size_t start = 0;
      while (const void* found = std::memchr(block.data() + start, '\n', held - start)) {
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - block.data());
        simdjson::dom::element root;
        valid += !parser.parse(block.data() + start, end - start, false).get(root);
        start = end + 1;
      }
      held -= start;
      std::memmove(block.data(), block.data() + start, held);
    }
    ::close(fd);
    benchmark::DoNotOptimize(valid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.ledger.bytes));
}

// The first open of an unindexed ledger: one full read that builds ledger.idx.
void BM_IndexBuild(benchmark::State& state) {
  const Generated& g = ledger_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    remove_index(g.dir);
    state.ResumeTiming();
    Ledger ledger = Ledger::open(g.dir);
    benchmark::DoNotOptimize(ledger.record_count());
    if (!ledger.indexed() || ledger.record_count() != g.ledger.decisions) state.SkipWithError("the index lost decisions");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.ledger.bytes));
}

// Opening where the index cannot be used (a directory stands in its way):
// the whole log replayed into memory, as the ledger did before it had an index.
void BM_FallbackReplay(benchmark::State& state) {
  const Generated& g = ledger_of(state.range(0));
  remove_index(g.dir);
  std::filesystem::create_directories(g.dir / "ledger.idx");
  for (auto _ : state) {
    Ledger ledger = Ledger::open(g.dir);
    benchmark::DoNotOptimize(ledger.record_count());
    if (ledger.indexed() || ledger.record_count() != g.ledger.decisions) state.SkipWithError("replay lost decisions");
  }
  remove_index(g.dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g.ledger.bytes));
}

void BM_Lookup(benchmark::State& state) {
  const Generated& g = ledger_of(state.range(0));
  static std::map<std::int64_t, Ledger> opened;
  Ledger& ledger = opened.try_emplace(state.range(0), Ledger::open(g.dir)).first->second;
  std::vector<std::string> keys;
  for (const auto& [fpr, record] : ledger.records()) {
    keys.push_back(fpr);
    if (keys.size() == 4096) break;
  }
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ledger.lookup(keys[i++ % keys.size()]));
}

void BM_ReadPutLine(benchmark::State& state) {
  std::mt19937_64 random(1);
  const std::string line = orvex::to_line(orvex::PutOp{orvex::bench::generator_record(random, 1, orvex::bench::generator_schema(2))});
  for (auto _ : state) benchmark::DoNotOptimize(orvex::from_line(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// What building answers through a second JSON reader would add per line.
void BM_ReparseAnswers(benchmark::State& state) {
  std::mt19937_64 random(1);
  const std::string answers =
      orvex::compact(orvex::bench::generator_record(random, 1, orvex::bench::generator_schema(2)).answers);
  for (auto _ : state) benchmark::DoNotOptimize(orvex::parse_json(answers));
}

BENCHMARK(BM_PlainReadSplit)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSplitParse)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexBuild)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FallbackReplay)->Arg(kSizes[0])->Arg(kSizes[1])->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Arg(kSizes[0]);
BENCHMARK(BM_ReadPutLine);
BENCHMARK(BM_ReparseAnswers);

// Keeps each run's bytes per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bytes_per_second;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.counters.count("bytes_per_second")) {
        bytes_per_second[run.benchmark_name()] = run.counters.at("bytes_per_second");
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

// Peak memory that opening costs, measured in a fresh process (this program
// started again with --peak-of=<dir>) so nothing of the benchmarks counts.
std::uint64_t peak_open_bytes(const std::filesystem::path& dir) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], 1);
    const std::string arg = "--peak-of=" + dir.string();
    ::execl("/proc/self/exe", "ledger_bench", arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  char text[64] = {};
  const ssize_t n = ::read(pipe_fds[0], text, sizeof text - 1);
  ::close(pipe_fds[0]);
  ::waitpid(child, nullptr, 0);
  return n > 0 ? std::strtoull(text, nullptr, 10) : 0;
}

int measure_peak(const char* dir) {
  const std::uint64_t before = status_kib("VmRSS:");
  Ledger ledger = Ledger::open(dir);
  benchmark::DoNotOptimize(ledger.record_count());
  const std::uint64_t peak = status_kib("VmHWM:");
  std::printf("%llu\n", static_cast<unsigned long long>((peak - before) * 1024));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "--peak-of=", 10) == 0) return measure_peak(argv[1] + 10);

  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  for (const std::int64_t size : kSizes) {
    const Generated& g = ledger_of(size);
    const std::string suffix = "/" + std::to_string(size);
    const double plain = reporter.bytes_per_second["BM_PlainReadSplit" + suffix];
    const double build = reporter.bytes_per_second["BM_IndexBuild" + suffix];
    const double replay = reporter.bytes_per_second["BM_FallbackReplay" + suffix];
    const double parse = reporter.bytes_per_second["BM_ReadSplitParse" + suffix];
    if (plain > 0 && build > 0) {
      std::printf("index build N=%lld: %.0f MB/s, plain read+split %.0f MB/s, ratio %.2f (target >= 0.25); "
                  "read+split+JSON reader on every line %.0f MB/s (%.2f of plain)\n",
                  static_cast<long long>(size), build / 1e6, plain / 1e6, build / plain, parse / 1e6, parse / plain);
    }
    if (plain > 0 && replay > 0) {
      std::printf("fallback replay N=%lld (no index): %.0f MB/s, ratio %.2f of plain read+split\n",
                  static_cast<long long>(size), replay / 1e6, replay / plain);
    }
    remove_index(g.dir);
    const std::uint64_t peak_build = peak_open_bytes(g.dir);
    std::error_code missing;
    const auto index_size = std::filesystem::file_size(g.dir / "ledger.idx", missing);
    const std::uint64_t peak_indexed = peak_open_bytes(g.dir);
    std::printf("index size N=%lld: ledger.idx %.1f MB for a %.1f MB ledger.log (%llu lines), ratio %.2f (target <= 0.5)\n",
                static_cast<long long>(size), static_cast<double>(index_size) / 1e6,
                static_cast<double>(g.ledger.bytes) / 1e6, static_cast<unsigned long long>(g.ledger.lines),
                static_cast<double>(index_size) / static_cast<double>(g.ledger.bytes));
    remove_index(g.dir);
    std::filesystem::create_directories(g.dir / "ledger.idx");
    const std::uint64_t peak_fallback = peak_open_bytes(g.dir);
    remove_index(g.dir);
    const auto of_file = [&](std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(g.ledger.bytes); };
    std::printf("peak memory N=%lld: first open (builds the index) %.1f MB = %.2f x file; indexed open %.1f MB = %.3f x file; "
                "fallback replay %.1f MB = %.2f x file\n",
                static_cast<long long>(size), static_cast<double>(peak_build) / 1e6, of_file(peak_build),
                static_cast<double>(peak_indexed) / 1e6, of_file(peak_indexed), static_cast<double>(peak_fallback) / 1e6,
                of_file(peak_fallback));
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch_root(), ignored);
  benchmark::Shutdown();
  return 0;
}
