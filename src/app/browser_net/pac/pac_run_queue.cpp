#include "app/browser_net/pac/pac_run_queue.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "app/browser_net/pac/pac_limits.h"
#include "base/fair_line.h"
#include "base/thread.h"

namespace rorer_edazuri::browser_proxy::pac {

struct PacRunQueue::Shared {
  std::string thread_name;
  std::size_t limit = 1;
  std::size_t per_site = 1;
  std::mutex mutex;
  std::condition_variable wake;
  base::FairLine<std::function<void()>> waiting;
  std::map<std::string, std::size_t, std::less<>> running;  // per site, only sites with work under way
  std::uint64_t changes = 0;  // work came or ended: what a thread may take changed
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;

  bool may_take(const std::string& site) const {
    auto found = running.find(site);
    return found == running.end() || found->second < per_site;
  }
};

namespace {

void work(const std::shared_ptr<PacRunQueue::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  auto may_take = [&](const std::string& site) { return shared->may_take(site); };
  while (!shared->closed) {
    auto next = shared->waiting.pop(may_take);
    if (!next) {
      // Nothing this thread may take: none waits, or only work of sites at their share.
      const std::uint64_t seen = shared->changes;
      ++shared->idle;
      const bool woken = shared->wake.wait_for(lock, kPacIdleThread.get(),
                                               [&] { return shared->closed || shared->changes != seen; });
      --shared->idle;
      if (!woken) break;
      continue;
    }
    auto& [site, run] = *next;
    ++shared->running[site];
    lock.unlock();
    run();
    run = nullptr;  // what the work held goes before the thread waits again
    lock.lock();
    if (--shared->running[site] == 0) shared->running.erase(site);
    ++shared->changes;
    // A site that was at its share may have work waiting that another thread can take now.
    shared->wake.notify_all();
  }
  --shared->threads;
}

}  // namespace

PacRunQueue::PacRunQueue(std::string thread_name, std::size_t limit, std::size_t per_site)
    : shared_(std::make_shared<Shared>()) {
  shared_->thread_name = std::move(thread_name);
  shared_->limit = std::max<std::size_t>(limit, 1);
  shared_->per_site = std::clamp<std::size_t>(per_site, 1, shared_->limit);
}

PacRunQueue::~PacRunQueue() { close(); }

void PacRunQueue::close() {
  // Dropped outside the lock: what the work holds may end with it.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped = shared_->waiting.take_all();
  }
  shared_->wake.notify_all();
}

bool PacRunQueue::submit(const std::string& site, std::function<void()> work_item) {
  std::unique_lock lock(shared_->mutex);
  if (shared_->closed) return false;
  shared_->waiting.push(site, std::move(work_item));
  ++shared_->changes;
  // An idle thread takes it if it may; a new one starts only while the limit allows and no
  // thread waits idle for work to take.
  if (shared_->idle > 0 || shared_->threads >= shared_->limit) {
    shared_->wake.notify_all();
    return true;
  }
  ++shared_->threads;
  lock.unlock();
  auto thread = base::NamedThread::spawn(shared_->thread_name, [shared = shared_] { work(shared); });
  if (thread) {
    thread->detach();
    return true;
  }
  lock.lock();
  --shared_->threads;
  if (shared_->threads > 0) return true;
  shared_->waiting.take_all();
  return false;
}

}  // namespace rorer_edazuri::browser_proxy::pac
