#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(UserDirs, LinesOfTheDesktopsFileAndTheFormsItSkips) {
  const fs::path home = "/home/ann";
  struct Case {
    std::string text;
    std::map<std::string, fs::path> folders;
  };
  const Case cases[] = {
      {"# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_MUSIC_DIR=\"/srv/music\"\n",
       {{"XDG_DOWNLOAD_DIR", home / "Downloads"}, {"XDG_MUSIC_DIR", "/srv/music"}}},
      // "$HOME" alone, with a slash or with several, names the home folder itself.
      {"XDG_DESKTOP_DIR=\"$HOME\"\nXDG_PUBLICSHARE_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"$HOME//Videos\"",
       {{"XDG_DESKTOP_DIR", home}, {"XDG_PUBLICSHARE_DIR", home}, {"XDG_VIDEOS_DIR", home / "Videos"}}},
      // Escapes inside the quotes and indentation; what follows the closing quote (a comment, a
      // carriage return) is ignored.
      {"  XDG_PICTURES_DIR=\"$HOME/My \\\"Pics\\\\\" # kept\n\tXDG_TEMPLATES_DIR=\"/t\"\r\n",
       {{"XDG_PICTURES_DIR", home / "My \"Pics\\"}, {"XDG_TEMPLATES_DIR", "/t"}}},
      // Relative values, other variables, unquoted or unterminated values, $HOMEX and NULs are skipped.
      {"XDG_A_DIR=\"Downloads\"\nPATH=\"/bin\"\nXDG_B_DIR=/b\nXDG_C_DIR=\"/c\nXDG_D_DIR=\"$HOMEX/d\"\n"
       "XDG_E_DIR=\"/e\0f\"\nXDG__DIR=\"/x\"\n=\"/y\"\n"s,
       {}},
      // The last line for a key wins, as the shell that sources the file would have it.
      {"XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", {{"XDG_DOWNLOAD_DIR", "/second"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_user_dirs(c.text, home), c.folders) << c.text;
  }
}

TEST(KnownFolders, UserDirsFirstThenTheVariableThenTheUsualName) {
  testkit::TempHome home;
  home.env().set("XDG_DOWNLOAD_DIR", "/from/variable");
  home.env().set("XDG_MUSIC_DIR", "/music/variable");
  home.env().unset("XDG_DOCUMENTS_DIR");
  testkit::write_file(home.config_dir() / "user-dirs.dirs",
                      "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\nXDG_PICTURES_DIR=\"/srv/pictures\"\n");
  EXPECT_EQ(known_folder(KnownFolder::downloads), home.home() / "Fetched");
  EXPECT_EQ(known_folder(KnownFolder::pictures), fs::path("/srv/pictures"));
  EXPECT_EQ(known_folder(KnownFolder::music), fs::path("/music/variable"));
  EXPECT_EQ(known_folder(KnownFolder::documents), home.home() / "Documents");
  EXPECT_EQ(downloads_dir(), home.home() / "Fetched");
}

TEST(KnownFolders, BaseFoldersFollowTheirVariablesAndFallBackUnderHome) {
  testkit::TempHome home;
  home.env().set("XDG_CACHE_HOME", "/cache/here");
  home.env().set("XDG_BIN_HOME", "relative/is/ignored");
  home.env().unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(known_folder(KnownFolder::home), home.home());
  EXPECT_EQ(known_folder(KnownFolder::config), home.config_dir());
  EXPECT_EQ(known_folder(KnownFolder::data), home.data_dir());
  EXPECT_EQ(known_folder(KnownFolder::cache), fs::path("/cache/here"));
  EXPECT_EQ(known_folder(KnownFolder::executables), home.home() / ".local/bin");
  EXPECT_EQ(known_folder(KnownFolder::runtime), std::nullopt);
  home.env().set("XDG_RUNTIME_DIR", (home.home() / "run").string());
  EXPECT_EQ(known_folder(KnownFolder::runtime), home.home() / "run");
  // The config folder moves the user-dirs file with it.
  testkit::TempDir elsewhere;
  testkit::write_file(elsewhere.path() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Films\"\n");
  home.env().set("XDG_CONFIG_HOME", elsewhere.path().string());
  EXPECT_EQ(known_folder(KnownFolder::videos), home.home() / "Films");
}

}  // namespace
}  // namespace rorer_edazuri::platform
