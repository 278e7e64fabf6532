/*
 * Exercises lock poisoning, thread names, panic reporting, spawn errors and scoped time limits.
 * The thread tests pass results out through captured locals and read them only after join(), which
 * is what orders the thread's writes before the checks. The panic hook and the example limit are
 * state shared beyond one scope, so each is put back before its test ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "base/panic.h"
#include "base/sync.h"
#include "base/thread.h"
#include "base/time_limit.h"

using namespace rorer_edazuri::base;

TEST(PoisonableMutex, AHolderThatThrowsPoisonsTheLock) {
  Mutex<int> counter(1);
  EXPECT_FALSE(counter.lock().was_poisoned());
  try {
    // Unwinding destroys this guard while the exception is in flight, and that is what marks the
    // mutex as poisoned.
    auto guard = counter.lock();
    *guard = 2;
    throw std::runtime_error("bug");
  } catch (const std::runtime_error&) {
  }
  auto guard = counter.lock();
  EXPECT_TRUE(guard.was_poisoned());
  EXPECT_EQ(*guard, 2);  // still reachable for clean-up
  // The guard still holds the lock here; the lock() below would wait on this same thread if it
  // were not released first.
  guard.unlock();
  counter.clear_poison();
  EXPECT_FALSE(counter.lock().was_poisoned());
}

TEST(NamedThreads, KeepNamesLongerThanTheOsAllows) {
  std::string seen;
  // The name has 16 characters, one more than the 15 that Linux keeps for a thread.
  auto thread = NamedThread::spawn("launch-cli-probe", [&] { seen = current_thread_display_name(); });
  ASSERT_TRUE(thread.ok());
  EXPECT_TRUE(thread->join());
  EXPECT_EQ(seen, "launch-cli-probe");

  auto unnamed = NamedThread::spawn(ThreadOptions{}, [&] { seen = current_thread_display_name(); });
  ASSERT_TRUE(unnamed.ok());
  unnamed->join();
  EXPECT_EQ(seen, "<unnamed>");
  EXPECT_EQ(current_thread_display_name(), "main");
}

TEST(NamedThreads, APanicIsReportedToTheHookAndEndsOnlyThatThread) {
  std::atomic<int> reports{0};
  std::string description;
  PanicHook previous = set_panic_hook([&](const PanicInfo& info) {
    ++reports;
    description = info.description;
  });
  auto thread = NamedThread::spawn("worker", [] { panic("boom"); });
  ASSERT_TRUE(thread.ok());
  EXPECT_FALSE(thread->join());
  set_panic_hook(previous);
  EXPECT_EQ(reports.load(), 1);
  EXPECT_NE(description.find("boom"), std::string::npos);
  EXPECT_NE(description.find("sync_thread_test.cpp"), std::string::npos);
}

TEST(NamedThreads, SpawnFailureIsAnErrorNotACrash) {
  // A stack of 2^60 bytes is more than the address space can hold, so creating the thread has to
  // fail.
  auto thread = NamedThread::spawn(ThreadOptions{"huge", std::size_t{1} << 60}, [] {});
  EXPECT_FALSE(thread.ok());
}

namespace {
TimeLimit kExampleLimit{"example", std::chrono::seconds(300)};
}

TEST(TimeLimits, TestsShortenAndRestoreThem) {
  EXPECT_EQ(kExampleLimit.get(), std::chrono::seconds(300));
  {
    ScopedTimeLimit shorter(kExampleLimit, std::chrono::milliseconds(20));
    EXPECT_EQ(kExampleLimit.get(), std::chrono::milliseconds(20));
  }
  EXPECT_EQ(kExampleLimit.get(), std::chrono::seconds(300));
}
