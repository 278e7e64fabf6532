// The benchmarks' program runs: nothing a program leaves behind outlives its end, and its output
// is read line by line without missing a line that came in the same read as others.

#include <gtest/gtest.h>

#include "common/launched_process.h"
#include "platform/process.h"

namespace rorer_edazuri::bench {
namespace {

TEST(LaunchedProcessTest, EndingLeavesNothingBehindEvenAProgramThatIgnoresTermAndItsOrphans) {
  ASSERT_TRUE(platform::become_child_subreaper().ok());
  // The subshell exits at once, so its sleep becomes an orphan this process adopts.
  auto program = LaunchedProcess::start(
      "/bin/sh", {"-c", "trap '' TERM; (sleep 300 &); sleep 300 & echo started; wait"}, {});
  ASSERT_TRUE(program.ok()) << program.error();
  ASSERT_TRUE((*program)->wait_for_line("started", std::chrono::seconds(30)).has_value());
  EXPECT_FALSE(platform::process_descendants(platform::current_process_id()).empty());

  (*program)->end(std::chrono::milliseconds(200));
  EXPECT_FALSE((*program)->running());
  EXPECT_TRUE(platform::process_descendants(platform::current_process_id()).empty());
}

TEST(LaunchedProcessTest, FindsALineAmongOthersOfOneReadAndAnswersNothingWhenTheOutputEndsWithoutIt) {
  ASSERT_TRUE(platform::become_child_subreaper().ok());
  auto program = LaunchedProcess::start("/bin/sh", {"-c", "printf 'one\\ntwo ready\\nthree\\n'"}, {});
  ASSERT_TRUE(program.ok()) << program.error();
  EXPECT_TRUE((*program)->wait_for_line("ready", std::chrono::seconds(30)).has_value());
  EXPECT_FALSE((*program)->wait_for_line("never printed", std::chrono::seconds(30)).has_value());
}

}  // namespace
}  // namespace rorer_edazuri::bench
