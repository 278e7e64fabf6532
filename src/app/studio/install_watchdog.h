#pragma once
// The watch over one installer run: the installer can stay silent for minutes while it downloads,
// so every output line refreshes the time of the last output, step lines name what it is doing,
// and the download markers keep the list of downloads in progress. The runner's poll asks it for
// a heartbeat text after a long silence and for the time-out text at the run's limit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "base/time_limit.h"

namespace rorer_edazuri::install_watchdog {

using Clock = std::chrono::steady_clock;

// Silence after which, and between which, a heartbeat text is made.
inline base::TimeLimit kHeartbeatSilence{"installer heartbeat silence", std::chrono::seconds(300)};
// The whole run's limit, counted from the spawn.
inline base::TimeLimit kInstallLimit{"installer run limit", std::chrono::seconds(43200)};

inline constexpr std::string_view kStepMarker = "[TAURI:STEP] ";
inline constexpr std::string_view kDownloadMarker = "[TAURI:DL] ";
inline constexpr std::string_view kDownloadDoneMarker = "[TAURI:DL_DONE] ";

struct ActiveDownload {
  std::string id;
  std::string detail;
  bool operator==(const ActiveDownload&) const = default;
};

struct WatchdogData {
  std::string step;
  std::vector<ActiveDownload> downloads;  // oldest announcement first
  Clock::time_point started;
  Clock::time_point last_output;
  Clock::time_point last_heartbeat;
  std::chrono::milliseconds limit{0};
};

using InstallWatchdog = base::Mutex<WatchdogData>;

// A record for a child spawned at `now`, with the current run limit.
WatchdogData fresh_watchdog(Clock::time_point now);

// Records one output line. True when it was a download marker that was applied; a poisoned record
// is left untouched (not even the output time) and answers false.
bool observe_output_line(InstallWatchdog& watchdog, std::string_view line);
// The same on the record itself, at `now`.
bool observe_line_at(WatchdogData& data, std::string_view line, Clock::time_point now);

// "N min" below an hour, "H h" on a whole hour, else "H h M min"; leftover seconds are dropped.
std::string format_duration(std::uint64_t seconds);

// What one poll pass found: a heartbeat text (the record then remembers the heartbeat) and the
// time-out text once the limit has passed.
struct PollFindings {
  std::optional<std::string> heartbeat;
  std::optional<std::string> timeout;
};
PollFindings poll(WatchdogData& data, Clock::time_point now);

}  // namespace rorer_edazuri::install_watchdog
