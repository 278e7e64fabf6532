#pragma once
// Threads with names the panic hook can read. Linux keeps at most 15 characters of an OS thread
// name, so the full name lives in a thread-local of ours; the OS gets the truncated form for
// debuggers and /proc.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace rorer_edazuri::base {

// The name given to this thread through NamedThread, if any.
std::optional<std::string> current_thread_name();
// The name as panic reports show it: the given name, else "main" for the process's main thread,
// else "<unnamed>".
std::string current_thread_display_name();
bool is_main_thread();

// Hands a piece of work to a pool that owns the threads running it (the application's blocking
// pool; a test's own pool). Work that waits on the disk or on children goes here rather than to a
// thread of its own.
using TaskSpawner = std::function<void(std::function<void()>)>;

struct ThreadOptions {
  std::optional<std::string> name;
  std::size_t stack_size = 0;  // 0: the system's default
};

// An owned OS thread whose body runs through run_guarded(). Dropping a joinable thread detaches
// it, as the standard library's handles of other languages do.
class NamedThread {
 public:
  NamedThread() = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  static Result<NamedThread> spawn(ThreadOptions options, std::function<void()> body);
  static Result<NamedThread> spawn(std::string name, std::function<void()> body) {
    return spawn(ThreadOptions{std::move(name), 0}, std::move(body));
  }

  bool joinable() const { return started_; }
  // Waits for the body to end; returns false when it panicked.
  bool join();
  void detach();

 private:
  struct Shared;
  unsigned long handle_ = 0;
  bool started_ = false;
  Shared* shared_ = nullptr;
};

}  // namespace rorer_edazuri::base
