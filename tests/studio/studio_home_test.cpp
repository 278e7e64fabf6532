// Where the studio lives: the pointer file, the default of a new install, picked folders and the
// check that a folder may receive an install.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "app/studio/studio_location.h"
#include "app/studio_home/studio_home.h"
#include "support/capture_log.h"
#include "support/fuse_mount.h"
#include "support/temp_home.h"

namespace rorer_edazuri::studio_home {
namespace {

namespace fs = std::filesystem;
using testkit::write_file;

class StudioHome : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  fs::path profile = dir.path() / "profile";
  fs::path pointer = profile / ".vozev-ai" / "desktop_studio_home";
};

TEST_F(StudioHome, ThePointerIsInForceOnlyWhenItNamesAnotherAbsoluteFolder) {
  const std::string studio = (profile / ".vozev-ai" / "studio").string();
  struct Case {
    std::string text;
    std::optional<std::string> custom;
    bool junk = false;  // the reading names the file as unusable
  };
  const std::vector<Case> cases = {
      {"  /data/Studio\r\n", "/data/Studio"},
      {"studio", std::nullopt, true},
      {R"({"main":{"width":7)", std::nullopt, true},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xff\xfe/data", std::nullopt, true},
      {studio + "/", std::nullopt},
      {studio + "//", std::nullopt},
      // Linux names are case-sensitive: another case is another folder.
      {(profile / ".VOZEV-AI" / "studio").string(), (profile / ".VOZEV-AI" / "studio").string()},
  };
  for (const auto& [text, expected, junk] : cases) {
    write_file(pointer, text);
    auto custom = read_custom_studio_home(profile);
    EXPECT_EQ(custom ? std::optional<std::string>(custom->string()) : std::nullopt, expected) << text;
    EXPECT_EQ(effective_studio_home(profile).string(), expected.value_or(studio)) << text;
    auto problem = read_pointer(profile).problem;
    EXPECT_EQ(problem, junk ? std::optional<std::string>(pointer.string() + " does not hold the path of a folder.")
                            : std::nullopt)
        << text;
  }
}

TEST_F(StudioHome, ComparisonFormsFollowThePlatformsRules) {
  EXPECT_EQ(comparable_path(R"(C:\Studio\\)", PathRules::windows), R"(c:\studio)");
  EXPECT_EQ(comparable_path("C:/Users/A/.VOZEV-AI/studio/", PathRules::windows), R"(c:\users\a\.vozev-ai\studio)");
  EXPECT_EQ(comparable_path(R"(C:\)", PathRules::windows), "c:");
  EXPECT_EQ(comparable_path("/home/A/Studio//", PathRules::posix), "/home/A/Studio");
  EXPECT_EQ(comparable_path("/", PathRules::posix), "/");
  EXPECT_FALSE(same_studio_path("/home/a/Studio", "/home/a/studio", PathRules::posix));
  EXPECT_TRUE(same_studio_path("D:/Studio", R"(d:\STUDIO\)", PathRules::windows));
}

TEST_F(StudioHome, ANewInstallGoesBesideTheProfileUnlessAnInstallIsThere) {
  const fs::path studio = profile / ".vozev-ai" / "studio";
  EXPECT_EQ(default_studio_home(profile), profile / ".brix-bot" / "studio");
  fs::create_directories(studio / "bin" / "vozev");
  EXPECT_EQ(default_studio_home(profile), profile / ".brix-bot" / "studio") << "a folder named like the launcher is no mark";
  fs::create_directories(studio / "vozev_studio");
  EXPECT_EQ(default_studio_home(profile), studio) << "an empty vozev_studio folder marks an install";
  fs::remove_all(studio);
  write_file(studio / "share" / "studio.conf", "");
  EXPECT_EQ(default_studio_home(profile), studio);
}

TEST_F(StudioHome, APickedFolderProposesAStudioFolderInsideIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/Tools", "/d/Tools/BRIX-Bot/studio"},   {"/d/VOZEV", "/d/VOZEV/studio"},
      {"/d/brix-bot", "/d/brix-bot/studio"},       {"/d/.Brix-Bot", "/d/.Brix-Bot/studio"},
      {"/d/.vozev-ai", "/d/.vozev-ai/studio"},     {"/d/vozev-tools", "/d/vozev-tools/BRIX-Bot/studio"},
      {"/d/Apps/BRIX-Bot", "/d/Apps/BRIX-Bot/studio"}, {"/", "/BRIX-Bot/studio"},
  };
  for (const auto& [picked, studio] : cases) EXPECT_EQ(studio_dir_for_picked_folder(picked), fs::path(studio)) << picked;
}

TEST_F(StudioHome, ATargetMayHoldNothingOrAnOwnInstall) {
  const fs::path target = dir.path() / "target";
  EXPECT_TRUE(validate_install_target(target)) << "a folder that does not exist";
  fs::create_directories(target);
  EXPECT_TRUE(validate_install_target(target)) << "an empty folder";
  fs::create_directories(target / ".vozev-studio-owned");
  auto refused = validate_install_target(target);
  ASSERT_FALSE(refused) << "a folder named like a marker is no marker";
  EXPECT_EQ(refused.error(), target.string() + " already contains other files. Choose another folder.");
  write_file(target / "share" / "studio.conf", "");
  EXPECT_TRUE(validate_install_target(target));
  fs::remove_all(target);
  write_file(target / "vozev_studio" / ".vozev-studio-owned", "");
  EXPECT_TRUE(validate_install_target(target));
}

TEST_F(StudioHome, TheShellsOwnFilesNeverMakeATargetNotFree) {
  // What a failed first install leaves behind in the folder it was refused: the shell's log, its
  // rotated copy, the phase logs, the capability cache and the signed-out marker.
  const fs::path target = dir.path() / "target";
  write_file(target / "tauri.log", "x");
  write_file(target / "tauri.log.1", "x");
  write_file(target / "logs" / "install-1-1.log", "x");
  write_file(target / "desktop_capability_cache.json", "{}");
  write_file(target / "auth" / ".desktop_signed_out", "");
  EXPECT_TRUE(validate_install_target(target));

  struct Case {
    const char* what;
    fs::path entry;
    bool folder;
  };
  const std::vector<Case> foreign = {
      {"a log folder's namesake file", "logs2", false},
      {"a file named like the log folder", "logs", false},
      {"a folder named like the log", "tauri.log", true},
      {"an older rotation the shell never writes", "tauri.log.2", false},
      {"a secret beside the signed-out marker", "auth/.desktop_secret", false},
  };
  for (const auto& c : foreign) {
    const fs::path copy = dir.path() / "case";
    fs::remove_all(copy);
    fs::copy(target, copy, fs::copy_options::recursive);
    fs::remove_all(copy / c.entry);
    if (c.folder) {
      fs::create_directories(copy / c.entry);
    } else {
      write_file(copy / c.entry, "x");
    }
    testkit::CapturedLog log;
    auto refused = validate_install_target(copy);
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), copy.string() + " already contains other files. Choose another folder.");
    const std::string named = c.entry.begin()->string();
    EXPECT_TRUE(log.contains(log::Level::Warn, "it holds " + named)) << c.what;
  }
}

TEST_F(StudioHome, ARefusalNamesAtMostTenOfTheEntriesThatCausedIt) {
  const fs::path target = dir.path() / "target";
  write_file(target / "tauri.log", "x");
  for (int i = 0; i < 12; ++i) write_file(target / ("f" + std::to_string(i)), "");
  testkit::CapturedLog log;
  ASSERT_FALSE(validate_install_target(target));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  const std::string& line = records[0].message;
  EXPECT_NE(line.find(target.string() + " is not free for an install: it holds "), std::string::npos) << line;
  EXPECT_NE(line.find(" and 2 more"), std::string::npos) << line;
  EXPECT_EQ(line.find("tauri.log"), std::string::npos) << "the shell's own files did not cause it: " << line;
  EXPECT_EQ(std::count(line.begin(), line.end(), ','), 9) << line;
}

TEST_F(StudioHome, RecordingWritesThePathOrRemovesThePointer) {
  ASSERT_TRUE(record_studio_home(profile, "/data/Studio"));
  EXPECT_EQ(testkit::read_file(pointer), "/data/Studio");
  EXPECT_EQ(fs::directory_iterator(pointer.parent_path())->path(), pointer) << "no temporary file is left";
  ASSERT_TRUE(record_studio_home(profile, profile / ".vozev-ai" / "studio" / ""));
  EXPECT_FALSE(fs::exists(pointer));
  EXPECT_TRUE(record_studio_home(profile, profile / ".vozev-ai" / "studio")) << "removing a missing pointer succeeds";
  // A link left at the temporary name is replaced, never written through.
  const fs::path elsewhere = dir.path() / "elsewhere";
  write_file(elsewhere, "keep");
  fs::create_symlink(elsewhere, pointer.parent_path() / ("desktop_studio_home.tmp-" + std::to_string(::getpid())));
  ASSERT_TRUE(record_studio_home(profile, "/data/Other"));
  EXPECT_EQ(testkit::read_file(elsewhere), "keep");
  EXPECT_EQ(testkit::read_file(pointer), "/data/Other");
}

TEST_F(StudioHome, AFolderThatCannotBeWrittenIsRefusedByNameWithTheReason) {
  InstallProcess install;
  const fs::path gone = dir.path() / "gone";
  auto refused = choose_picked_folder(install, gone);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "BRIX Bot cannot write to the folder " + gone.string() + " (No such file or directory). Choose another folder.");
  EXPECT_FALSE(fs::exists(pointer)) << "nothing is recorded";
}

TEST_F(StudioHome, AShareOrAServedFileSystemIsRefusedAsANetworkFolder) {
  struct Case {
    fs::path folder;
    bool network;
  };
  const std::vector<Case> cases = {
      {R"(\\server\share\x)", true},
      {R"(\\?\UNC\server\share\x)", true},
      {R"(\\?\D:\x)", false},
      {dir.path(), false},
      {dir.path() / "gone", false},  // left to the write test
  };
  for (const auto& [folder, network] : cases) EXPECT_EQ(is_network_folder(folder), network) << folder;

  std::string why;
  auto mount = testkit::FuseMount::start(why);
  if (!mount) GTEST_SKIP() << why;
  testkit::CapturedLog log;
  EXPECT_TRUE(is_network_folder(mount->path()));
  EXPECT_TRUE(log.contains(mount->path().string() + " lies on a FUSE file system"));
  InstallProcess install;
  auto refused = choose_picked_folder(install, mount->path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kNetworkFolder);
}

}  // namespace
}  // namespace rorer_edazuri::studio_home
