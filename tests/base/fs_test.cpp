#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/fs.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using rorer_edazuri::testkit::TempDir;

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path() / "sub" / "record.json";
  ASSERT_TRUE(base::atomic_write(target, "first").ok());
  ASSERT_TRUE(base::atomic_write(target, "second").ok());
  EXPECT_EQ(testkit::read_file(target), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailureKeepsTheOldFileAndSaysWhy) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  auto target = dir.path() / "record.json";
  ASSERT_TRUE(base::atomic_write(target, "old").ok());
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto result = base::atomic_write(target, "new");
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("Could not create"), std::string::npos);
  EXPECT_EQ(testkit::read_file(target), "old");
}

TEST(Markers, ReadsTheSmallSetOfFormsAndWarnsOnTheRest) {
  TempDir dir;
  auto marker = dir.path() / "close-to-tray-v1";
  struct Case {
    std::optional<std::string> contents;
    bool fallback, expected, warns;
  } cases[] = {
      {std::nullopt, true, true, false},
      {"true\n", false, true, false},
      {"false\n", true, false, false},
      {"  false \r\n", true, false, false},
      {"TRUE\n", false, false, true},
      {"yes", true, true, true},
      {"", false, false, true},
      {"\xff", true, true, true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(marker);
    if (c.contents) testkit::write_file(marker, *c.contents);
    testkit::CapturedLog captured;
    EXPECT_EQ(base::read_bool_marker(marker, c.fallback, "rorer_edazuri::test"), c.expected);
    bool warned = captured.contains(log::Level::Warn, marker.string());
    EXPECT_EQ(warned, c.warns) << (c.contents ? *c.contents : "<missing>");
  }
  ASSERT_TRUE(base::write_bool_marker(marker, false).ok());
  EXPECT_EQ(testkit::read_file(marker), "false\n");
  ASSERT_TRUE(base::write_bool_marker(marker, true).ok());
  EXPECT_EQ(testkit::read_file(marker), "true\n");
}
