#pragma once
// The lock that puts desktop sign-in runs and the sign-out marker commands strictly one after
// another, in the order they arrived. The application's one lives in the managed BackendProcess. A waiter gives up after a time limit instead of hanging a
// command forever behind a run that never ends.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::desktop_auth {

// A full run holds the lock for at most a provisioning (30 s) and three exchanges (30 s each), plus
// the discovery scans; a waiter that has waited longer than that is behind a run that is stuck.
inline base::TimeLimit kAuthLockWaitLimit{"desktop auth lock wait", std::chrono::seconds(180)};

inline constexpr std::string_view kAuthLockBusy =
    "Desktop sign-in is still busy with an earlier request. Wait a moment, then try again.";

class AuthLock;

// Holding the lock; released when dropped.
class AuthLockGuard {
 public:
  AuthLockGuard(AuthLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  AuthLockGuard& operator=(AuthLockGuard&&) = delete;
  AuthLockGuard(const AuthLockGuard&) = delete;
  ~AuthLockGuard();

 private:
  friend class AuthLock;
  explicit AuthLockGuard(AuthLock* lock) : lock_(lock) {}
  AuthLock* lock_;
};

class AuthLock {
 public:
  // Waits in arrival order; fails with kAuthLockBusy when the wait limit passes first.
  base::Result<AuthLockGuard> acquire();
  // How many callers wait for the lock now.
  std::size_t waiting();

 private:
  friend class AuthLockGuard;
  void release();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::uint64_t> queue_;  // waiting tickets, oldest first
  std::uint64_t next_ticket_ = 0;
  bool held_ = false;
};

}  // namespace rorer_edazuri::desktop_auth
