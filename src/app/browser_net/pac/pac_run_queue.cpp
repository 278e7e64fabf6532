#include "app/browser_net/pac/pac_run_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/browser_net/pac/pac_limits.h"
#include "base/thread.h"

namespace rorer_edazuri::browser_proxy::pac {

struct PacRunQueue::Shared {
  std::string thread_name;
  std::size_t limit = 1;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> waiting;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closed = false;
};

namespace {

void work(const std::shared_ptr<PacRunQueue::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (shared->waiting.empty() && !shared->closed) {
      ++shared->idle;
      shared->wake.wait_for(lock, kPacIdleThread.get(), [&] { return !shared->waiting.empty() || shared->closed; });
      --shared->idle;
    }
    if (shared->closed || shared->waiting.empty()) break;
    auto next = std::move(shared->waiting.front());
    shared->waiting.pop_front();
    lock.unlock();
    next();
    next = nullptr;  // what the work held goes before the thread waits again
    lock.lock();
  }
  --shared->threads;
}

}  // namespace

PacRunQueue::PacRunQueue(std::string thread_name, std::size_t limit) : shared_(std::make_shared<Shared>()) {
  shared_->thread_name = std::move(thread_name);
  shared_->limit = std::max<std::size_t>(limit, 1);
}

PacRunQueue::~PacRunQueue() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->waiting);
  }
  shared_->wake.notify_all();
}

std::shared_ptr<PacRunQueue> make_pac_run_queue() { return std::make_shared<PacRunQueue>("pac-run", kPacParallelRuns); }

bool PacRunQueue::submit(std::function<void()> work_item) {
  std::unique_lock lock(shared_->mutex);
  shared_->waiting.push_back(std::move(work_item));
  if (shared_->idle > shared_->waiting.size() - 1 || shared_->threads >= shared_->limit) {
    shared_->wake.notify_one();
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
  shared_->waiting.pop_back();
  return false;
}

}  // namespace rorer_edazuri::browser_proxy::pac
