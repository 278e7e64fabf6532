#pragma once
// collect_support_diagnostics: the front end's one way to the support report. It takes what the
// front end shows, a copy of this run's diagnostics and a live reading of the backend's health, and
// answers the finished report text. It keeps nothing between calls, emits no events and logs
// nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/backend/backend_state.h"
#include "app/diagnostics/report.h"
#include "app/diagnostics/state.h"
#include "base/time_limit.h"
#include "host/command_args.h"
#include "host/command_declaration.h"

namespace rorer_edazuri::support_diagnostics {

// The whole health request: connect, send and the answer.
inline base::TimeLimit kHealthProbeLimit{"support report health probe", std::chrono::milliseconds(750)};

// The port to probe: the validated port of the backend held, else the port the last backend record
// reported, else the one it asked for; nothing when no backend is known.
std::optional<std::uint16_t> port_to_probe(BackendProcess& backend, const diagnostics::SnapshotData& snapshot);

// GET /api/health on 127.0.0.1:<port>: the selected fields of whatever JSON object it answers, with
// any status; a failure becomes the probe's warning.
diagnostics::report::RuntimeHealthProbe probe_runtime_health(std::uint16_t port);

// Reads the front end's snapshot: every key may be missing or null; keys it does not know are
// ignored. The error describes a value of the wrong type.
base::Result<diagnostics::report::FrontendSupportSnapshot> read_frontend_snapshot(const base::Json& value);

// The report `build` makes, or, when building it fails, two lines that say so and why, nothing
// more: the front end always has a text to show or copy. The failure's description is redacted as
// the report is, with the secrets the shell holds and the folders the report names by placeholder;
// should that fail, the description is withheld.
std::string report_or_degraded(const std::function<std::string()>& build,
                               const std::vector<std::string>& known_secrets = {});

// The support report's command and support_redaction_context, which gives the window what its own
// report needs to be redacted as this one is (diagnostics/window_redaction.h), declared with their
// bodies.
host::CommandDeclarations declarations();

}  // namespace rorer_edazuri::support_diagnostics

namespace rorer_edazuri::host {
// The "snapshot" argument of collect_support_diagnostics.
template <>
struct ArgReader<diagnostics::report::FrontendSupportSnapshot> {
  static base::Result<diagnostics::report::FrontendSupportSnapshot> read(const base::Json& value) {
    return support_diagnostics::read_frontend_snapshot(value);
  }
  // Sent as an object; what it holds is read as above.
  using Wire = base::Json;
};
}  // namespace rorer_edazuri::host
