/*
 * Grants the lock by ticket: acquire() queues a ticket and sleeps until it is at the front and
 * nobody holds the lock, and dropping the guard calls release(), which wakes the waiters.
 */
#include "app/backend/auth_lock.h"

#include <algorithm>
#include <chrono>

namespace rorer_edazuri::desktop_auth {

AuthLockGuard::~AuthLockGuard() {
  if (lock_ != nullptr) lock_->release();
}

base::Result<AuthLockGuard> AuthLock::acquire() {
  auto deadline = std::chrono::steady_clock::now() + kAuthLockWaitLimit.get();
  std::unique_lock lock(mutex_);
  std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  bool mine = changed_.wait_until(lock, deadline, [&] { return !held_ && queue_.front() == ticket; });
  if (!mine) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
    // The next waiter may have been waiting only behind this ticket.
    changed_.notify_all();
    return base::err(std::string(kAuthLockBusy));
  }
  queue_.pop_front();
  held_ = true;
  return AuthLockGuard(this);
}

void AuthLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // All waiters are woken because only the one with the front ticket can go on; waking a single
  // other one would leave the lock idle.
  changed_.notify_all();
}

std::size_t AuthLock::waiting() {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

}  // namespace rorer_edazuri::desktop_auth
