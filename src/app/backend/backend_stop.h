#pragma once
// Ending the backend. A backend this instance spawned is asked over HTTP when it is proven ours
// and its port is validated, else sent a console break; still running five seconds later, its
// whole process tree is killed. An adopted backend is only ever asked over HTTP on its exact port:
// its process id is never signalled, since nothing binds that port to that process.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/backend/backend_state.h"
#include "app/diagnostics/state.h"
#include "app/backend/shutdown_flag.h"
#include "base/result.h"
#include "base/time_limit.h"

namespace rorer_edazuri::process {

inline base::TimeLimit kBackendExitWait{"backend exit wait", std::chrono::seconds(5)};
inline base::TimeLimit kAdoptedPortCloseWait{"adopted port close wait", std::chrono::seconds(5)};

inline constexpr std::string_view kAdoptedUnverified =
    "Refusing to stop adopted backend because ownership could not be verified";
inline constexpr std::string_view kAdoptedNotStopped =
    "Adopted backend did not stop via exact-port HTTP shutdown; refusing PID fallback without verified "
    "port-to-PID binding";

base::Status stop_backend(BackendProcess& state, ShutdownFlag& shutdown, DiagnosticsSnapshot* diagnostics,
                          bool raise_flag_first);
void stop_spawned_backend(platform::Child handle,
                          const std::optional<desktop_backend_owner::DesktopBackendOwnership>& ownership,
                          std::optional<std::uint16_t> port, std::uint32_t pid);
// Waits up to the exit wait for the backend to end, without collecting it.
bool wait_for_backend_exit(platform::Child& handle);
// Ends whatever the ended backend left behind (its group and every descendant), then collects it.
void end_what_is_left(std::uint32_t pid, platform::Child& handle);
void kill_process_tree(std::uint32_t pid, platform::Child& handle, std::string_view label);
// The login and the shutdown each go out only on a connection that the system shows to end at
// `backend_pid` (or one of its descendants), when that is known, and in any case at a process of
// this user.
bool request_http_shutdown(std::uint16_t port, std::string_view label,
                           std::optional<std::uint32_t> backend_pid = std::nullopt);

}  // namespace rorer_edazuri::process
