#pragma once
// The logging facade. Every module logs under a target named after its namespace
// ("rorer_edazuri::process"); records go to the one combined logger installed at start-up. Records
// above the global maximum level are dropped before their message is formatted.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace spdlog::sinks {
class sink;
}

namespace rorer_edazuri::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kRootTarget = "rorer_edazuri";

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

bool enabled(Level level);
// Makes every sink write out what it has gathered (before exit, and before reading the log).
void flush();
void write(Level level, std::string_view target, std::string_view message);

// Installs the combined logger: records up to `max_level` reach every sink that takes them (a
// sink made for fewer levels, such as the terminal's, keeps its own limit). When one is installed
// already, the new sinks are dropped and false is returned.
bool install(std::vector<SinkPtr> sinks, Level max_level);
// Removes the installed logger (tests only, so that each test can install its own).
void uninstall_for_tests();

// A sink for the terminal: standard output, coloured where the console supports it, for the
// records at `max_level` and more severe.
SinkPtr make_terminal_sink(Level max_level);
// The record layout of every sink: "HH:MM:SS [LEVEL] message\n" with the UTC time of day.
void format_record(Level level, std::string_view message, std::string& out);
std::string_view level_name(Level level);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace rorer_edazuri::log

namespace rorer_edazuri::base {
namespace log = rorer_edazuri::log;
}
