/*
 * Takes the lock file beside the install id and checks that load_or_create_install_id gives up at
 * its limit without creating an id, then succeeds once the lock is free.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "app/backend/desktop_backend_owner.h"
#include "support/temp_home.h"

namespace rorer_edazuri::desktop_backend_owner {
namespace {

namespace fs = std::filesystem;

TEST(InstallIdLock, AHolderThatNeverLetsGoEndsTheWaitWithoutAnId) {
  testkit::TempHome home;
  fs::path path = install_id_path(home.home());
  fs::create_directories(path.parent_path());
  fs::path lock_path = path.parent_path() / ".studio_install_id.lock";
  // Another open file description of the lock conflicts like another process would.
  int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    // The shortened limit also appears in the expected error, as 100 ms.
    base::ScopedTimeLimit short_wait(kInstallIdLockLimit, std::chrono::milliseconds(100));
    auto id = load_or_create_install_id(path, true);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "could not lock " + lock_path.string() + ": another process has held it for 100 ms");
    EXPECT_FALSE(fs::exists(path));
  }
  ::close(held);
  // Closing the only descriptor of that open file released its lock, so this call can create the
  // id.
  auto id = load_or_create_install_id(path, true);
  ASSERT_TRUE(id && id->has_value()) << (id ? "" : id.error());
  EXPECT_EQ(testkit::read_file(path), **id);
}

}  // namespace
}  // namespace rorer_edazuri::desktop_backend_owner
