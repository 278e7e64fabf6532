/*
 * These tests open files of many kinds in a temporary folder through OpenedFile and check what its
 * facts and reads report. An opened file stays bound to the file it found, whatever later happens
 * to the name, and its reads stop at the limit the caller gives. Opening a pipe, socket, device or
 * folder succeeds so that its type can be learned, but reading from it fails. A link as the last
 * part of a path is refused unless the caller asks to follow it.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/file_facts.h"
#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

namespace fs = std::filesystem;
using FinalLink = OpenedFile::FinalLink;

struct OpenedFileTest : ::testing::Test {
  testkit::TempDir dir;
  fs::path at(const std::string& name) const { return dir.path() / name; }
};

TEST_F(OpenedFileTest, ReadsAreBoundedAndAtAnOffset) {
  testkit::write_file(at("a.txt"), "0123456789");
  auto file = OpenedFile::open(at("a.txt"));
  ASSERT_TRUE(file.ok()) << file.error();
  auto facts = file->facts();
  ASSERT_TRUE(facts.ok());
  EXPECT_EQ(facts->type, FileFacts::Type::regular);
  EXPECT_EQ(facts->size, 10u);

  // Only three bytes are left from offset 7, so the limit of 100 yields a short result and no
  // error. These reads leave the position alone: the first plain read below still starts at 0.
  EXPECT_EQ(*file->read_at(7, 100), "789");
  EXPECT_EQ(*file->read_at(2, 3), "234");
  EXPECT_EQ(*file->read_at(50, 3), "");
  // The bounded read stops at its limit; the position reads on from there.
  EXPECT_EQ(*file->read(4), "0123");
  EXPECT_EQ(*file->read(100), "456789");
  // The end of the file is an empty success, not an error.
  EXPECT_EQ(*file->read(100), "");
}

TEST_F(OpenedFileTest, ALargeSparseFileIsReadOnlyUpToTheLimit) {
  {
    base::UniqueFd fd(::open(at("big.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.valid());
    // 64 << 20 makes 67108864 bytes without writing any, so the file is large for a reader but
    // takes almost no disk space.
    ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
  }
  auto file = OpenedFile::open(at("big.bin"));
  ASSERT_TRUE(file.ok());
  auto head = file->read(1001);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->size(), 1001u);
}

TEST_F(OpenedFileTest, TheFileReadIsTheFileOpenedEvenWhenItsNameIsReplaced) {
  testkit::write_file(at("a.txt"), "first");
  testkit::write_file(at("other.txt"), "other");
  auto file = OpenedFile::open(at("a.txt"));
  ASSERT_TRUE(file.ok());
  const auto before = *file->facts();
  // The rename puts another file under the name while the first is still open. Both exist at the
  // same time, so their inode numbers must differ.
  fs::rename(at("other.txt"), at("a.txt"));

  struct stat now {};
  ASSERT_EQ(::stat(at("a.txt").c_str(), &now), 0);
  EXPECT_NE(before.inode, static_cast<std::uint64_t>(now.st_ino));
  EXPECT_EQ(file->facts()->inode, before.inode);
  EXPECT_EQ(*file->read(100), "first");
}

TEST_F(OpenedFileTest, IdentityTellsHardLinksFromCopies) {
  testkit::write_file(at("a.txt"), "same");
  testkit::write_file(at("copy.txt"), "same");
  fs::create_hard_link(at("a.txt"), at("hard.txt"));
  auto a = file_facts(at("a.txt"));
  auto hard = link_facts(at("hard.txt"));
  auto copy = file_facts(at("copy.txt"));
  ASSERT_TRUE(a && hard && copy);
  // An inode number is unique only within its device, so identity is the pair of both.
  EXPECT_EQ(std::pair(a->device, a->inode), std::pair(hard->device, hard->inode));
  EXPECT_NE(a->inode, copy->inode);
  EXPECT_EQ(OpenedFile::open(at("hard.txt"))->facts()->inode, a->inode);
}

TEST_F(OpenedFileTest, AFinalLinkIsRefusedUnlessFollowed) {
  testkit::write_file(at("target.txt"), "target");
  fs::create_symlink(at("target.txt"), at("link.txt"));
  fs::create_symlink(at("missing.txt"), at("dangling.txt"));
  // This link points at itself and can never be resolved.
  fs::create_symlink(at("loop.txt"), at("loop.txt"));

  for (const char* name : {"link.txt", "dangling.txt", "loop.txt"}) {
    auto refused = OpenedFile::open(at(name));
    ASSERT_FALSE(refused.ok()) << name;
    // All three links give the same error, whether the target exists or not, so the refusal
    // concerns the link itself and not where it leads.
    EXPECT_EQ(refused.error(), "Too many levels of symbolic links") << name;
  }
  auto followed = OpenedFile::open(at("link.txt"), FinalLink::follow);
  ASSERT_TRUE(followed.ok()) << followed.error();
  EXPECT_EQ(*followed->read(100), "target");
  EXPECT_FALSE(OpenedFile::open(at("dangling.txt"), FinalLink::follow).ok());
  // A link earlier in the path is the caller's concern (canonical paths); only the final one counts.
  fs::create_directory_symlink(dir.path(), at("folder-link"));
  EXPECT_TRUE(OpenedFile::open(at("folder-link") / "target.txt").ok());

  auto missing = OpenedFile::open(at("nothing.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(OpenedFileTest, SpecialFilesAreNeverOpenedForInputNorRead) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  fs::create_directory(at("folder"));
  // A bound socket leaves its entry in the folder.
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = at("sock").string();
  // Strictly less leaves room for the terminating zero, which comes from the address being zeroed
  // beforehand.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    fs::path path;
    FileFacts::Type type;
  };
  for (const Case& entry : {Case{at("pipe"), FileFacts::Type::other}, Case{at("sock"), FileFacts::Type::other},
                            Case{"/dev/null", FileFacts::Type::other}, Case{"/dev/zero", FileFacts::Type::other},
                            Case{at("folder"), FileFacts::Type::directory}}) {
    auto file = OpenedFile::open(entry.path);
    ASSERT_TRUE(file.ok()) << entry.path << ": " << file.error();
    EXPECT_EQ(file->facts()->type, entry.type) << entry.path;
    // Without this refusal /dev/zero would deliver bytes without end, and a pipe could keep the
    // reader waiting for a writer.
    EXPECT_FALSE(file->read(10).ok()) << entry.path;
    EXPECT_FALSE(file->read_at(0, 10).ok()) << entry.path;

    if (entry.path == at("pipe")) {
      // A writer finds no reader: the pipe was looked at, never opened for reading.
      base::UniqueFd writer(::open(at("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      // The opened file is still alive here. Had it held the pipe open for reading, this open
      // would succeed.
      EXPECT_FALSE(writer.valid());
      EXPECT_EQ(errno, ENXIO);
    }
  }
}

}  // namespace
}  // namespace rorer_edazuri::platform
