#pragma once
// The threads that run proxy configuration scripts: at most a fixed number, started as work
// waits and ended once idle for kPacIdleThread. They are the configuration's own, so a slow script
// never holds a thread of the application's blocking pool, and however many requests wait, no more
// threads than the limit run for them.
//
// Work waits in turns by the site it is for, and one site's work takes at most a few of the
// threads at once: a page whose every run waits on a lookup that never answers holds those few,
// and another site's run starts on a free thread at once instead of waiting behind all of its.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace rorer_edazuri::browser_proxy::pac {

class PacRunQueue {
 public:
  // `limit` threads at most, and at most `per_site` of them on one site's work.
  PacRunQueue(std::string thread_name, std::size_t limit, std::size_t per_site);
  // Closes the queue.
  ~PacRunQueue();
  PacRunQueue(const PacRunQueue&) = delete;
  PacRunQueue& operator=(const PacRunQueue&) = delete;

  // `work` for `site`. False when the queue is closed, or when no thread could be started and
  // none is left to run it.
  bool submit(const std::string& site, std::function<void()> work);
  // Work not yet started is dropped and later work refused; work under way finishes on its
  // thread, which then ends.
  void close();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace rorer_edazuri::browser_proxy::pac
