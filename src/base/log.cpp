#include "base/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "base/clock.h"
#include "base/text.h"

namespace rorer_edazuri::log {

namespace {

struct Installed {
  std::vector<SinkPtr> sinks;
};

// Nothing is logged until install(); Debug and Trace stay off until a logger asks for them.
std::atomic<int> g_max_level{0};
std::mutex g_install_mutex;
std::shared_ptr<const Installed> g_installed;  // guarded by g_install_mutex

std::shared_ptr<const Installed> installed() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  return g_installed;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    default: return spdlog::level::trace;
  }
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return Level::Error;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    default: return Level::Trace;
  }
}

// Formats spdlog records the shell's way, so every sink writes identical lines.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line;
    format_record(from_spdlog(msg.level), std::string_view(msg.payload.data(), msg.payload.size()), line);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// The time of day only changes once a second; keep the last rendering per thread.
void append_time_of_day(std::string& out) {
  thread_local long long cached_second = -1;
  thread_local std::string cached_text;
  auto now = std::chrono::system_clock::now();
  long long second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != cached_second) {
    cached_second = second;
    cached_text = base::utc_time_of_day(now);
  }
  out += cached_text;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    default: return "TRACE";
  }
}

void format_record(Level level, std::string_view message, std::string& out) {
  out.reserve(out.size() + message.size() + 20);
  append_time_of_day(out);
  out += " [";
  out += level_name(level);
  out += "] ";
  // One record, one printable line: what a child printed cannot retitle a terminal, hide text or
  // forge a record of its own.
  base::append_printable_line(out, message);
  out += '\n';
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto current = installed();
  if (!current) return;
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : current->sinks) {
    if (!sink->should_log(msg.level)) continue;
    try {
      sink->log(msg);
    } catch (...) {
      // A sink that fails loses the record; logging never stops its caller.
    }
  }
}

void flush() {
  auto current = installed();
  if (!current) return;
  for (const auto& sink : current->sinks) {
    try {
      sink->flush();
    } catch (...) {
    }
  }
}

bool install(std::vector<SinkPtr> sinks, Level max_level) {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  if (g_installed) return false;
  for (auto& sink : sinks) {
    sink->set_formatter(std::make_unique<LineFormatter>());
    // spdlog counts upwards in severity: the stricter of the two limits holds.
    sink->set_level(std::max(sink->level(), to_spdlog(max_level)));
  }
  g_installed = std::make_shared<const Installed>(Installed{std::move(sinks)});
  g_max_level.store(static_cast<int>(max_level));
  return true;
}

void uninstall_for_tests() {
  std::lock_guard<std::mutex> lock(g_install_mutex);
  g_installed.reset();
  g_max_level.store(0);
}

SinkPtr make_terminal_sink(Level max_level) {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
  sink->set_level(to_spdlog(max_level));
  return sink;
}

}  // namespace rorer_edazuri::log
