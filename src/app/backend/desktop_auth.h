#pragma once
// Desktop authentication: the application proves with the studio's desktop secret that it may
// sign in to its own backend, and hands the front end what the backend answered. The secret stays
// in the shell: it is read from the studio home (or provisioned there by the managed command-line
// tool), sent only over a connection whose other end the system shows to be ours, and then forgotten.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend/backend_state.h"
#include "app/backend/desktop_login.h"
#include "app/diagnostics/state.h"
#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::desktop_auth {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::desktop_auth";

// One sign-in request may take this long as a whole.
inline constexpr std::chrono::seconds kAuthRequestTimeout{30};
// The managed tool gets this long to write a fresh secret; an overrunning one is ended.
inline base::TimeLimit kProvisionLimit{"desktop auth provisioning", std::chrono::seconds(30)};

inline constexpr std::string_view kGiveUpText =
    "Desktop auth failed. Update or repair the managed BRIX Bot install, then restart BRIX Bot.";
inline constexpr std::string_view kNotReadyText = "Backend is not ready";
inline constexpr std::string_view kProvisionTimedOutText = "Desktop auth provisioning timed out after 30s";

// <effective studio home>/auth/<name>; nothing when the profile folder cannot be resolved.
std::optional<std::filesystem::path> auth_file_path(std::string_view name);

// How sign-in looks for a backend when the application holds none: the managed environment's own
// check beside the scan of the usual ports. The managed environment provides it and the shell's
// registration hands it in as a managed value, since this module cannot reach that one. Without it
// the scan alone decides, which gives the same port.
struct BackendDiscovery {
  std::function<std::optional<std::uint16_t>()> discover;
};

// The port of an attachable backend of this install found on the usual ports, if any.
std::optional<std::uint16_t> discover_backend_port();

// Has the managed command-line tool write a fresh desktop secret.
base::Status provision_desktop_secret();

// The whole sign-in run, under the auth lock.
base::Result<DesktopAuthResponse> authenticate_desktop(BackendProcess& state, DiagnosticsSnapshot& diagnostics,
                                                       const BackendDiscovery* discovery = nullptr);
// The run, with a failure recorded as the last desktop-auth failure of the diagnostics snapshot.
base::Result<DesktopAuthResponse> authenticate(BackendProcess& state, DiagnosticsSnapshot& diagnostics,
                                               const BackendDiscovery* discovery = nullptr);

}  // namespace rorer_edazuri::desktop_auth
