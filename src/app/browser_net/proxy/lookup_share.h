#pragma once
// The name lookups of one listener's connections: the shared listener's, which are every public
// tab's, or a granted local page's. At most `limit` of them run at once, a limit sized so that the
// share is never narrower than the engine's own session (whose connections each wait on one
// lookup at most); the rest wait, each until its own deadline, in turns by the registrable domain
// of the name they ask for, so that names that never answer, made up by one page under its own
// domain, delay another site's next lookup by one turn at most.

#include <cstddef>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/browser_net/proxy/proxy_asio.h"
#include "base/fair_line.h"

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

  // A place for a lookup of a name under `domain`, once one is free and it is that domain's turn;
  // nothing when `deadline` passes first.
  awaitable<std::optional<Place>> enter(std::string domain, Clock::time_point deadline);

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
  base::FairLine<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace rorer_edazuri::browser_proxy
