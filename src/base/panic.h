#pragma once
// Panics: a bug that escapes as an exception (or reaches std::terminate) on any thread. Every
// thread and task the shell starts runs its body through run_guarded(), so that such a bug is
// reported to the installed panic hook with the thread's name, instead of vanishing or killing
// the process without a trace.

#include <exception>
#include <functional>
#if !defined(__clang__)
#include <source_location>
#endif
#include <stdexcept>
#include <string>

namespace rorer_edazuri::base {

// Where a panic was raised. Our own small type: clang 14 with libstdc++ 12 lacks
// SourceLocation, while both compilers have the builtins.
struct SourceLocation {
  const char* file = "";
  unsigned line = 0;
  unsigned column = 0;

#if defined(__clang__)
  static constexpr SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                          unsigned column = __builtin_COLUMN()) {
    return SourceLocation{file, line, column};
  }
#else
  // g++ 12 has no column builtin; its std::source_location works and carries the column.
  static constexpr SourceLocation current(std::source_location where = std::source_location::current()) {
    return SourceLocation{where.file_name(), where.line(), where.column()};
  }
#endif
};

// The exception type for deliberate panics; it remembers where it was raised.
class Panic : public std::logic_error {
 public:
  Panic(const std::string& message, SourceLocation where);
  const SourceLocation& where() const { return where_; }

 private:
  SourceLocation where_;
};

[[noreturn]] void panic(const std::string& message,
                        SourceLocation where = SourceLocation::current());

struct PanicInfo {
  // The source location (when known) and message, e.g. "panicked at src/x.cpp:10:5:\nboom".
  std::string description;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the panic hook and returns the one installed before, so a new hook can hand each
// panic on to its predecessor. The initial hook prints the panic to standard error.
PanicHook set_panic_hook(PanicHook hook);

// Runs the current hook on this thread.
void report_panic(const PanicInfo& info);

// Describes the exception being handled (call inside a catch block).
std::string describe_current_exception();

// Installs a std::terminate handler that reports the pending exception as a panic, then aborts.
void install_terminate_handler();

// Runs `body`; a panic inside it is reported and swallowed. Returns false when it panicked.
template <class F>
bool run_guarded(F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (...) {
    report_panic(PanicInfo{describe_current_exception()});
    return false;
  }
}

// The backtrace of the calling thread, one frame a line.
std::string capture_backtrace();

}  // namespace rorer_edazuri::base
