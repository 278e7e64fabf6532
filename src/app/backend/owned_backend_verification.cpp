/*
 * Takes an ownership record and a list of ports and decides which single port, if any, answers as
 * the recorded backend. Liveness requests run side by side, one task per port; their answers are
 * read in list order, and ports that show the record's owner then go through the later checks one
 * after another. A port that fails the owner test is passed over, but one that passes it and fails
 * a later check ends the whole verification. One passing port gives an Adoptable; none or several
 * give a NotFound with the reason.
 */
#include "app/backend/owned_backend_verification.h"

#include <future>

#include <fmt/format.h>

#include "app/backend/backend_client.h"
#include "app/backend/preflight_version.h"
#include "base/log.h"

namespace rorer_edazuri::desktop_backend_owner {

namespace {

using backend_client::ExchangeLimits;

// The login proof's own requests are bounded apart from the caller's probe time-out.
constexpr std::chrono::seconds kLoginProofTimeout{2};

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Every check after the owner test, for one port: nothing with a note when the port passes, or
// the reason that stops the whole verification.
struct PortPassed {
  // A reason code for a shortcoming that does not prevent adoption; it travels on into the
  // AdoptionCandidate.
  std::optional<std::string> note;
};
using PortVerdict = std::variant<PortPassed, std::string>;

// The order matters: the real secret is read only after the port has refused the wrong one.
// Without `verify_desktop_login` the function stops before that read, so the version and native
// path lease checks are not made and the pass carries no note.
PortVerdict check_owned_port(const DesktopBackendOwnership& ownership, std::uint16_t port,
                             const DesktopLiveness& liveness, std::chrono::nanoseconds timeout,
                             bool verify_desktop_login) {
  if (auto code = liveness_capability_error(liveness)) return *code;

  // Only a 401 counts as a refusal. A 200, a 404 and a failed request all end in the same code.
  auto probe = backend_client::invalid_secret_login(port, kInvalidDesktopSecret, ExchangeLimits::within(timeout));
  if (!probe.ok() || probe.answer->status != 401) return std::string("desktop_login_probe_failed");
  if (!verify_desktop_login) return PortPassed{};

  auto secret = read_desktop_secret();
  // Two layers are tested: the outer one fails when the read itself failed, the inner one is empty
  // when the read worked but found no secret.
  if (!secret) return secret.error();
  if (!secret->has_value()) return std::string("desktop_auth_secret_missing");
  // The owner hash is public, so an impostor can echo it: the secret and the credential travel
  // only on connections that the system shows to end at the recorded backend process.
  backend_client::Recipient recipient{ownership.metadata.backend_pid};
  auto limits = ExchangeLimits::within(kLoginProofTimeout);
  auto login = backend_client::desktop_login(port, **secret, recipient, limits);
  if (!login.ok()) {
    if (login.kind == backend_client::FailureKind::refused_recipient) return std::string(kProcessMismatch);
    return std::string("desktop_auth_secret_probe_failed");
  }
  // The wrong secret has already drawn a 401, so a 401 here means that the backend checks secrets
  // and does not accept this one. Other statuses outside 200 to 299 are put into the reason text.
  if (login.answer->status == 401) return std::string("desktop_auth_secret_rejected");
  if (!is_2xx(login.answer->status)) {
    return "desktop_auth_secret_probe_http_" + backend_client::status_text(login.answer->status);
  }
  auto credential = backend_client::credential_from_login(login.answer->body, **secret);
  if (!credential) return credential.error();

  // A login answer alone is not enough: the credential must also open a signed-in request, and the
  // version and lease support are taken from that answer, not from the earlier liveness document.
  auto health = backend_client::send_with_credential(port, "GET", "/api/health", *credential, recipient, limits);
  if (!health.ok()) {
    if (health.kind == backend_client::FailureKind::refused_recipient) return std::string(kProcessMismatch);
    return health.error;
  }
  if (health.answer->status == 401 || health.answer->status == 403) return std::string("desktop_auth_token_rejected");
  if (!is_2xx(health.answer->status)) return std::string("desktop_auth_health_unverified");
  auto document = parse_health_response(health.answer->body);
  if (!document) return document.error();
  if (!document->version || document->version->empty()) return std::string("desktop_auth_health_unverified");
  auto reason = preflight::version::backend_version_reason(document->version);
  // Too old is the one version reason that still passes, as a note. It is returned before the
  // lease test, so an old backend without lease support reports only its version.
  if (reason == "desktop_backend_version_too_old") return PortPassed{*reason};
  if (reason) return *reason;
  if (document->native_path_leases_supported == std::optional<bool>(true)) return PortPassed{};
  return PortPassed{std::string("native_path_leases_unsupported")};
}

}  // namespace

// A 404 on the first path moves on to the second; any other status outside 200 to 299 ends the
// search, so a 500 from /api/liveness gives NoHealthDocument without asking /api/health. A 2xx
// body that cannot be read is an error instead, which the caller logs.
LivenessProbe fetch_liveness(std::uint16_t port, std::chrono::nanoseconds timeout, std::stop_token stop) {
  auto limits = ExchangeLimits::within(timeout);
  for (std::string_view path : {"/api/liveness", "/api/health"}) {
    auto answer = backend_client::exchange(port, "GET", path, {}, {}, limits, stop);
    if (!answer.ok()) return base::err(answer.error);
    if (answer.answer->status == 404 && path == "/api/liveness") continue;
    if (!is_2xx(answer.answer->status)) return NoHealthDocument{};
    auto liveness = parse_liveness(answer.answer->body);
    if (!liveness) return std::move(liveness).take_error();
    return *liveness;
  }
  return NoHealthDocument{};
}

OwnedBackendCheck probe_owned_backend(const DesktopBackendOwnership& ownership,
                                      const std::vector<std::uint16_t>& ports, std::chrono::nanoseconds timeout,
                                      bool verify_desktop_login) {
  // Every probe starts before the first is awaited, so a scan of many ports costs about one time-out.
  // The probes still running when the verification ends (an early stop) are cancelled, not waited
  // out: leaving this scope requests the stop before the futures are joined.
  std::stop_source cancel;
  std::vector<std::pair<std::uint16_t, std::future<LivenessProbe>>> probes;
  struct CancelOnExit {
    std::stop_source& source;
    ~CancelOnExit() { source.request_stop(); }
  };
  for (std::uint16_t port : ports) {
    probes.emplace_back(port, std::async(std::launch::async, [port, timeout, stop = cancel.get_token()] {
                          return fetch_liveness(port, timeout, stop);
                        }));
  }
  // Locals are destroyed in reverse order, so this must stay declared after `probes`. Futures from
  // std::async block in their destructors, and with the order swapped they would be waited out
  // before the stop was requested.
  CancelOnExit cancel_on_exit{cancel};
  struct Passed {
    std::uint16_t port;
    std::optional<std::string> note;
  };
  std::vector<Passed> candidates;
  bool owner_mismatch_seen = false;
  for (auto& [port, future] : probes) {
    LivenessProbe result = future.get();
    if (std::holds_alternative<NoHealthDocument>(result)) continue;
    if (auto* error = std::get_if<base::Error>(&result)) {
      log::warn(kLogTarget, "Desktop-owned backend probe skipped port {} after liveness error: {}", port,
                error->message);
      continue;
    }
    const auto& liveness = std::get<DesktopLiveness>(result);
    if (!liveness_is_owned(liveness, ownership.metadata)) {
      // Remembered only to choose the reason when no port passes: a backend with another owner was
      // seen, as opposed to none at all.
      owner_mismatch_seen = true;
      continue;
    }
    PortVerdict verdict = check_owned_port(ownership, port, liveness, timeout, verify_desktop_login);
    // This wins over ports that have already passed: if 8888 passes and 8890 fails here, the
    // result is Unmanageable for 8890.
    if (auto* reason = std::get_if<std::string>(&verdict)) return Unmanageable{port, *reason};
    candidates.push_back(Passed{port, std::get<PortPassed>(verdict).note});
  }
  if (candidates.empty()) {
    return NotFound{owner_mismatch_seen ? "owned_backend_owner_mismatch" : "owned_backend_not_found"};
  }
  // With 8888 and 8891 both passing, neither is preferred and nothing is adopted.
  if (candidates.size() > 1) return NotFound{"owned_backend_ambiguous"};
  process::AdoptionCandidate candidate{ownership, candidates[0].note, ownership.metadata.generation,
                                       ownership.metadata.backend_pid, candidates[0].port};
  return Adoptable{std::move(candidate)};
}

OwnedBackendCheck verify_owned_backend(const DesktopBackendOwnership& ownership, std::chrono::nanoseconds timeout,
                                       std::optional<std::uint16_t> port, bool verify_desktop_login) {
  std::vector<std::uint16_t> ports;
  if (port) {
    ports.push_back(*port);
  } else {
    // Both ends are included, so this lists 21 ports, 8888 to 8908.
    for (std::uint16_t p = kFirstBackendPort; p <= kLastBackendPort; ++p) ports.push_back(p);
  }
  return probe_owned_backend(ownership, ports, timeout, verify_desktop_login);
}

}  // namespace rorer_edazuri::desktop_backend_owner
