/*
 * Checks the paths built for the POSIX and Windows layouts of a virtual environment, first as
 * plain text and then against folders on disk.
 */
#include "platform/venv_layout.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

TEST(VenvLayout, NamesBothLayoutsAndFindsVersionedSitePackages) {
  EXPECT_EQ(venv_python("/s/.venv", kPosixVenv), "/s/.venv/bin/python");
  EXPECT_EQ(venv_launcher("/s/.venv", kWindowsVenv), "/s/.venv/Scripts/vozev.exe");
  EXPECT_EQ(python_beside("/s/.venv/bin/vozev", kPosixVenv), "/s/.venv/bin/python");

  testkit::TempDir dir;
  std::filesystem::create_directories(dir.path() / "lib/python3.11/site-packages");
  // This folder has no versioned name and no site-packages inside. The exact one-element result
  // below shows that a folder under lib is not listed merely for being there.
  std::filesystem::create_directories(dir.path() / "lib/other");
  std::filesystem::create_directories(dir.path() / "Lib/site-packages");
  EXPECT_EQ(venv_site_packages(dir.path(), kPosixVenv),
            std::vector<std::filesystem::path>{dir.path() / "lib/python3.11/site-packages"});
  EXPECT_EQ(venv_site_packages(dir.path(), kWindowsVenv),
            std::vector<std::filesystem::path>{dir.path() / "Lib/site-packages"});
}

}  // namespace
}  // namespace rorer_edazuri::platform
