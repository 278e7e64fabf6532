#pragma once
// The two short runs of the managed command-line tool that tell whether an install can be used:
// "-h" (does the tool start at all; only its exit code counts) and "studio desktop-capabilities
// --json" (what its backend can do). Each child is started under the runtime lock, which covers
// the start only; a held lock means an installation or update is at work, and the probe reports
// that instead of waiting. A child gets ten seconds; past that it is ended together with its
// process group. Its output is read while it runs, and only up to a bound.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/studio/desktop_capability.h"
#include "base/time_limit.h"

namespace rorer_edazuri::preflight::managed {

inline base::TimeLimit kProbeChildLimit{"managed probe child", std::chrono::seconds(10)};
// The capability document is a few hundred bytes; output beyond this bound is not a document.
inline constexpr std::size_t kMaxCapabilityOutput = 1024 * 1024;

inline constexpr std::string_view kBusyReason = "managed_environment_busy";

struct CliProbeOutcome {
  enum class Kind { Completed, NotAsked };
  Kind kind = Kind::Completed;
  bool passed = false;  // Completed: the child started and exited with 0 in time
  std::string reason;   // NotAsked: "managed_environment_busy" or why no managed context

  static CliProbeOutcome completed(bool passed) { return {Kind::Completed, passed, {}}; }
  static CliProbeOutcome not_asked(std::string reason) { return {Kind::NotAsked, false, std::move(reason)}; }
  bool operator==(const CliProbeOutcome&) const = default;
};

struct DesktopCapabilityProbe {
  enum class Kind { Document, Failed, NotAsked };
  Kind kind = Kind::Failed;
  std::optional<DesktopCapability> document;
  std::string reason;  // NotAsked

  static DesktopCapabilityProbe of(DesktopCapability document) { return {Kind::Document, std::move(document), {}}; }
  static DesktopCapabilityProbe failed() { return {Kind::Failed, std::nullopt, {}}; }
  static DesktopCapabilityProbe not_asked(std::string reason) { return {Kind::NotAsked, std::nullopt, std::move(reason)}; }
};

// Runs the managed tool with `args` and judges only its exit code.
CliProbeOutcome run_cli_probe(const std::filesystem::path& bin, const std::vector<std::string>& args);
// Runs "studio desktop-capabilities --json" and reads its document.
DesktopCapabilityProbe probe_desktop_capabilities(const std::filesystem::path& bin);

// Both probes of one check: their children are started one after the other (each start under the
// runtime lock, so the two never meet there), then waited for at the same time.
std::pair<CliProbeOutcome, DesktopCapabilityProbe> run_probe_pair(const std::filesystem::path& bin);

// ["-h"]: the argument list as the log lines show it.
std::string debug_list(const std::vector<std::string>& args);

}  // namespace rorer_edazuri::preflight::managed
