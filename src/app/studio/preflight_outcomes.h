#pragma once
// The desktop preflight's answer: in which situation the machine is (nothing installed, a managed
// install ready or stale, a backend of this install running and ready or stale, a usable backend
// to attach to, or a backend in the way), and the builders that turn the managed status and what
// was seen of running backends into that answer. The builders are pure apart from one log line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend/preflight_backend.h"
#include "app/studio/managed_preflight.h"
#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::preflight {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::preflight";
inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

enum class PreflightDisposition {
  not_installed = 0,
  managed_ready = 1,
  managed_stale = 2,
  owned_ready = 3,
  owned_stale = 4,
  attached_ready = 5,
  external_conflict = 6,
};
std::string_view disposition_name(PreflightDisposition disposition);

struct DesktopPreflightReport {
  std::optional<std::string> reason;
  std::optional<std::filesystem::path> managed_bin;
  std::optional<std::uint16_t> port;
  bool can_auto_repair = false;
  PreflightDisposition disposition = PreflightDisposition::not_installed;

  bool operator==(const DesktopPreflightReport&) const = default;
};

// {"disposition","reason","port","can_auto_repair","managed_bin"} in this order; an executable
// path that is not UTF-8 cannot be sent.
base::Result<base::OrderedJson> encode_report(const DesktopPreflightReport& report);

// A verified backend of this install that this application owns: its port and what it lacks.
struct VerifiedOwner {
  std::uint16_t port = 0;
  std::optional<std::string> stale_reason;
};

// The managed status's reason when it is a blocker (busy or an unusable context), with an Info
// line naming the backend's reason; otherwise the backend's reason.
std::string classify_stale_backend_reason(const managed::ManagedCliStatus& status, std::string_view backend_reason);
// From the managed status and the condensed scan of the usual ports.
DesktopPreflightReport managed_context_outcome(managed::ManagedCliStatus status,
                                               backend::BackendPortVerdict scan);
// A verified owned backend: owned_ready, or owned_stale with its reason.
DesktopPreflightReport managed_blocker_outcome(const managed::ManagedCliStatus& status, const VerifiedOwner& owner);
// A held backend that cannot be verified yet: external_conflict "desktop_owned_backend_starting".
DesktopPreflightReport owned_backend_starting_outcome(const managed::ManagedCliStatus& status,
                                                      std::optional<std::uint16_t> port);
// external_conflict "desktop_owned_backend_unmanageable:{reason}".
DesktopPreflightReport owned_backend_unmanageable_outcome(const managed::ManagedCliStatus& status, std::uint16_t port,
                                                          std::string reason);

// Sign-in's discovery: the managed preflight and the scan of the usual ports, side by side; the
// port of an attachable backend, and nothing for every other outcome.
std::optional<std::uint16_t> discover_attached_port(managed::LaunchProbeSlot* launch);

// Whether the status is stale or unavailable for a reason no repair can mend right now (busy, or
// an unusable context).
bool is_blocked_status(const managed::ManagedCliStatus& status);

}  // namespace rorer_edazuri::preflight
