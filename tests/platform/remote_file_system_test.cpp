// Whether a folder lies on another computer's share or a file system a program serves, told by the
// type of the file system that holds it: a real FUSE mount, a local folder, and the types of the
// shares this machine cannot mount.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_facts.h"
#include "support/fuse_mount.h"
#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

namespace fs = std::filesystem;

TEST(RemoteFileSystem, SharesAndServedFileSystemsAreNamedByTheirTypeAndDisksAreNot) {
  const std::vector<std::pair<std::uint32_t, std::optional<std::string_view>>> cases = {
      {0x6969, "NFS"},         {0x517B, "SMB"},         {0xFF534D42, "CIFS"},     {0xFE534D42, "SMB2"},
      {0x65735546, "FUSE"},    {0x01021997, "9P"},      {0x00C36400, "Ceph"},     {0x6B414653, "AFS"},
      {0xEF53, std::nullopt},  // ext2/3/4
      {0x01021994, std::nullopt},  // tmpfs
      {0x9123683E, std::nullopt},  // btrfs
      {0x58465342, std::nullopt},  // xfs
      {0x794C7630, std::nullopt},  // overlay
      {0, std::nullopt},
  };
  for (const auto& [type, name] : cases) {
    EXPECT_EQ(remote_file_system_name(type), name) << std::hex << type;
  }
}

TEST(RemoteFileSystem, AFolderIsJudgedByTheFileSystemThatHoldsIt) {
  testkit::TempDir dir;
  auto local = remote_file_system(dir.path());
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(*local, std::nullopt);
  auto missing = remote_file_system(dir.path() / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  std::string why;
  auto mount = testkit::FuseMount::start(why);
  if (!mount) GTEST_SKIP() << why;
  auto served = remote_file_system(mount->path());
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(*served, "FUSE");
  // A local link to the mount leads there: the folder it names is what counts.
  fs::create_directory_symlink(mount->path(), dir.path() / "drive");
  auto through_link = remote_file_system(dir.path() / "drive");
  ASSERT_TRUE(through_link) << through_link.error();
  EXPECT_EQ(*through_link, "FUSE");
}

}  // namespace
}  // namespace rorer_edazuri::platform
