/*
 * Checks how the GPU rendering setting is read, turned into browser arguments and stored. Each
 * test that touches the disk works in its own temporary folder, where the setting and an older
 * flag are two separate files. Reading falls back to Auto with a warning on bad content, while
 * storing reports its failure to the caller. The launch state passed to a store holds the setting
 * the program started with.
 */
#include <gtest/gtest.h>

#include "app/main/gpu_rendering.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using gpu_rendering::GpuRenderingSetting;
namespace fs = std::filesystem;

TEST(GpuRendering, ReadsTheSettingForgivingly) {
  // A missing file means Auto without a warning, but an empty file is an invalid setting and gets
  // one. Case and surrounding white space are ignored, so " Off \r\n" reads as Off. The last row
  // is not valid UTF-8 and is reported as a failed read, not as an invalid name.
  struct Case {
    std::optional<std::string> contents;
    GpuRenderingSetting expected;
    const char* warning;  // fragment of the warning, or null
  } cases[] = {
      {std::nullopt, GpuRenderingSetting::Auto, nullptr},
      {" Off \r\n", GpuRenderingSetting::Off, nullptr},
      {"ON\n", GpuRenderingSetting::On, nullptr},
      {"auto\n", GpuRenderingSetting::Auto, nullptr},
      {"disabled", GpuRenderingSetting::Auto, "Ignoring invalid GPU rendering setting "},
      {"", GpuRenderingSetting::Auto, "Ignoring invalid GPU rendering setting "},
      {"of\xff", GpuRenderingSetting::Auto, "Could not read GPU rendering setting "},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    if (c.contents) testkit::write_file(dir.path() / "gpu-rendering-v1", *c.contents);
    // The capture starts after the file is written, so it holds only what the read logs.
    testkit::CapturedLog captured;
    EXPECT_EQ(gpu_rendering::read_setting(dir.path()), c.expected) << (c.contents ? *c.contents : "<missing>");
    if (c.warning) {
      EXPECT_TRUE(captured.contains(log::Level::Warn, c.warning + (dir.path() / "gpu-rendering-v1").string()));
    } else {
      EXPECT_TRUE(captured.records().empty());
    }
  }
}

TEST(GpuRendering, OffAddsDisableGpuAfterTheDefaultArguments) {
  EXPECT_EQ(gpu_rendering::browser_args_for(GpuRenderingSetting::Off),
            "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu");
  // Auto and On give no value at all, which is not the same as an empty argument string.
  EXPECT_FALSE(gpu_rendering::browser_args_for(GpuRenderingSetting::Auto).has_value());
  EXPECT_FALSE(gpu_rendering::browser_args_for(GpuRenderingSetting::On).has_value());
}

TEST(GpuRendering, StoringAnswersTheStatusInItsKeyOrder) {
  testkit::TempDir dir;
  LaunchState launch;
  // A restart is required when the stored setting differs from this one: storing Auto gives true,
  // and going back to Off gives false.
  launch.setting_at_launch = GpuRenderingSetting::Off;
  testkit::write_file(dir.path() / "gpu-rendering-unsafe-v1", "x");
  testkit::CapturedLog captured;

  auto answer = gpu_rendering::store_setting(dir.path(), GpuRenderingSetting::Auto, launch);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The answer is compared as text because an equal object with its keys in another order must
  // fail.
  EXPECT_EQ(base::dump_json(*answer),
            R"({"setting":"auto","configurable":true,"restartRequired":true,"fallbackActive":false,)"
            R"("envOverride":null,"oldWebkitWarning":null,"oldDriverWarning":null})");
  EXPECT_EQ(testkit::read_file(dir.path() / "gpu-rendering-v1"), "auto\n");
  EXPECT_FALSE(fs::exists(dir.path() / "gpu-rendering-unsafe-v1"));
  EXPECT_TRUE(captured.contains(log::Level::Info, "GPU rendering fallback flag cleared: setting set to auto"));
  EXPECT_TRUE(captured.contains(log::Level::Info, "GPU rendering setting saved: auto"));

  auto back = gpu_rendering::store_setting(dir.path(), GpuRenderingSetting::Off, launch);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)["restartRequired"], false);
  EXPECT_EQ(testkit::read_file(dir.path() / "gpu-rendering-v1"), "off\n");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);  // no temporary file left
}

TEST(GpuRendering, AFailedStoreKeepsTheLegacyFlagAndSaysWhere) {
  testkit::TempDir dir;
  LaunchState launch;
  // A folder that is not empty cannot be replaced by a file, so the save fails even for a
  // privileged user.
  fs::create_directories(dir.path() / "gpu-rendering-v1" / "blocked");  // a folder where the file belongs
  testkit::write_file(dir.path() / "gpu-rendering-unsafe-v1", "x");
  auto answer = gpu_rendering::store_setting(dir.path(), GpuRenderingSetting::Off, launch);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().rfind("Failed to save GPU rendering setting " + (dir.path() / "gpu-rendering-v1").string() + ": ", 0),
            0u);
  // The old flag may go only after the new setting is saved. Otherwise a failed save would lose
  // both.
  EXPECT_TRUE(fs::exists(dir.path() / "gpu-rendering-unsafe-v1"));
}

TEST(GpuRendering, NamesAreExactForTheCommand) {
  EXPECT_EQ(gpu_rendering::setting_from_name("off"), GpuRenderingSetting::Off);
  // This lookup is strict, unlike read_setting, which accepts " Off \r\n".
  EXPECT_FALSE(gpu_rendering::setting_from_name("Off").has_value());
  EXPECT_FALSE(gpu_rendering::setting_from_name("disabled").has_value());
}
