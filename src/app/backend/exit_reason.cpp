/*
 * Turns an exit status into one sentence for the user. A signal is looked at first, then the exit
 * code, and a fallback covers a status with neither.
 */
#include "app/backend/exit_reason.h"

#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

namespace rorer_edazuri::process {

namespace {

bool named_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view candidate : names) {
    if (name == candidate) return true;
  }
  return false;
}

}  // namespace

std::string backend_exit_reason(const platform::ExitStatus& status) {
  if (status.signal) {
    const int number = *status.signal;
    // Signals are grouped by name because some numbers differ between systems: SIGBUS is 7 on most
    // Linux machines and 10 on macOS.
    const std::string name = platform::signal_name(number);
    // The out-of-memory killer ends a process this way, and nothing else on a desktop usually does.
    if (name == "SIGKILL") {
      return fmt::format(
          "The backend was ended by the system (signal {}, {}), often because memory ran out; closing programs you "
          "do not need may help.",
          number, name);
    }
    if (named_one_of(name, {"SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE", "SIGABRT"})) {
      return fmt::format("The backend crashed (signal {}, {}).", number, name);
    }
    if (named_one_of(name, {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT"})) {
      return fmt::format("The backend was stopped from outside the app (signal {}, {}).", number, name);
    }
    // Catches signals outside the groups above, such as SIGPIPE.
    return fmt::format("The backend was ended by a signal (signal {}, {}).", number, name);
  }
  if (status.code) {
    // Zero conventionally means success, so it gets its own wording; a code such as 3 is just
    // reported.
    if (*status.code == 0) return "The backend exited by itself without reporting an error (exit code 0).";
    return fmt::format("The backend exited with code {}.", *status.code);
  }
  return "The backend ended in a way the system did not report.";
}

}  // namespace rorer_edazuri::process
