// The count of decisions a data directory took from the shared tier.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "shared/hit_count.h"
#include "support/run.h"

namespace orvex {
namespace {

// Drives count_shared_hit and shared_hits, which share nothing but a file in the data directory,
// so separate processes can add to one count.
TEST(SharedHitCount, starts_at_zero_and_counts_up) {
  testkit::Sandbox box;
  std::filesystem::create_directories(box.data);
  EXPECT_EQ(shared_hits(box.data), 0u);
  for (int i = 0; i < 12; ++i) count_shared_hit(box.data);
  EXPECT_EQ(shared_hits(box.data), 12u);
}

TEST(SharedHitCount, processes_counting_at_once_lose_no_count) {
  testkit::Sandbox box;
  std::filesystem::create_directories(box.data);
  std::vector<pid_t> children;
  for (int child = 0; child < 4; ++child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit, so it neither carries on with the test nor runs
      // destructors such as that of box, which the parent still uses.
      for (int i = 0; i < 250; ++i) count_shared_hit(box.data);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
  // 4 children times 250 counts make 1000; two overlapping updates that overwrote each other would
  // leave less.
  EXPECT_EQ(shared_hits(box.data), 1000u);
}

TEST(SharedHitCount, a_missing_directory_or_damaged_file_never_fails) {
  testkit::Sandbox box;
  count_shared_hit(box.data / "not-there");
  EXPECT_EQ(shared_hits(box.data / "not-there"), 0u);
  std::filesystem::create_directories(box.data);
  std::ofstream(box.data / "shared-hits") << "garbage";
  // Unreadable content counts as 0, and the next hit starts again from there, giving 1.
  EXPECT_EQ(shared_hits(box.data), 0u);
  count_shared_hit(box.data);
  EXPECT_EQ(shared_hits(box.data), 1u);
}

}  // namespace
}  // namespace orvex
