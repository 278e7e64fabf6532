/*
 * Exercises the stored install id end to end: where it lives, which contents are accepted, when a
 * new one is written, and whether racing processes settle on one value. The tests derive the path
 * from a TempHome and pass it to load_or_create_install_id, whose second argument permits
 * creation. Its result has two layers: ok() separates failure from success, and has_value()
 * separates an id from its absence.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "app/backend/desktop_backend_owner.h"
#include "platform/process.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::desktop_backend_owner {
namespace {

namespace fs = std::filesystem;

// Sixteen hex digits repeated four times give 64 characters. The letters a to f matter, as
// uppercasing an id made of digits alone would change nothing.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(InstallId, AcceptsTrimmedIdsAndRejectsMalformedOnesWithoutReplacingThem) {
  testkit::TempHome home;
  fs::path path = install_id_path(home.home());
  EXPECT_EQ(path, home.studio_home() / "share" / "studio_install_id");
  for (const std::string& text : {kId + "\n", "  " + kId + "  "}) {
    testkit::write_file(path, text);
    auto id = load_or_create_install_id(path, true);
    ASSERT_TRUE(id.ok() && id->has_value());
    EXPECT_EQ(**id, kId);
  }
  std::string upper = kId;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // These break one rule at a time: right length but wrong case, 63 characters, then 65.
  for (const std::string& text : {upper, kId.substr(1), kId + "0"}) {
    testkit::write_file(path, text);
    auto id = load_or_create_install_id(path, true);
    ASSERT_FALSE(id.ok());
    EXPECT_NE(id.error().find("is not 64 lowercase hex characters; delete that file and reopen BRIX Bot"),
              std::string::npos);
    // Creation was permitted here, yet the malformed text must survive the call.
    EXPECT_EQ(testkit::read_file(path), text);
  }
}

TEST(InstallId, BlankFileIsReplacedOnlyWhenCreating) {
  testkit::TempHome home;
  fs::path path = install_id_path(home.home());
  testkit::write_file(path, "   \n");
  // The read without creation has to come first, because the creating call below replaces the
  // blank text.
  auto without = load_or_create_install_id(path, false);
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->has_value());
  auto created = load_or_create_install_id(path, true);
  ASSERT_TRUE(created.ok() && created->has_value());
  // Exact equality also shows that the id is written without a trailing line feed.
  EXPECT_EQ(testkit::read_file(path), **created);
  EXPECT_EQ(testkit::read_file(path).size(), 64u);
}

TEST(InstallId, ReadingNeverCreates) {
  testkit::TempHome home;
  fs::path path = install_id_path(home.home());
  auto none = load_or_create_install_id(path, false);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(read_install_id(), std::nullopt);
  // Not even the folder for the id may appear after a read.
  EXPECT_FALSE(fs::exists(path.parent_path()));
}

TEST(InstallId, ConcurrentCreatorsAgreeAndLeaveNoTemporaryFile) {
  testkit::TempHome home;
  fs::path path = install_id_path(home.home());
  std::vector<platform::Child> children;
  // All four helpers are started before any output is read, so that their creation attempts can
  // overlap.
  for (int i = 0; i < 4; ++i) {
    platform::Command command(BACKEND_HELPER);
    command.arg("install-id").arg(path.string()).stdout_mode(platform::Stdio::Pipe);
    auto child = platform::spawn(command);
    ASSERT_TRUE(child.ok());
    children.push_back(std::move(*child));
  }
  std::set<std::string> seen;
  for (auto& child : children) {
    auto out = child.take_stdout();
    seen.insert(testkit::read_line(out.get()));
    auto status = child.wait();
    ASSERT_TRUE(status.ok() && status->success());
  }
  // The set merges equal lines, so four helpers that agree leave one element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(*seen.begin(), testkit::read_file(path));
  EXPECT_EQ(read_install_id(), *seen.begin());
  for (const auto& entry : fs::directory_iterator(path.parent_path())) {
    // The id file has no extension and the lock file has ".lock"; a leftover with another suffix,
    // such as ".tmp", fails here.
    EXPECT_EQ(entry.path().extension(), entry.path().filename() == ".studio_install_id.lock" ? ".lock" : "")
        << entry.path();
  }
}

}  // namespace
}  // namespace rorer_edazuri::desktop_backend_owner
