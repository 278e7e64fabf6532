#include "platform/named_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_home.h"

namespace rorer_edazuri::platform {
namespace {

TEST(NamedLock, HeldLockIsBusyForOthersAndFreeAfterItsHolderDies) {
  testkit::TempHome home;
  auto file = named_lock_file("Global\\Example-1");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(std::filesystem::path(*file).filename(), "Global-Example-1.lock");

  {
    auto first = NamedLock::try_acquire("Global\\Example-1");
    ASSERT_EQ(first.outcome, NamedLock::Outcome::Held);
    EXPECT_EQ(NamedLock::try_acquire("Global\\Example-1").outcome, NamedLock::Outcome::Busy);
    EXPECT_EQ(NamedLock::try_acquire("Global\\Example-2").outcome, NamedLock::Outcome::Held);
  }
  EXPECT_EQ(NamedLock::try_acquire("Global\\Example-1").outcome, NamedLock::Outcome::Held);

  // Another process holds it (flock on its own open file), then is killed without releasing.
  Command holder("flock");
  holder.arg(*file).arg("sleep").arg("30");
  auto child = spawn(holder);
  ASSERT_TRUE(child.ok()) << child.error();
  NamedLock::Outcome seen = NamedLock::Outcome::Held;
  for (int i = 0; i < 200; ++i) {
    auto attempt = NamedLock::try_acquire("Global\\Example-1");
    seen = attempt.outcome;
    if (seen == NamedLock::Outcome::Busy) break;
    attempt.lock.reset();
    ::usleep(10000);
  }
  EXPECT_EQ(seen, NamedLock::Outcome::Busy);
  kill_process_tree(child->pid());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(NamedLock::try_acquire("Global\\Example-1").outcome, NamedLock::Outcome::Held);
}

TEST(NamedLock, UnusableRuntimeFolderFails) {
  testkit::TempHome home;
  home.env().set("XDG_RUNTIME_DIR", "/proc/definitely-not-here");
  auto attempt = NamedLock::try_acquire("Global\\Example");
  EXPECT_EQ(attempt.outcome, NamedLock::Outcome::Failed);
  EXPECT_FALSE(attempt.error.empty());
}

}  // namespace
}  // namespace rorer_edazuri::platform
