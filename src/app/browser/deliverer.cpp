/*
 * Lets a completion, a deadline and a dropped callback compete to answer one call: each ends in
 * deliver, where an atomic flag lets the first through.
 */
#include "app/browser/deliverer.h"

namespace rorer_edazuri::browser_webview {

std::shared_ptr<Deliverer> Deliverer::make(BrowserViews& views, host::Responder responder,
                                           std::function<void()> after_first) {
  return std::shared_ptr<Deliverer>(new Deliverer(views.deadlines, std::move(responder), std::move(after_first)));
}

Deliverer::Deliverer(std::weak_ptr<base::DelayedTasks> timer, host::Responder responder,
                     std::function<void()> after_first)
    : timer_(std::move(timer)), responder_(std::move(responder)), after_first_(std::move(after_first)) {}

bool Deliverer::deliver(host::CommandResult result) {
  // The exchange reads and sets in one step, so of two threads arriving together just one goes on
  // to use responder_.
  if (delivered_.exchange(true)) return false;
  host::answer_with(responder_, std::move(result));
  std::function<void()> after;
  {
    // Swapped out under the lock but run after it is released, so the callback doesn't run with
    // the mutex held.
    std::lock_guard<std::mutex> lock(after_mutex_);
    after.swap(after_first_);
  }
  if (after) after();
  return true;
}

void Deliverer::arm_deadline(const base::TimeLimit& limit, host::CommandResult on_deadline) {
  if (delivered()) return;
  auto timer = timer_.lock();
  if (!timer) return;  // the views have ended; the completion's drop answers the call
  timer->schedule(limit.get(), [weak = weak_from_this(), on_deadline = std::move(on_deadline)]() mutable {
    if (auto self = weak.lock()) self->deliver(std::move(on_deadline));
  });
}

Deliverer::DropGuard::~DropGuard() {
  if (!called.load()) owner->deliver(std::move(on_dropped));
}

}  // namespace rorer_edazuri::browser_webview
