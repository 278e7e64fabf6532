/*
 * Exercises the file helpers on real entries in a temporary folder: atomic writes and creates,
 * boolean markers, bounded reads, append and lock files, and setting damaged entries aside. Each
 * test puts an entry in place, calls one helper, then looks at the result, at what is on disk and,
 * where a warning is due, at the captured log. Much of it concerns paths taken by something other
 * than a regular file, such as a pipe, folder or link, where a helper must answer with an error
 * naming the path instead of blocking or following it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "support/capture_log.h"
#include "support/temp_home.h"

using namespace rorer_edazuri;
using rorer_edazuri::testkit::TempDir;

// The folder "sub" does not exist yet, so the first write also has to create the parent, and the
// second has to replace an existing file.
TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto target = dir.path() / "sub" / "record.json";
  ASSERT_TRUE(base::atomic_write(target, "first").ok());
  ASSERT_TRUE(base::atomic_write(target, "second").ok());
  EXPECT_EQ(testkit::read_file(target), "second");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(target.parent_path())) ++entries;
  // A temporary file left beside the target by either write would raise this count above one.
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailureKeepsTheOldFileAndSaysWhy) {
  // Root is not held back by the folder's permission bits, so the failure could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  auto target = dir.path() / "record.json";
  ASSERT_TRUE(base::atomic_write(target, "old").ok());
  // Without write permission on the folder no new entry can be made in it, although record.json
  // itself stays writable. The write must therefore fail while creating its temporary file, before
  // the old contents are touched.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto result = base::atomic_write(target, "new");
  // Write permission returns before the assertions, because a failed ASSERT leaves the test at
  // once and the folder would stay read-only.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("Could not create"), std::string::npos);
  EXPECT_EQ(testkit::read_file(target), "old");
}

// Surrounding whitespace is ignored but case is not: "  false \r\n" reads as false, while "TRUE"
// gives the fallback and a warning. A missing marker gives the fallback silently, whereas an empty
// one is worth a warning.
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
    // The previous case's marker must go first, or a case without contents would read the old one.
    std::filesystem::remove(marker);
    if (c.contents) testkit::write_file(marker, *c.contents);
    // The capture starts anew for each case and must exist before the read, so that the warning
    // found below belongs to this case.
    testkit::CapturedLog captured;
    EXPECT_EQ(base::read_bool_marker(marker, c.fallback, "rorer_edazuri::test"), c.expected);
    bool warned = captured.contains(log::Level::Warn, marker.string());
    EXPECT_EQ(warned, c.warns) << (c.contents ? *c.contents : "<missing>");
  }
  ASSERT_TRUE(base::write_bool_marker(marker, false).ok());
  // The written form is one of those the reader takes without a warning, so a marker survives a
  // write and a read.
  EXPECT_EQ(testkit::read_file(marker), "false\n");
  ASSERT_TRUE(base::write_bool_marker(marker, true).ok());
  EXPECT_EQ(testkit::read_file(marker), "true\n");
}

namespace {

namespace fs = std::filesystem;

// Makes a named pipe; nothing ever opens its other end.
void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

}  // namespace

// Each case makes one kind of entry at the same path and reads it with its own options. Cases with
// empty options rely on the defaults: a limit of 1048576 bytes, and links refused.
TEST(SmallFile, ReadsOnlyRegularFilesWithinTheLimitAndNamesTheFileOtherwise) {
  TempDir dir;
  const auto outside = dir.path() / "outside.txt";
  testkit::write_file(outside, "outside");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    base::SmallFileRead options;
    std::optional<std::string> contents;  // the answer, or nothing for an error
    const char* error_part;               // what the error says besides the path
  };
  const std::vector<Case> cases = {
      {"regular", [](const fs::path& p) { testkit::write_file(p, "abc"); }, {8}, "abc", ""},
      {"exactly the limit", [](const fs::path& p) { testkit::write_file(p, "12345678"); }, {8}, "12345678", ""},
      {"one byte over", [](const fs::path& p) { testkit::write_file(p, "123456789"); }, {8}, std::nullopt, "more than the 8 bytes"},
      {"sparse 100 MB", [](const fs::path& p) {
         // Resizing extends the file without writing data, so the case is quick and needs little
         // disk space. Its size of 104857600 bytes is still far over the default limit.
         testkit::write_file(p, "");
         fs::resize_file(p, 100u << 20);
       }, {}, std::nullopt, "more than the 1048576 bytes"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, {}, std::nullopt, "is a folder"},
      {"named pipe", [](const fs::path& p) { make_fifo(p); }, {}, std::nullopt, "a named pipe"},
      {"link refused", [&](const fs::path& p) { fs::create_symlink(outside, p); }, {}, std::nullopt, "symbolic link"},
      {"link followed", [&](const fs::path& p) { fs::create_symlink(outside, p); }, {64, base::Links::follow}, "outside", ""},
      {"device through a link", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, {64, base::Links::follow},
       std::nullopt, "a device"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "file";
    // The previous entry may be a folder, a pipe or a link. Removing a link this way takes the
    // link itself, so outside.txt survives for the next case.
    fs::remove_all(path);
    c.make(path);
    auto read = base::read_small_file(path, c.options);
    if (c.contents) {
      ASSERT_TRUE(read.ok()) << c.what << ": " << read.error();
      // The answer has two layers: the result says whether reading worked, and the optional inside
      // says whether there was a file at all.
      ASSERT_TRUE(read->has_value()) << c.what;
      EXPECT_EQ(**read, *c.contents) << c.what;
    } else {
      ASSERT_FALSE(read.ok()) << c.what;
      // The path has to be in the message as well as the reason, so that a logged error can be
      // traced to its file.
      EXPECT_NE(read.error().find(path.string()), std::string::npos) << c.what << ": " << read.error();
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.what << ": " << read.error();
    }
  }
  fs::remove_all(dir.path() / "file");
  // A missing file is a success without a value, which lets callers tell it from a file that
  // exists but cannot be read.
  auto missing = base::read_small_file(dir.path() / "file");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // The whole-file reader takes any size but never blocks on a pipe either.
  make_fifo(dir.path() / "file");
  // An ordinary open for reading waits until a writer appears. None ever does here, so a blocking
  // open would hang the test instead of failing it.
  EXPECT_FALSE(base::read_file_if_exists(dir.path() / "file").ok());
}

TEST(SmallFile, AFileWithoutReadPermissionIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  TempDir dir;
  const auto path = dir.path() / "secret";
  testkit::write_file(path, "x");
  // The file's owner is refused too once all permission bits are cleared, so opening it fails
  // although the file exists.
  fs::permissions(path, fs::perms::none);
  auto read = base::read_small_file(path);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find(path.string()), std::string::npos) << read.error();
}

// The new file takes over the name, so the link disappears and the file it pointed to keeps its
// contents.
TEST(AtomicWrite, ReplacesALinkInsteadOfWritingThroughItWithTheModeAsked) {
  TempDir dir;
  const auto outside = dir.path() / "outside.txt";
  testkit::write_file(outside, "keep me");
  const auto target = dir.path() / "marker";
  fs::create_symlink(outside, target);
  ASSERT_TRUE(base::atomic_write(target, "new", {.mode = 0600}).ok());
  EXPECT_EQ(testkit::read_file(outside), "keep me");
  // symlink_status looks at the entry itself. Plain status would follow a surviving link to
  // outside.txt and report a regular file all the same.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_EQ(testkit::read_file(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// The value of a successful create tells who won: true when this call published the file, false
// when the name was already taken. Losing is not an error, and the caller can then read what the
// winner wrote.
TEST(AtomicWrite, CreateNeverReplacesWhatAnotherWriterPublished) {
  TempDir dir;
  const auto target = dir.path() / "id";
  auto first = base::atomic_create(target, "first");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(*first);
  auto second = base::atomic_create(target, "second");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(*second);
  EXPECT_EQ(testkit::read_file(target), "first");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file stays behind";
}

TEST(AppendAndLockFiles, RefuseWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  const auto outside = dir.path() / "outside.txt";
  testkit::write_file(outside, "outside");
  const auto log_file = dir.path() / "tauri.log";
  testkit::write_file(log_file, "12345");
  auto opened = base::open_append_file(log_file);
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The size is that of the existing contents, here the five bytes of "12345", so opening for
  // append has not truncated the file.
  EXPECT_EQ(opened->size, 5u);

  // A pipe without a reader could block the open, a folder cannot be appended to, and a link would
  // lead the writes to another file.
  for (auto make : std::vector<std::function<void(const fs::path&)>>{
           [](const fs::path& p) { make_fifo(p); }, [](const fs::path& p) { fs::create_directory(p); },
           [&](const fs::path& p) { fs::create_symlink(outside, p); }}) {
    const auto path = dir.path() / "entry";
    fs::remove_all(path);
    make(path);
    auto refused = base::open_append_file(path);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find(path.string()), std::string::npos) << refused.error();
  }
  EXPECT_EQ(testkit::read_file(outside), "outside");

  // A lock file's place taken by a pipe: the pipe is set aside, with one warning, and a lock made.
  const auto lock_path = dir.path() / "store.lock";
  make_fifo(lock_path);
  testkit::CapturedLog captured;
  auto lock = base::open_lock_file(lock_path, "rorer_edazuri::test");
  ASSERT_TRUE(lock.ok()) << lock.error();
  // The lock stays held through this handle to the end of the test, which the second handle below
  // depends on.
  EXPECT_TRUE(base::try_lock_exclusive(*lock));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_path)));
  // The pipe is moved, not deleted, and can be found under the damaged name.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(base::damaged_path(lock_path))));
  EXPECT_TRUE(captured.contains(log::Level::Warn, lock_path.string()));
  // A second handle of the same file cannot take the lock while the first holds it.
  auto other = base::open_lock_file(lock_path, "rorer_edazuri::test");
  ASSERT_TRUE(other.ok());
  // Two handles conflict even within one process. Running out of the 20 milliseconds is a
  // successful call that answers false; an error is kept for a lock attempt that itself fails.
  auto waited = base::lock_exclusive_within(*other, std::chrono::milliseconds(20));
  ASSERT_TRUE(waited.ok());
  EXPECT_FALSE(*waited);
}

TEST(SetAside, MovesTheDamagedEntryOverAnOlderOneAndSaysWhere) {
  TempDir dir;
  const auto path = dir.path() / ".window-state.json";
  // The older entry is a folder with something in it, and a plain rename cannot put a file over a
  // folder. The helper has to clear the old entry away before it moves the new one.
  fs::create_directories(base::damaged_path(path) / "older");  // an older damaged entry, a folder
  testkit::write_file(path, "{");
  testkit::CapturedLog captured;
  ASSERT_TRUE(base::set_aside_damaged(path, "truncated", "rorer_edazuri::test").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(testkit::read_file(base::damaged_path(path)), "{");
  // The warning must name the new place and repeat the caller's reason, since the original path is
  // empty afterwards.
  EXPECT_TRUE(captured.contains(log::Level::Warn, base::damaged_path(path).string()));
  EXPECT_TRUE(captured.contains(log::Level::Warn, "truncated"));
}
