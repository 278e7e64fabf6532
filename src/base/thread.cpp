/*
 * Runs a function on a POSIX thread and tells the handle's owner whether it panicked. spawn() puts
 * the options and the body in one heap block that the new thread and the NamedThread handle both
 * own; whichever lets go last frees it, so a detached thread can outlive its handle. join() and
 * detach() each give up the handle's share, and started_ keeps that from happening twice.
 */
#include "base/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/panic.h"

namespace rorer_edazuri::base {

namespace {
thread_local std::optional<std::string> tls_thread_name;
}

struct NamedThread::Shared {
  ThreadOptions options;
  std::function<void()> body;
  std::atomic<bool> panicked{false};
  std::atomic<int> owners{2};  // the thread and the handle

  // fetch_sub returns the count before the subtraction: 2 for the first owner to leave, 1 for the
  // last, which deletes the block. The caller must not touch the block afterwards.
  void release() {
    if (owners.fetch_sub(1) == 1) delete this;
  }
};

std::optional<std::string> current_thread_name() { return tls_thread_name; }

bool is_main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

std::string current_thread_display_name() {
  if (tls_thread_name) return *tls_thread_name;
  return is_main_thread() ? "main" : "<unnamed>";
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)),
      shared_(std::exchange(other.shared_, nullptr)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // The thread held until now keeps running detached; assignment does not wait for it.
    detach();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
    shared_ = std::exchange(other.shared_, nullptr);
  }
  return *this;
}

NamedThread::~NamedThread() { detach(); }

Result<NamedThread> NamedThread::spawn(ThreadOptions options, std::function<void()> body) {
  auto* shared = new Shared{std::move(options), std::move(body)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (shared->options.stack_size > 0) {
    int rc = pthread_attr_setstacksize(&attr, shared->options.stack_size);
    if (rc != 0) {
      pthread_attr_destroy(&attr);
      delete shared;
      return err(fmt::format("The thread could not be given its stack: {}.", std::strerror(rc)));
    }
  }
  pthread_t handle;
  auto entry = [](void* arg) -> void* {
    auto* s = static_cast<Shared*>(arg);
    tls_thread_name = s->options.name;
    if (s->options.name) {
      std::string os_name = s->options.name->substr(0, 15);
      pthread_setname_np(pthread_self(), os_name.c_str());
    }
    bool ok = run_guarded(s->body);
    s->body = nullptr;  // release captured resources on this thread, before anyone joins
    s->panicked = !ok;
    s->release();
    return nullptr;
  };
  int rc = pthread_create(&handle, &attr, entry, shared);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread took up its share, so the block is deleted outright; one release() would leave the
    // count at 1.
    delete shared;
    return err(fmt::format("The thread could not be started: {}.", std::strerror(rc)));
  }
  NamedThread thread;
  thread.handle_ = handle;
  thread.started_ = true;
  thread.shared_ = shared;
  return thread;
}

bool NamedThread::join() {
  if (!started_) return true;
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
  // Read before release(), which frees the block here because the ended thread has already given
  // up its share.
  bool ok = !shared_->panicked;
  shared_->release();
  shared_ = nullptr;
  return ok;
}

void NamedThread::detach() {
  if (!started_) return;
  pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
  shared_->release();
  shared_ = nullptr;
}

}  // namespace rorer_edazuri::base
