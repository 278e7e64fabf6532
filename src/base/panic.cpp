/*
 * Turns an exception in flight into a text and hands it to one process-wide hook.
 * describe_current_exception() builds the text by rethrowing, and report_panic() passes it to the
 * hook held in a mutex-guarded slot; the terminate handler takes the same path, then aborts.
 * Backtraces are captured apart from this and share only the demangling.
 */
#include "base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/thread.h"

namespace rorer_edazuri::base {

namespace {

void default_hook(const PanicInfo& info) {
  std::string line = fmt::format("thread '{}' {}\n", current_thread_display_name(), info.description);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

struct HookSlot {
  std::mutex mutex;
  PanicHook hook = default_hook;
};

HookSlot& hook_slot() {
  static HookSlot* slot = new HookSlot();  // never destroyed: panics may come during exit
  return *slot;
}

// __cxa_demangle allocates its result with malloc, hence std::free as the deleter. A name it
// rejects comes back unchanged.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string location_text(const SourceLocation& where) {
  return fmt::format("{}:{}:{}", where.file, where.line, where.column);
}

}  // namespace

Panic::Panic(const std::string& message, SourceLocation where)
    : std::logic_error(message), where_(where) {}

void panic(const std::string& message, SourceLocation where) { throw Panic(message, where); }

PanicHook set_panic_hook(PanicHook hook) {
  std::lock_guard<std::mutex> lock(hook_slot().mutex);
  PanicHook previous = std::move(hook_slot().hook);
  hook_slot().hook = std::move(hook);
  return previous;
}

void report_panic(const PanicInfo& info) {
  // The hook is copied under the lock but run after its release: the mutex is not recursive, so a
  // hook calling set_panic_hook() would otherwise deadlock. An empty hook drops the panic
  // silently.
  PanicHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_slot().mutex);
    hook = hook_slot().hook;
  }
  if (hook) hook(info);
}

std::string describe_current_exception() {
  try {
    // Without an exception in flight this rethrow calls std::terminate. Panic is itself a
    // std::exception, so its handler must stay first or the location is lost.
    throw;
  } catch (const Panic& p) {
    return fmt::format("panicked at {}:\n{}", location_text(p.where()), p.what());
  } catch (const std::exception& e) {
    return fmt::format("panicked with an uncaught {}:\n{}", demangle(typeid(e).name()), e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return fmt::format("panicked with an uncaught {}", type ? demangle(type->name()) : std::string("exception"));
  }
}

void install_terminate_handler() {
  std::set_terminate([] {
    std::string description = "panicked: std::terminate was called";
    // Terminate can be reached with no exception pending; describing one then would re-enter
    // terminate.
    if (std::current_exception()) description = describe_current_exception();
    report_panic(PanicInfo{description});
    std::abort();
  });
}

std::string capture_backtrace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  // The strings live in the same allocation as the array, so a single free releases both. On
  // failure the raw addresses are printed instead.
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, count), std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string frame = symbols ? symbols.get()[i] : fmt::format("{}", frames[i]);
    // "binary(mangled+0x1f) [0x...]": show the demangled function name where there is one.
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    // For "app(_Z3foov+0x1f)", open is 3 and plus is 11, so the 7 characters between become
    // "foo()". With "app(+0x1f)" there is no name to demangle.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = frame.substr(open + 1, plus - open - 1);
      frame = frame.substr(0, open + 1) + demangle(mangled.c_str()) + frame.substr(plus);
    }
    out += fmt::format("{:4}: {}\n", i, frame);
  }
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace rorer_edazuri::base
