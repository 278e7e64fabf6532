#pragma once
// The name lookups of one listener's connections, which are one tab's. At most `limit` of them
// run at once; the rest wait their turn in the order they came, each until its own deadline.
// Every listener has a share of its own, so names that never answer, asked for by one tab, hold
// up that tab alone.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/browser_net/proxy/proxy_asio.h"

namespace rorer_edazuri::browser_proxy {

class LookupShare {
 public:
  // A place taken in the share, given back when dropped.
  class Place {
   public:
    explicit Place(LookupShare& share) : share_(&share) {}
    Place(Place&& other) noexcept : share_(std::exchange(other.share_, nullptr)) {}
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (share_) share_->leave();
    }

   private:
    LookupShare* share_;
  };

  explicit LookupShare(std::size_t limit);

  // A place, once one is free; nothing when `deadline` passes first.
  awaitable<std::optional<Place>> enter(Clock::time_point deadline);

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    bool admitted = false;  // under the share's mutex
  };
  void leave();
  // A waiter that stops waiting: out of the line, or its place, if it got one, passed on.
  void give_up(const std::shared_ptr<Waiter>& waiter);

  std::mutex mutex_;
  std::size_t limit_;
  std::size_t taken_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace rorer_edazuri::browser_proxy
