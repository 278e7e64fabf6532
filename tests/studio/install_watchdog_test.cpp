// The install watch: download markers, step lines, the duration text, heartbeats and the limit.

#include <gtest/gtest.h>

#include "app/studio/install_watchdog.h"

namespace rorer_edazuri::install_watchdog {
namespace {

using std::chrono::seconds;

TEST(InstallWatchdog, DownloadMarkersKeepTheListOfDownloadsInProgress) {
  auto t0 = Clock::time_point{};
  WatchdogData data = fresh_watchdog(t0);
  struct Case {
    std::string line;
    bool applied;
    std::vector<ActiveDownload> after;
  };
  const std::vector<Case> cases = {
      {"[TAURI:DL] model.gguf 12% of 4.1 GB", true, {{"model.gguf", "12% of 4.1 GB"}}},
      {"[TAURI:DL] runtime.zip  3 MB", true, {{"model.gguf", "12% of 4.1 GB"}, {"runtime.zip", " 3 MB"}}},
      // Announced again: new detail, moved to the end.
      {"[TAURI:DL] model.gguf 40% of 4.1 GB", true, {{"runtime.zip", " 3 MB"}, {"model.gguf", "40% of 4.1 GB"}}},
      {"[TAURI:DL] model.gguf", false, {{"runtime.zip", " 3 MB"}, {"model.gguf", "40% of 4.1 GB"}}},
      {"[TAURI:DL]    ", false, {{"runtime.zip", " 3 MB"}, {"model.gguf", "40% of 4.1 GB"}}},
      {"[tauri:dl] x y", false, {{"runtime.zip", " 3 MB"}, {"model.gguf", "40% of 4.1 GB"}}},
      {"[TAURI:DL_DONE]   runtime.zip  ", true, {{"model.gguf", "40% of 4.1 GB"}}},
      {"[TAURI:DL_DONE] unknown", true, {{"model.gguf", "40% of 4.1 GB"}}},
      {"[TAURI:DL_DONE] ", false, {{"model.gguf", "40% of 4.1 GB"}}},
  };
  auto now = t0;
  for (const auto& c : cases) {
    now += seconds(1);
    EXPECT_EQ(observe_line_at(data, c.line, now), c.applied) << c.line;
    EXPECT_EQ(data.downloads, c.after) << c.line;
    EXPECT_EQ(data.last_output, now) << "every line refreshes the output time: " << c.line;
  }
}

TEST(InstallWatchdog, StepLinesSetTheStepAsWritten) {
  WatchdogData data = fresh_watchdog(Clock::now());
  EXPECT_FALSE(observe_line_at(data, "[TAURI:STEP] Installing packages ", Clock::now()));
  EXPECT_EQ(data.step, "Installing packages ");
  observe_line_at(data, "[TAURI:STEP] ", Clock::now());
  EXPECT_EQ(data.step, "");
}

TEST(InstallWatchdog, APoisonedRecordIsLeftAlone) {
  InstallWatchdog watchdog(fresh_watchdog(Clock::time_point{}));
  try {
    auto guard = watchdog.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(observe_output_line(watchdog, "[TAURI:DL] a b"));
  auto guard = watchdog.lock();
  EXPECT_TRUE(guard->downloads.empty());
  EXPECT_EQ(guard->last_output, Clock::time_point{});
}

TEST(InstallWatchdog, DurationsCountWholeMinutesAndDropTheSeconds) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 min"},   {59, "0 min"},       {3599, "59 min"}, {3600, "1 h"},
      {3660, "1 h 1 min"}, {43200, "12 h"}, {7259, "2 h"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(format_duration(s), text) << s;
}

TEST(InstallWatchdog, HeartbeatsAfterSilenceAndTheTimeoutAtTheLimit) {
  auto t0 = Clock::time_point{} + seconds(1000);
  WatchdogData data = fresh_watchdog(t0);
  data.limit = std::chrono::hours(12);
  observe_line_at(data, "[TAURI:STEP] Installing packages", t0);
  EXPECT_FALSE(poll(data, t0 + seconds(299)).heartbeat);
  auto first = poll(data, t0 + seconds(300));
  ASSERT_TRUE(first.heartbeat);
  EXPECT_EQ(*first.heartbeat, "still working during \"Installing packages\" -- 5 min so far");
  EXPECT_FALSE(poll(data, t0 + seconds(400)).heartbeat) << "one heartbeat per silence interval";
  observe_line_at(data, "[TAURI:DL] torch 10% of 2 GB", t0 + seconds(500));
  EXPECT_FALSE(poll(data, t0 + seconds(700)).heartbeat) << "output resets the silence";
  auto second = poll(data, t0 + seconds(800));
  ASSERT_TRUE(second.heartbeat);
  EXPECT_EQ(*second.heartbeat, "downloading torch (10% of 2 GB) during \"Installing packages\" -- 13 min so far");
  EXPECT_FALSE(second.timeout);
  auto end = poll(data, t0 + std::chrono::hours(12));
  ASSERT_TRUE(end.timeout);
  EXPECT_EQ(*end.timeout, "Installation timed out after 12 h during \"Installing packages\".");
  WatchdogData quiet = fresh_watchdog(t0);
  quiet.limit = std::chrono::hours(12);
  EXPECT_EQ(*poll(quiet, t0 + std::chrono::hours(13)).timeout, "Installation timed out after 12 h.");
  // A stored time later than now counts as no time at all.
  EXPECT_FALSE(poll(quiet, t0 - seconds(5)).heartbeat);
}

}  // namespace
}  // namespace rorer_edazuri::install_watchdog
