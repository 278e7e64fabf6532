#pragma once
// Is the managed studio install that this application would start missing, ready, stale or
// unusable? The answer comes from the user profile, the studio home, the process environment and
// the install's own files, from the launch-time probe results when they are fresh, from the
// capability cache, and otherwise from two short runs of the managed command-line tool. Nothing is
// changed but the capability cache; no failure escapes: each one is a status.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/backend/child_environment.h"
#include "app/studio/desktop_capability.h"
#include "app/studio/install_fingerprint.h"
#include "app/studio/launch_cli_probe.h"
#include "base/time_limit.h"

namespace rorer_edazuri::preflight::managed {

// A launch-time "-h" result older than this is not reused.
inline base::TimeLimit kLaunchProbeFreshness{"launch probe freshness", std::chrono::seconds(30)};
// How long the first preflight waits for the launch-time results to be handed over and to end.
// The launch probes are bounded by their own limits; this only keeps a lost hand-over from
// holding a preflight for ever.
inline base::TimeLimit kLaunchHandOverLimit{"launch probe hand-over", std::chrono::seconds(60)};

struct ManagedCliStatus {
  enum class Kind { Missing, Ready, Stale, Unavailable };
  Kind kind = Kind::Missing;
  std::filesystem::path bin;  // Ready and Stale
  std::string reason;         // Stale and Unavailable

  static ManagedCliStatus missing() { return {Kind::Missing, {}, {}}; }
  static ManagedCliStatus ready(std::filesystem::path bin) { return {Kind::Ready, std::move(bin), {}}; }
  static ManagedCliStatus stale(std::filesystem::path bin, std::string reason) {
    return {Kind::Stale, std::move(bin), std::move(reason)};
  }
  static ManagedCliStatus unavailable(std::string reason) { return {Kind::Unavailable, {}, std::move(reason)}; }
  bool operator==(const ManagedCliStatus&) const = default;

  // Missing, Ready { bin: "…" }, Stale { bin: "…", reason: "…" }, Unavailable { reason: "…" }.
  std::string debug_text() const;
  // The same with one field per line, indented by four spaces.
  std::string pretty_text() const;
  // The executable of a Ready or Stale status.
  std::optional<std::filesystem::path> managed_bin() const;
};

// The whole check. `slot` is the launch-time hand-over (only the first preflight of a run takes
// it); none when there is nothing to reuse.
ManagedCliStatus run_managed_preflight(LaunchProbeSlot* slot);

// "working_directory_unavailable" and "path_setting_unresolvable" (also with a ":" suffix).
bool is_unusable_context_reason(std::string_view reason);
// The reason code of a managed context that cannot be formed.
std::string managed_context_reason(const process::ManagedChildEnv& problem);
// The reason code of the managed context as it is now; nothing when it can be formed.
std::optional<std::string> current_context_reason();
// "managed_environment_busy" stays; any other reason becomes the context's reason, or
// "working_directory_unavailable".
std::string not_asked_reason(std::string_view reason);

// The launch-time results for this run's executable and fingerprint: the capability document to
// reuse, and whether the launch "-h" result is reused.
std::pair<std::optional<DesktopCapability>, bool> take_launch_probe(LaunchProbeSlot* slot,
                                                                     const std::filesystem::path& bin,
                                                                     const std::optional<ManagedInstallFingerprint>& fingerprint);

}  // namespace rorer_edazuri::preflight::managed
