/*
 * Gathers what the support report needs and makes its text, falling back to a short notice when
 * the build throws. For one call, the front end's JSON is read field by field into a snapshot, the
 * run's diagnostics are copied out of their lock, and a port is chosen from the live backend or
 * from that copy. If there is a port, the backend's health is asked once over HTTP; a failed
 * request becomes a warning in the probe and does not end the command. The secrets are collected
 * before the build starts, so that the report and the fallback notice are redacted with the same
 * set.
 */
#include "app/commands/support_diagnostics.h"

#include <limits>

#include "app/backend/backend_client.h"
#include "app/backend/shell_secrets.h"
#include "app/context/app_config.h"
#include "app/diagnostics/redaction.h"
#include "app/diagnostics/window_redaction.h"
#include "base/panic.h"
#include "base/text.h"

namespace rorer_edazuri {

namespace support_diagnostics {
namespace {

using diagnostics::report::FrontendSupportSnapshot;
using diagnostics::report::RuntimeHealthProbe;

// The health fields the report shows, in its order.
constexpr std::string_view kSelectedFields[] = {"status",
                                               "service",
                                               "version",
                                               "device_type",
                                               "chat_only",
                                               "desktop_protocol_version",
                                               "desktop_manageability_version",
                                               "supports_api_only",
                                               "supports_desktop_auth",
                                               "supports_desktop_backend_ownership"};

// A key's value, when it is there and not null.
const base::Json* present(const base::Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  // The pointer leads into `object`, so it holds only while that object lives unchanged.
  return &*found;
}

// Leaves `into` as it was when the key is missing or null, so an absent field stays an empty
// optional and is no error. T is deduced from the snapshot's field, which makes the field's type
// choose the ArgReader that checks the value.
template <class T>
base::Status read_into(const base::Json& object, const char* key, std::optional<T>& into) {
  const base::Json* value = present(object, key);
  if (!value) return {};
  auto read = host::ArgReader<T>::read(*value);
  if (!read) return std::move(read).take_error();
  into = std::move(*read);
  return {};
}

// Reads the step apart from read_into because the JSON library keeps unsigned and signed integers
// as different kinds. Both count as integers there, so the unsigned case must come first:
// 9223372036854775807 is accepted, 9223372036854775808 is refused as out of range instead of
// wrapping to a negative number, and -1 takes the signed path below. A number with a fraction is
// the wrong type.
base::Status read_step_index(const base::Json& object, std::optional<std::int64_t>& into) {
  const base::Json* value = present(object, "currentStepIndex");
  if (!value) return {};
  if (value->is_number_unsigned()) {
    if (value->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return base::err(host::invalid_value(*value, "i64"));
    }
    into = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return {};
  }
  if (!value->is_number_integer()) return base::err(host::invalid_type(*value, "i64"));
  into = value->get<std::int64_t>();
  return {};
}

// A failure's description as one line without the credentials, the secrets and the personal
// folders it may quote, as the report would have it.
std::string redacted_failure(std::string_view failure, const std::vector<std::string>& known_secrets) {
  // Called from inside report_or_degraded's handler, where a second exception would leave the
  // command without a text. Whatever redaction throws therefore ends in the fixed sentence, which
  // quotes nothing of the failure.
  try {
    std::uint64_t ignored = 0;
    return diagnostics::redaction::redact_with(base::printable_line(failure),
                                               diagnostics::redaction::current_context(known_secrets), ignored);
  } catch (...) {
    return "(its description is withheld: it could not be checked for secrets)";
  }
}

}  // namespace

std::string report_or_degraded(const std::function<std::string()>& build, const std::vector<std::string>& known_secrets) {
  try {
    return build();
  } catch (...) {
    // Has to stay within the handler, as it describes the exception being handled at this moment.
    const std::string failure = base::describe_current_exception();
    base::report_panic(base::PanicInfo{failure});
    // Two lines whatever the failure says: its own line breaks are shown escaped.
    return "NATIVE SHELL DIAGNOSTICS DEGRADED: THE SUPPORT REPORT COULD NOT BE BUILT\n"
           "collection_warning=report task failed: " +
           redacted_failure(failure, known_secrets) + "\n";
  }
}

base::Result<FrontendSupportSnapshot> read_frontend_snapshot(const base::Json& value) {
  if (!value.is_object()) return base::err(host::invalid_type(value, "struct FrontendSupportSnapshot"));
  FrontendSupportSnapshot snapshot;
  // The braced list runs all the reads, left to right, before the loop looks at the first status.
  // With both "status" and "flow" of the wrong type, the error answered is the one for "status",
  // since it stands first. A new field has to be added to this list to be read.
  for (auto status : {read_into(value, "status", snapshot.status), read_into(value, "error", snapshot.error),
                      read_step_index(value, snapshot.current_step_index),
                      read_into(value, "progressDetail", snapshot.progress_detail),
                      read_into(value, "flow", snapshot.flow), read_into(value, "updatePhase", snapshot.update_phase),
                      read_into(value, "elevationPackages", snapshot.elevation_packages),
                      read_into(value, "lastUiLogLines", snapshot.last_ui_log_lines)}) {
    if (!status) return std::move(status).take_error();
  }
  // Taken over as whatever JSON it is, so no shape of it can make the snapshot fail.
  if (const base::Json* progress = present(value, "updateProgress")) snapshot.update_progress = *progress;
  return snapshot;
}

std::optional<std::uint16_t> port_to_probe(BackendProcess& backend, const diagnostics::SnapshotData& snapshot) {
  {
    // A poisoned state is not read.
    auto guard = backend.data.lock();
    // A poisoned lock and a missing validated port both fall through to the recorded ports; the
    // inner block has released the lock by then.
    if (!guard.was_poisoned() && guard->validated_port) return *guard->validated_port;
  }
  if (!snapshot.backend) return std::nullopt;
  if (snapshot.backend->reported_port) return snapshot.backend->reported_port;
  return snapshot.backend->requested_port;
}

RuntimeHealthProbe probe_runtime_health(std::uint16_t port) {
  RuntimeHealthProbe probe{port, {}, std::nullopt};
  // One limit covers the whole exchange, so a backend that accepts the connection but never
  // answers costs the report 750 ms at most by default.
  auto answer = backend_client::exchange(port, "GET", "/api/health", {}, "",
                                         backend_client::ExchangeLimits::within(kHealthProbeLimit.get()));
  if (!answer.ok()) {
    probe.warning = "health request unavailable: " + answer.error;
    return probe;
  }
  // Whatever the status: a failing backend often says why in its JSON.
  auto document = base::parse_json(answer.answer->body);
  if (!document) {
    probe.warning = "health json unavailable: " + document.error();
    return probe;
  }
  // Valid JSON that is not an object, such as a list, gives a probe with neither fields nor a
  // warning.
  if (!document->is_object()) return probe;
  // Walking the fixed names, not the document, sets the order: {"version": "1", "status": "ok"}
  // yields status, then version. Missing names are skipped, but one that is there with null is
  // kept, unlike in `present`.
  for (std::string_view name : kSelectedFields) {
    auto found = document->find(std::string(name));
    if (found != document->end()) {
      probe.selected_fields.emplace_back(std::string(name), diagnostics::report::json_scalar_text(*found));
    }
  }
  return probe;
}

namespace {

// The member's type leads the argument to the ArgReader specialisation in the header, and so to
// read_frontend_snapshot; the command body only sees a snapshot that was read without error.
struct SupportArgs {
  FrontendSupportSnapshot snapshot;
  static constexpr auto fields() { return std::tuple{host::arg("snapshot", &SupportArgs::snapshot, "unknown")}; }
};

host::CommandResult collect_support_diagnostics(host::CommandContext& context, const SupportArgs& args) {
  const FrontendSupportSnapshot* frontend = &args.snapshot;
  auto diagnostics = context.state<DiagnosticsSnapshot>("diagnostics");
  if (!diagnostics) return std::move(diagnostics).take_error();
  auto backend = context.state<BackendProcess>("backend");
  if (!backend) return std::move(backend).take_error();

  // Each lock only for its read, the snapshot's released before the backend's is taken.
  diagnostics::SnapshotData copy = *(*diagnostics)->data.lock();
  std::optional<RuntimeHealthProbe> probe;
  // With no port known the probe stays empty, which the report can tell from a probe that was
  // tried and holds a warning.
  if (auto port = port_to_probe(**backend, copy)) probe = probe_runtime_health(*port);

  const std::vector<std::string> secrets = backend::shell_secrets(&context.app());
  // The lambda captures locals by reference; that holds because report_or_degraded calls it before
  // returning and does not keep it.
  return host::reply(report_or_degraded(
      [&] {
        auto report_context = diagnostics::report::current_report_context(std::string(context::kPackageVersion));
        report_context.known_secrets = secrets;
        return diagnostics::report::build_support_report(copy, *frontend, probe, report_context);
      },
      secrets));
}

// What the window needs for a report of its own, made when this command's report cannot be had:
// the folders and the fingerprints of the secrets the shell holds.
host::CommandResult support_redaction_context(host::CommandContext& context) {
  // Uses the same context builder and secrets as redacted_failure does for the fallback notice, so
  // a change to either reaches both.
  return host::reply(diagnostics::redaction::window_redaction_context(
      diagnostics::redaction::current_context(backend::shell_secrets(&context.app()))));
}

}  // namespace

host::CommandDeclarations declarations() {
  return {
      // Reads the logs and probes the backend's health.
      host::command("collect_support_diagnostics", host::CommandMode::blocking, collect_support_diagnostics),
      // Reads the desktop secret and the studio home's pointer file.
      host::command("support_redaction_context", host::CommandMode::blocking, support_redaction_context)
          .answers("RedactionContext"),
  };
}

}  // namespace support_diagnostics


}  // namespace rorer_edazuri
