/*
 * Covers the file that remembers a desktop sign-out and the lock that guards changes to it.
 * Marking and clearing through a backend state first take that state's lock and give up with a
 * busy error when the wait limit runs out, while set_signed_out_marker works on a path directly.
 * The lock tests use threads to check that waiters are served in turn and that one who gives up
 * does not hold up the rest.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/backend/auth_lock.h"
#include "app/backend/backend_state.h"
#include "app/backend/signed_out_marker.h"
#include "support/temp_home.h"

namespace rorer_edazuri::desktop_auth {
namespace {

namespace fs = std::filesystem;

TEST(SignedOutMarker, MarkingAndClearingAreIdempotentAndLeaveOneByte) {
  testkit::TempHome home;
  fs::path marker = home.studio_home() / "auth" / ".desktop_signed_out";
  EXPECT_EQ(*signed_out_marker_path(), marker);

  BackendProcess state;

  ASSERT_TRUE(clear_signed_out(state));
  EXPECT_FALSE(fs::exists(marker.parent_path())) << "clearing must create nothing";

  ASSERT_TRUE(mark_signed_out(state));
  ASSERT_TRUE(mark_signed_out(state));
  // After two markings the file still holds a single byte; appending would have left "11".
  EXPECT_EQ(testkit::read_file(marker), "1");
  EXPECT_TRUE(signed_out_marker_present(marker));

  ASSERT_TRUE(clear_signed_out(state));
  EXPECT_FALSE(signed_out_marker_present(marker));
}

TEST(SignedOutMarker, WaitsForTheBackendStatesAuthLock) {
  testkit::TempHome home;
  fs::path marker = home.studio_home() / "auth" / ".desktop_signed_out";
  BackendProcess state;
  BackendProcess other;
  auto held = state.auth_lock.acquire();
  ASSERT_TRUE(held);
  {
    // Shortens the wait for this block, so the busy error arrives after about 100 milliseconds.
    base::ScopedTimeLimit short_wait(kAuthLockWaitLimit, std::chrono::milliseconds(100));
    auto marked = mark_signed_out(state);
    ASSERT_FALSE(marked);
    EXPECT_EQ(marked.error(), kAuthLockBusy);
    EXPECT_FALSE(fs::exists(marker)) << "nothing is written without the lock";
    // Another state's lock is its own.
    EXPECT_TRUE(mark_signed_out(other));
  }
  { auto release = std::move(*held); }
  // The block above moved the guard out of held and destroyed it, which released the lock.
  EXPECT_TRUE(clear_signed_out(state));
  // The marker was written through the other state. Locks belong to a state but the file belongs
  // to the home, so clearing through this state removes it.
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SignedOutMarker, FollowsTheCustomStudioHomeAndReportsFailures) {
  testkit::TempHome home;
  fs::path custom = home.home() / "elsewhere";
  testkit::write_file(home.home() / ".vozev-ai" / "desktop_studio_home", custom.string());
  EXPECT_EQ(*signed_out_marker_path(), custom / "auth" / ".desktop_signed_out");

  // A file where the auth folder belongs makes both directions fail with the same sentence.
  testkit::write_file(custom / "auth", "not a folder");
  auto marked = set_signed_out_marker(custom / "auth" / ".desktop_signed_out", true);
  ASSERT_FALSE(marked);
  // rfind with position 0 tests for a prefix, which leaves the system's own error text after it
  // free to vary.
  EXPECT_EQ(marked.error().rfind("Could not record the desktop sign-out: ", 0), 0u);
  auto cleared = set_signed_out_marker(custom / "auth" / ".desktop_signed_out", false);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().rfind("Could not record the desktop sign-out: ", 0), 0u);
}

TEST(AuthLock, ServesWaitersInArrivalOrder) {
  AuthLock lock;
  // Held until all five threads are queued, so that none of them can get the lock early.
  auto first = lock.acquire();
  ASSERT_TRUE(first);
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto held = lock.acquire();
      ASSERT_TRUE(held);
      std::lock_guard g(order_mutex);
      // Recorded while the auth lock is still held, since held outlives this statement, so the
      // list shows the order in which the lock was granted.
      order.push_back(i);
    });
    // Each waiter is queued before the next one starts, however slowly its thread gets going.
    for (int polls = 0; polls < 60000 && lock.waiting() < static_cast<std::size_t>(i + 1); ++polls) {
      // One millisecond for each of up to 60000 polls, so a waiter that never queues fails the
      // check below after about a minute instead of hanging.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(lock.waiting(), static_cast<std::size_t>(i + 1));
  }
  { auto release = std::move(*first); }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AuthLock, AWaiterGivesUpAfterTheLimitWithoutBlockingTheNext) {
  AuthLock lock;
  // An optional, so that the lock can be released in the middle of the test by reset.
  std::optional<AuthLockGuard> holder;
  holder.emplace(lock.acquire().value());
  {
    base::ScopedTimeLimit short_wait(kAuthLockWaitLimit, std::chrono::milliseconds(100));
    auto late = lock.acquire();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), kAuthLockBusy);
  }
  std::atomic<bool> got{false};
  // It may ask before or after the release, and both orders must succeed. If the waiter that timed
  // out had kept its place in the queue, this one would be stuck behind it.
  std::thread next([&] { got = lock.acquire().ok(); });
  holder.reset();
  next.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace rorer_edazuri::desktop_auth
