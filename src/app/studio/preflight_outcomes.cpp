/*
 * Combines the managed install's status with what is known of running backends into one report,
 * and encodes that report as JSON. Every builder begins with a report that carries the disposition
 * and the managed executable, then adds port, reason and repair flag where its case has them. A
 * backend found by the port scan outranks the managed status, which decides only when the scan
 * shows nothing to attach to and nothing in the way. Reasons that a repair cannot cure are
 * recognised in one place, so the repair flag is withheld alike for managed and owned installs.
 */
#include "app/studio/preflight_outcomes.h"

#include <future>

#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::preflight {

namespace {

using managed::ManagedCliStatus;
using Kind = ManagedCliStatus::Kind;

// Leaves reason and port empty and can_auto_repair false, so a builder that sets nothing more
// offers no repair.
DesktopPreflightReport report(PreflightDisposition disposition, const ManagedCliStatus& status) {
  DesktopPreflightReport out;
  out.disposition = disposition;
  out.managed_bin = status.managed_bin();
  return out;
}

bool is_blocker_reason(std::string_view reason) {
  return reason == managed::kBusyReason || managed::is_unusable_context_reason(reason);
}

}  // namespace

std::string_view disposition_name(PreflightDisposition disposition) {
  switch (disposition) {
    case PreflightDisposition::not_installed: return "not_installed";
    case PreflightDisposition::managed_ready: return "managed_ready";
    case PreflightDisposition::managed_stale: return "managed_stale";
    case PreflightDisposition::owned_ready: return "owned_ready";
    case PreflightDisposition::owned_stale: return "owned_stale";
    case PreflightDisposition::attached_ready: return "attached_ready";
    case PreflightDisposition::external_conflict: return "external_conflict";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "not_installed";
}

// Empty fields are written as null, not left out, so all five keys are present in every encoded
// report.
base::Result<base::OrderedJson> encode_report(const DesktopPreflightReport& r) {
  base::OrderedJson out = base::OrderedJson::object();
  out["disposition"] = disposition_name(r.disposition);
  out["reason"] = r.reason ? base::OrderedJson(*r.reason) : base::OrderedJson(nullptr);
  out["port"] = r.port ? base::OrderedJson(*r.port) : base::OrderedJson(nullptr);
  out["can_auto_repair"] = r.can_auto_repair;
  if (r.managed_bin) {
    std::string text = r.managed_bin->string();
    // Checked before the path enters the document. The whole report is refused, not just this
    // field.
    if (!base::is_valid_utf8(text)) return base::err(std::string(kInvalidUtf8Path));
    out["managed_bin"] = text;
  } else {
    out["managed_bin"] = nullptr;
  }
  return out;
}

bool is_blocked_status(const ManagedCliStatus& status) {
  return (status.kind == Kind::Stale || status.kind == Kind::Unavailable) && is_blocker_reason(status.reason);
}

// A blocker explains more than the backend's own reason and replaces it: with a status of
// managed_environment_busy, that text is returned and the backend's reason appears only in the
// log.
std::string classify_stale_backend_reason(const ManagedCliStatus& status, std::string_view backend_reason) {
  if (is_blocked_status(status)) {
    log::info(kLogTarget, "Desktop preflight: stale backend ({}) reported as an unusable managed context",
              backend_reason);
    return status.reason;
  }
  return std::string(backend_reason);
}

DesktopPreflightReport managed_context_outcome(ManagedCliStatus status, backend::BackendPortVerdict scan) {
  using backend::BackendVerdictKind;
  // Tested before the status, so even a missing install gives attached_ready when a backend can be
  // attached to.
  if (scan.kind == BackendVerdictKind::attachable) {
    auto out = report(PreflightDisposition::attached_ready, status);
    out.port = scan.port;
    return out;
  }
  if (scan.kind == BackendVerdictKind::blocking) {
    auto out = report(PreflightDisposition::external_conflict, status);
    out.port = scan.port;
    out.reason = scan.code;
    return out;
  }
  switch (status.kind) {
    case Kind::Missing: return report(PreflightDisposition::not_installed, status);
    case Kind::Ready: return report(PreflightDisposition::managed_ready, status);
    case Kind::Stale: {
      auto out = report(PreflightDisposition::managed_stale, status);
      out.reason = status.reason;
      // A stale install that is busy gets false here; one that is stale for a reason outside the
      // blocker list gets true.
      out.can_auto_repair = !is_blocker_reason(status.reason);
      return out;
    }
    // Shares the managed_stale disposition with a stale install, but the repair flag keeps its
    // default of false whatever the reason.
    case Kind::Unavailable: {
      auto out = report(PreflightDisposition::managed_stale, status);
      out.reason = status.reason;
      return out;
    }
  }
  return report(PreflightDisposition::not_installed, status);
}

DesktopPreflightReport managed_blocker_outcome(const ManagedCliStatus& status, const VerifiedOwner& owner) {
  if (!owner.stale_reason) {
    auto out = report(PreflightDisposition::owned_ready, status);
    out.port = owner.port;
    return out;
  }
  auto out = report(PreflightDisposition::owned_stale, status);
  out.port = owner.port;
  out.reason = classify_stale_backend_reason(status, *owner.stale_reason);
  // Follows the same test that chose the reason above, so a report that shows a blocker as its
  // reason never offers a repair.
  out.can_auto_repair = !is_blocked_status(status);
  return out;
}

DesktopPreflightReport owned_backend_starting_outcome(const ManagedCliStatus& status, std::optional<std::uint16_t> port) {
  auto out = report(PreflightDisposition::external_conflict, status);
  out.reason = "desktop_owned_backend_starting";
  out.port = port;
  return out;
}

DesktopPreflightReport owned_backend_unmanageable_outcome(const ManagedCliStatus& status, std::uint16_t port,
                                                          std::string reason) {
  auto out = report(PreflightDisposition::external_conflict, status);
  out.reason = "desktop_owned_backend_unmanageable:" + reason;
  out.port = port;
  return out;
}

// The managed check runs on a second thread while this one scans. Both results are awaited even if
// the scan alone would settle the answer, so launch is not used after the return.
std::optional<std::uint16_t> discover_attached_port(managed::LaunchProbeSlot* launch) {
  auto status = std::async(std::launch::async, [launch] { return managed::run_managed_preflight(launch); });
  auto scan = backend::run_backend_preflight({});
  auto outcome = managed_context_outcome(status.get(), scan);
  if (outcome.disposition != PreflightDisposition::attached_ready) return std::nullopt;
  return outcome.port;
}

}  // namespace rorer_edazuri::preflight
