#include "app/browser_net/proxy/lookup_share.h"

#include <algorithm>

namespace rorer_edazuri::browser_proxy {

LookupShare::LookupShare(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

awaitable<std::optional<LookupShare::Place>> LookupShare::enter(std::string domain, Clock::time_point deadline) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->wake.expires_at(deadline);
  {
    std::lock_guard lock(mutex_);
    if (taken_ < limit_ && waiting_.empty()) {
      ++taken_;
      co_return std::optional<Place>(std::in_place, *this);
    }
    waiting_.push(domain, waiter);
  }
  // However the wait ends (its deadline, or the connection cut while it waits), the waiter
  // leaves the line, and a place handed to it meanwhile passes on.
  struct LeaveTheLine {
    LookupShare& share;
    std::shared_ptr<Waiter> waiter;
    bool placed = false;
    ~LeaveTheLine() {
      if (!placed) share.give_up(waiter);
    }
  } line{*this, waiter};
  co_await waiter->wake.async_wait(use_tuple);
  std::lock_guard lock(mutex_);
  // A place handed over just as the deadline passed is taken all the same.
  if (!waiter->admitted) co_return std::nullopt;
  line.placed = true;
  co_return std::optional<Place>(std::in_place, *this);
}

void LookupShare::give_up(const std::shared_ptr<Waiter>& waiter) {
  std::unique_lock lock(mutex_);
  if (waiter->admitted) {
    lock.unlock();
    leave();
    return;
  }
  waiting_.erase(waiter);
}

void LookupShare::leave() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    --taken_;
    return;
  }
  // The place passes straight to the next in turn.
  auto next = std::move(waiting_.pop()->second);
  next->admitted = true;
  asio::post(next->wake.get_executor(), [next] { next->wake.cancel(); });
}

}  // namespace rorer_edazuri::browser_proxy
