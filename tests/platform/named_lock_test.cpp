#include "platform/named_lock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/process_helpers.h"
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
    EXPECT_TRUE(std::filesystem::exists(*file));
  }
  EXPECT_FALSE(std::filesystem::exists(*file)) << "a lock that was let go leaves no file";
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(*file).parent_path()));
  EXPECT_EQ(NamedLock::try_acquire("Global\\Example-1").outcome, NamedLock::Outcome::Held);

  // Another process holds it (flock on its own open file), then is killed without releasing. It
  // says when it holds the lock: taking and letting go of the lock while it starts would remove
  // the file it is about to lock.
  const auto holding = home.home() / "holding";
  Command holder("flock");
  holder.arg(*file).arg("sh").arg("-c").arg("touch '" + holding.string() + "'; exec sleep 30");
  auto child = spawn(holder);
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(holding); }, std::chrono::seconds(60)));
  EXPECT_EQ(NamedLock::try_acquire("Global\\Example-1").outcome, NamedLock::Outcome::Busy);
  kill_process_tree(child->pid());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(NamedLock::try_acquire("Global\\Example-1").outcome, NamedLock::Outcome::Held);
}

// Holders remove their file as they let go, so a taker can lock a file that is no longer the lock.
// Threads of one process take the lock through files of their own, as processes do; two of them
// must never hold it at once, and nothing may be left behind.
TEST(NamedLock, RemovingTheFileOnReleaseNeverLetsTwoHoldIt) {
  testkit::TempHome home;
  constexpr int kThreads = 8;
  constexpr int kRounds = 3000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        auto attempt = NamedLock::try_acquire("Global\\Contended");
        ASSERT_NE(attempt.outcome, NamedLock::Outcome::Failed) << attempt.error;
        if (attempt.outcome != NamedLock::Outcome::Held) continue;
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        inside.fetch_sub(1);
        held.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(held.load(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(home.home() / "run"));
}

TEST(NamedLock, AFileThatTookTheLocksPlaceIsNotRemoved) {
  testkit::TempHome home;
  auto file = named_lock_file("Global\\Moved");
  ASSERT_TRUE(file.ok());
  {
    auto lock = NamedLock::try_acquire("Global\\Moved");
    ASSERT_EQ(lock.outcome, NamedLock::Outcome::Held);
    std::filesystem::rename(*file, *file + ".old");
    testkit::write_file(*file, "someone else's");
  }
  EXPECT_EQ(testkit::read_file(*file), "someone else's");
  EXPECT_EQ(NamedLock::try_acquire("Global\\Moved").outcome, NamedLock::Outcome::Held);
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
