/*
 * Runs queued functions on named threads, adding a thread when queued tasks outnumber idle
 * workers. spawn and work meet through the queue, the idle count and the stop flag, all guarded by
 * one mutex.
 */
#include "host/task_pool.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/panic.h"

namespace rorer_edazuri::host {

// The limit is at least min_threads and at least 1: (0, 0) gives 1, (4, 2) gives 4.
WorkerPool::WorkerPool(std::string name, std::size_t min_threads, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(std::max(max_threads, std::max<std::size_t>(min_threads, 1))) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < min_threads; ++i) start_thread_locked();
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::spawn(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
    // A worker that was notified but has not woken still counts as idle, hence the comparison with
    // the whole queue: with one idle worker, a second quick task gives 1 < 2 and starts a thread.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) start_thread_locked();
  }
  wake_.notify_one();
}

void WorkerPool::start_thread_locked() {
  auto thread = base::NamedThread::spawn(fmt::format("{}-{}", name_, threads_.size()), [this] { work(); });
  if (!thread) {
    // The queued task still runs on an existing worker; only the extra parallelism is lost.
    log::warn("rorer_edazuri::host", "could not start a {} thread: {}", name_, thread.error());
    return;
  }
  threads_.push_back(std::move(thread).value());
}

void WorkerPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Tasks run unlocked, so they can call spawn on this pool themselves.
    lock.unlock();
    base::run_guarded(task);
    lock.lock();
  }
}

}  // namespace rorer_edazuri::host
