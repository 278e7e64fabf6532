#pragma once
// The shared asynchronous runtime: a set of worker threads for tasks (one per core at most), and a
// blocking pool for work that waits (dialogs, file work, process waits). Both grow on demand up to
// their limit and keep the threads they started.
// Every task runs guarded: a panic is reported to the panic hook and the worker goes on.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"

namespace rorer_edazuri::host {

class WorkerPool {
 public:
  // `min_threads` start at once and stay; up to `max_threads` are started while tasks wait.
  WorkerPool(std::string name, std::size_t min_threads, std::size_t max_threads);
  ~WorkerPool();  // finishes the queued tasks, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void spawn(std::function<void()> task);

 private:
  void start_thread_locked();
  void work();

  std::string name_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<base::NamedThread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace rorer_edazuri::host
