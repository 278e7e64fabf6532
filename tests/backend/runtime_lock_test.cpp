/*
 * Checks that the runtime lock excludes other processes and further handles in the same one, and
 * that its names and refusal texts are built as expected. Helper processes try or hold the lock
 * and report one line on standard output; reading that line keeps both sides in step without
 * sleeping. The locking tests work in a temporary home, where a custom studio home setting adds a
 * second lock to the first.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "app/backend/runtime_lock.h"
#include "platform/process.h"
#include "platform/runtime_dir.h"
#include "support/process_helpers.h"
#include "support/temp_home.h"

namespace rorer_edazuri::process {
namespace {

platform::Child helper(const std::string& how) {
  platform::Command command(BACKEND_HELPER);
  command.arg("runtime-lock").arg(how).stdout_mode(platform::Stdio::Pipe);
  auto child = platform::spawn(command);
  EXPECT_TRUE(child.ok());
  return std::move(*child);
}

// Takes the pipe out of the child, so it is called once per child. The read also waits until the
// helper has reached the point where it prints.
std::string first_line(platform::Child& child) {
  auto out = child.take_stdout();
  return testkit::read_line(out.get());
}

TEST(RuntimeLock, SecondProcessGetsTheBusyTextEvenAfterAKilledHolderIsReplaced) {
  testkit::TempHome home;
  {
    // The enclosing block ends this guard's life; without that, the helper started below could not
    // get the lock.
    auto guard = acquire_runtime_lock();
    ASSERT_TRUE(guard.ok()) << guard.error();
    EXPECT_EQ(guard->handle_count(), 1u) << "without a custom studio home only the user lock is taken";
    platform::Child other = helper("try");
    EXPECT_EQ(first_line(other), kRuntimeLockBusy);
    // Another handle in this process is refused as well.
    auto again = acquire_runtime_lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kRuntimeLockBusy);
  }
  platform::Child holder = helper("hold");
  ASSERT_EQ(first_line(holder), "held");
  auto busy = acquire_runtime_lock();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), kRuntimeLockBusy);
  // SIGKILL leaves the holder no chance to release anything, so the system has to free the lock.
  // The wait makes sure that the process is gone before the next attempt.
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  ASSERT_TRUE(holder.wait().ok());
  EXPECT_TRUE(acquire_runtime_lock().ok()) << "a holder that died leaves the lock free";
}

TEST(RuntimeLock, CustomStudioHomeAddsThePathLock) {
  testkit::TempHome home;
  testkit::TempDir custom;
  // Has to be written before the lock is taken, because acquire_runtime_lock looks up the custom
  // home itself.
  testkit::write_file(home.home() / ".vozev-ai" / "desktop_studio_home", custom.path().string());
  auto guard = acquire_runtime_lock();
  ASSERT_TRUE(guard.ok()) << guard.error();
  ASSERT_EQ(guard->handle_count(), 2u);
  // The user lock comes first and the path lock second.
  EXPECT_EQ(guard->locks()[0].name().rfind(kUserMutexPrefix, 0), 0u);
  EXPECT_EQ(guard->locks()[1].name(), path_mutex_name(normalized_studio_home_text(custom.path().string())));
  // Frees both locks, so that the path lock can next be held alone.
  guard->release();

  // Path lock held elsewhere: refused, and the user lock is free again afterwards.
  auto path_lock = acquire_named_mutex(path_mutex_name(normalized_studio_home_text(custom.path().string())));
  ASSERT_TRUE(path_lock.ok());
  auto refused = acquire_runtime_lock();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kRuntimeLockBusy);
  // A refusal at the second lock must give back the first, or this attempt would find the user
  // lock still taken.
  EXPECT_TRUE(acquire_named_mutex(std::string(kUserMutexPrefix) + platform::user_identity()).ok());
}

TEST(RuntimeLock, NameTexts) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"\\\\?\\D:\\", "D:\\"},
                                         {"\\\\?\\UNC\\server\\share\\studio", "\\\\server\\share\\studio"},
                                         {"C:\\Studio\\\\", "C:\\Studio"},
                                         {"/srv/studio/", "/srv/studio"},
                                         {"///", ""}}) {
    EXPECT_EQ(normalized_studio_home_text(c.in), c.out) << c.in;
  }
  // The path does not appear at its own length: three characters still give 64 after the prefix.
  EXPECT_EQ(path_mutex_name("D:\\").size(), kPathMutexPrefix.size() + 64);
  // The six bytes are one big-endian number, so a final 5 is simply 5. The sub-authorities follow
  // it, joined by dashes.
  const std::uint8_t nt[6] = {0, 0, 0, 0, 0, 5};
  const std::uint32_t subs[] = {21, 1, 2, 3, 1001};
  EXPECT_EQ(sid_text(1, nt, subs), "S-1-5-21-1-2-3-1001");
  const std::uint8_t big[6] = {0, 1, 0, 0, 0, 0};  // 2^32: still decimal
  EXPECT_EQ(sid_text(1, big, {}), "S-1-4294967296");
}

TEST(RuntimeLock, RefusalTexts) {
  using Attempt = platform::NamedLock::Attempt;
  struct Row {
    platform::NamedLock::Outcome outcome;
    Attempt::Step step;
    std::string text;
  };
  // For a failure the step picks the opening words and the system's message is appended. Busy has
  // one fixed text.
  for (const Row& row : {
           Row{platform::NamedLock::Outcome::Busy, Attempt::Step::open, std::string(kRuntimeLockBusy)},
           Row{platform::NamedLock::Outcome::Failed, Attempt::Step::open,
               "Could not create the BRIX Bot runtime lock: Permission denied"},
           Row{platform::NamedLock::Outcome::Failed, Attempt::Step::lock,
               "Could not acquire the BRIX Bot runtime lock: Permission denied"},
       }) {
    Attempt attempt{row.outcome, std::nullopt, row.outcome == platform::NamedLock::Outcome::Busy ? "" : "Permission denied",
                    row.step};
    EXPECT_EQ(named_mutex_refusal(attempt).message, row.text);
  }
}

}  // namespace
}  // namespace rorer_edazuri::process
