#include "app/browser_net/pac/pac_lookups.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "app/browser_net/pac/pac_limits.h"

namespace rorer_edazuri::browser_proxy::pac {

namespace {

// One lookup's answer, handed from the resolver's callback to whoever waits for it.
struct Slot {
  SteadyClock::time_point deadline;  // the lookup's own; past it an unanswered slot is stale
  bool answered = false;
  SteadyClock::time_point answered_at;
  LookupAnswer answer;
};

}  // namespace

struct PacLookups::Shared {
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;
};

LookupAnswer lookup_until(const AsyncLookup& lookup, const std::string& host, SteadyClock::time_point deadline) {
  PacLookups once(lookup);
  return once.lookup(host, deadline);
}

PacLookups::PacLookups(AsyncLookup lookup) : lookup_(std::move(lookup)), shared_(std::make_shared<Shared>()) {}

PacLookups::~PacLookups() = default;

LookupAnswer PacLookups::lookup(const std::string& host, SteadyClock::time_point deadline) {
  if (!lookup_) return std::nullopt;
  std::unique_lock lock(shared_->mutex);
  const auto now = SteadyClock::now();
  std::shared_ptr<Slot> waiting = shared_->slots[host];
  const auto reuse = [](const Slot& slot) {
    return slot.answer && !slot.answer->empty() ? kPacLookupReuse.get() : kPacMissingAnswerReuse.get();
  };
  const bool reusable =
      waiting && (waiting->answered ? now - waiting->answered_at < reuse(*waiting) : now < waiting->deadline);
  if (!reusable) {
    if (shared_->slots.size() > kPacLookupCacheNames) {
      std::erase_if(shared_->slots, [&](const auto& entry) { return entry.second && entry.second->answered; });
    }
    auto fresh = std::make_shared<Slot>();
    fresh->deadline = deadline;
    shared_->slots[host] = fresh;
    waiting = fresh;
    lock.unlock();
    // The callback holds the shared state, not this object, which may be gone when it comes.
    lookup_(host, deadline, [shared = shared_, fresh](LookupAnswer answer) {
      {
        std::lock_guard guard(shared->mutex);
        if (fresh->answered) return;
        fresh->answered = true;
        fresh->answered_at = SteadyClock::now();
        fresh->answer = std::move(answer);
      }
      shared->answered.notify_all();
    });
    lock.lock();
  }
  shared_->answered.wait_until(lock, deadline, [&] { return waiting->answered; });
  if (waiting->answered) return waiting->answer;
  // No answer in time counts as none, for the lookup's other waiters too.
  if (SteadyClock::now() >= waiting->deadline) {
    waiting->answered = true;
    waiting->answered_at = SteadyClock::now();
    shared_->answered.notify_all();
  }
  return std::nullopt;
}

}  // namespace rorer_edazuri::browser_proxy::pac
