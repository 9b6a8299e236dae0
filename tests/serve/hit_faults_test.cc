// A hit is answered only once its line is in ledger.log: when the write of
// that line fails (the disk full), the client is told so rather than handed
// a hit the log does not hold; once writes succeed again, hits answer as
// before.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include "serve/hit_batch.h"
#include "serve/routes.h"
#include "util/json.h"

namespace orvex {
namespace {

// Swaps the ledger's write function for one that can fail on demand, then checks the replies a
// HitBatch hands out. One decision is stored while writes work; with disk_full on, a recall and a
// decide of it must both answer 503 and leave no hit line, and with it off the recall is a hit
// again.
constexpr const char* kSchema =
    R"({"id":"support.route","version":1,"questions":{"queue":{"type":"choice","options":["billing","tech"]}}})";
const std::string kBody = std::string(R"({"schema":)") + kSchema + R"(,"state":{"n":1})" + "}";

std::atomic<bool> disk_full{false};

// Fails as the system call does, with -1 and errno set, and passes nothing on to the file.
ssize_t write_unless_full(int fd, const void* bytes, std::size_t size) {
  if (disk_full) {
    errno = ENOSPC;
    return -1;
  }
  return ::write(fd, bytes, size);
}

// Matches the start of the line, so it counts a hit only when "t" is the first member.
std::size_t hit_lines(const std::filesystem::path& log) {
  std::ifstream lines(log);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.starts_with(R"({"t":"hit")") ? 1 : 0;
  return count;
}

TEST(HitFaults, a_hit_whose_line_cannot_be_written_is_not_answered_as_a_hit) {
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() / ("orvex-hit-faults-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  {
    DecisionService service{.data_dir = dir, .default_model = "default"};
    service.backend.name = "mock";
    LedgerOptions options;
    // Starts from the real file operations, so only writing is replaced.
    options.files = system_file_ops();
    options.files.write = write_unless_full;
    options.warn = [](const std::string&) {};
    Ledger ledger = Ledger::open(dir, options);
    ApiContext context{ledger, service, std::nullopt, SiteAccess{}};
    // Must come before disk_full is set: both targets below need a stored decision to hit.
    ASSERT_EQ(answer(ApiRequest{"POST", "/decide", {}, kBody}, context).status, 200);

    const auto answer_in_batch = [&](const std::string& target) {
      std::vector<ApiReply> handed;
      HitBatch batch(ledger, [&](RequestQueue::Job&, ApiReply reply) { handed.push_back(std::move(reply)); });
      context.batch = &batch;
      RequestQueue::Job job{ApiRequest{"POST", target, {}, kBody}};
      ApiReply reply = answer(job.request, context);
      batch.hand_out_or_hold(std::move(job), std::move(reply));
      // A held hit is handed out only by the flush, so `handed` is complete after it; the context
      // then drops its pointer to this local batch.
      batch.flush();
      context.batch = nullptr;
      return handed;
    };

    disk_full = true;
    for (const std::string target : {"/recall", "/decide"}) {
      const auto handed = answer_in_batch(target);
      ASSERT_EQ(handed.size(), 1u) << target;
      EXPECT_EQ(handed[0].status, 503) << target << ": " << handed[0].body;
      EXPECT_TRUE(handed[0].body.starts_with(R"({"error":"hit not recorded: )")) << handed[0].body;
    }
    EXPECT_EQ(hit_lines(dir / "ledger.log"), 0u);

    disk_full = false;
    const auto handed = answer_in_batch("/recall");
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].status, 200) << handed[0].body;
    EXPECT_EQ(parse_json(handed[0].body)->value("hit", false), true);
    // The hit now answered is in the log.
    EXPECT_GE(hit_lines(dir / "ledger.log"), 1u);
  }
  disk_full = false;
  // The ledger was closed at the end of the block above, before its directory is removed.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvex
