/*
 * Tracks an installer's current step, its open downloads and its last sign of life, and decides
 * when to report that it is still working or has run too long. fresh_watchdog sets the start,
 * observe_output_line applies each output line under the lock, and poll is called repeatedly to
 * read the result. poll and observe_line_at work on plain data and a given time, so their caller
 * must hold the lock when the data is shared.
 */
#include "app/studio/install_watchdog.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace rorer_edazuri::install_watchdog {

namespace {

std::uint64_t whole_seconds_since(Clock::time_point then, Clock::time_point now) {
  // A stored time later than now counts as no time at all.
  if (then >= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

void remove_download(std::vector<ActiveDownload>& downloads, std::string_view id) {
  std::erase_if(downloads, [id](const ActiveDownload& d) { return d.id == id; });
}

// " during "<step>"" when a step is known.
std::string during_part(const WatchdogData& data) {
  return data.step.empty() ? std::string() : fmt::format(" during \"{}\"", data.step);
}

}  // namespace

WatchdogData fresh_watchdog(Clock::time_point now) {
  WatchdogData data;
  data.started = now;
  // Output and heartbeat times begin at the start, so an installer that prints nothing gets its
  // first heartbeat after one full silence period.
  data.last_output = now;
  data.last_heartbeat = now;
  data.limit = kInstallLimit.get();
  return data;
}

bool observe_line_at(WatchdogData& data, std::string_view line, Clock::time_point now) {
  bool applied = false;
  if (line.size() > kStepMarker.size() - 1 && line.starts_with(kStepMarker)) {
    // The marker without text empties the step, and later messages then leave out the "during"
    // part.
    data.step = std::string(line.substr(kStepMarker.size()));
  }
  if (line.starts_with(kDownloadMarker)) {
    std::string_view rest = base::trim(line.substr(kDownloadMarker.size()));
    // The first blank splits id from detail: "torch 2.1 GB" gives "torch" and "2.1 GB". Without a
    // blank the line is not applied, and the caller can treat it as ordinary output.
    auto blank = rest.find(' ');
    if (blank != std::string_view::npos) {
      std::string_view id = rest.substr(0, blank);
      std::string_view detail = rest.substr(blank + 1);
      if (!id.empty() && !detail.empty()) {
        // A repeated id replaces its old entry and moves to the end, so the front of the list is
        // the download whose marker is oldest.
        remove_download(data.downloads, id);
        data.downloads.push_back({std::string(id), std::string(detail)});
        applied = true;
      }
    }
  } else if (line.starts_with(kDownloadDoneMarker)) {
    std::string_view id = base::trim(line.substr(kDownloadDoneMarker.size()));
    if (!id.empty()) {
      remove_download(data.downloads, id);
      applied = true;
    }
  }
  // Any line counts as a sign of life, whether or not a marker was applied.
  data.last_output = now;
  return applied;
}

bool observe_output_line(InstallWatchdog& watchdog, std::string_view line) {
  auto guard = watchdog.lock();
  // On a poisoned lock the line is not noted and counts as not applied.
  if (guard.was_poisoned()) return false;
  return observe_line_at(*guard, line, Clock::now());
}

// Rounds down to whole minutes: 59 seconds give "0 min", 5430 give "1 h 30 min" and 7200 give "2
// h".
std::string format_duration(std::uint64_t seconds) {
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  std::uint64_t hours = seconds / 3600;
  std::uint64_t minutes = (seconds / 60) % 60;
  if (minutes == 0) return fmt::format("{} h", hours);
  return fmt::format("{} h {} min", hours, minutes);
}

PollFindings poll(WatchdogData& data, Clock::time_point now) {
  PollFindings found;
  const auto silence = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kHeartbeatSilence.get()).count());
  auto millis_since = [now](Clock::time_point then) -> std::uint64_t {
    if (then >= now) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
  };
  // Both times must be old enough. The output time detects the silence, and the heartbeat time
  // spaces the reports: with a five-minute period, silence from minute 10 on gives heartbeats at
  // about 15 and 20.
  if (millis_since(data.last_output) >= silence && millis_since(data.last_heartbeat) >= silence) {
    data.last_heartbeat = now;
    std::string so_far = format_duration(whole_seconds_since(data.started, now));
    if (!data.downloads.empty()) {
      const auto& first = data.downloads.front();
      found.heartbeat = fmt::format("downloading {} ({}){} -- {} so far", first.id, first.detail, during_part(data), so_far);
    } else {
      found.heartbeat = fmt::format("still working{} -- {} so far", during_part(data), so_far);
    }
  }
  const auto limit_ms = static_cast<std::uint64_t>(data.limit.count());
  // Measured from the start, so output does not postpone it. The finding is repeated on each later
  // poll, and a heartbeat may come with it.
  if (millis_since(data.started) >= limit_ms) {
    auto limit_seconds = limit_ms / 1000;
    found.timeout = fmt::format("Installation timed out after {}{}.", format_duration(limit_seconds), during_part(data));
  }
  return found;
}

}  // namespace rorer_edazuri::install_watchdog
