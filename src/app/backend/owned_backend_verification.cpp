#include "app/backend/owned_backend_verification.h"

#include <future>

#include <fmt/format.h>

#include "app/backend/desktop_auth.h"
#include "app/backend/loopback_exchange.h"
#include "app/backend/secret_recipient.h"
#include "app/shell/http_client_cache.h"
#include "app/studio/preflight_version.h"
#include "base/log.h"
#include "base/text.h"

namespace rorer_edazuri::desktop_backend_owner {

namespace {

std::string url(std::uint16_t port, std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port, path); }

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Every check after the owner test, for one port: nothing with a note when the port passes, or
// the reason that stops the whole verification.
struct PortPassed {
  std::optional<std::string> note;
};
using PortVerdict = std::variant<PortPassed, std::string>;

bool has_control_character(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

PortVerdict check_owned_port(const DesktopBackendOwnership& ownership, std::uint16_t port,
                             const DesktopLiveness& liveness, std::chrono::nanoseconds timeout,
                             bool verify_desktop_login) {
  if (auto code = liveness_capability_error(liveness)) return *code;

  auto probe_client = main::http_client_for_timeout(timeout);
  if (!probe_client) return std::string("desktop_login_probe_failed");
  auto probe = probe_client->post(url(port, "/api/auth/desktop-login"),
                                  desktop_auth::login_request_body(kInvalidDesktopSecret),
                                  {{"Content-Type", "application/json"}});
  if (!probe || probe->status != 401) return std::string("desktop_login_probe_failed");
  if (!verify_desktop_login) return PortPassed{};

  // The owner hash is public, so an impostor can echo it: the secret goes only to a listener that
  // the system shows to be the recorded backend process or one of its children.
  auto recipient = check_secret_recipient(port, ownership.metadata.backend_pid);
  if (recipient.kind != SecretRecipient::Kind::ours) return std::string("desktop_backend_process_mismatch");

  auto secret = read_desktop_secret();
  if (!secret) return secret.error();
  if (!secret->has_value()) return std::string("desktop_auth_secret_missing");
  auto client = main::http_client_for_timeout(std::chrono::seconds(2));
  if (!client) return client.error();
  auto login = client->post(url(port, "/api/auth/desktop-login"), desktop_auth::login_request_body(**secret),
                            {{"Content-Type", "application/json"}});
  if (!login) return std::string("desktop_auth_secret_probe_failed");
  if (login->status == 401) return std::string("desktop_auth_secret_rejected");
  if (!is_2xx(login->status)) return "desktop_auth_secret_probe_http_" + status_text(login->status);
  std::pair<std::string, std::string> credential;
  auto outcome = parse_login_response(login->body, **secret);
  if (auto* token = std::get_if<TokenOutcome>(&outcome)) {
    credential = {"Authorization", "Bearer " + token->access_token};
  } else if (auto* multi = std::get_if<MultiLoginOutcome>(&outcome)) {
    credential = {"X-Desktop-Secret", multi->secret};
  } else {
    return std::get<InvalidOutcome>(outcome).reason;
  }

  // A header value with a line break would let the credential rewrite the request.
  if (has_control_character(credential.second)) {
    return std::string("The sign-in credential holds a control character and cannot be sent in a request header.");
  }
  auto health = client->get(url(port, "/api/health"), {credential});
  if (!health) return health.error();
  if (health->status == 401 || health->status == 403) return std::string("desktop_auth_token_rejected");
  if (!is_2xx(health->status)) return std::string("desktop_auth_health_unverified");
  auto document = parse_health_response(health->body);
  if (!document) return document.error();
  if (!document->version || document->version->empty()) return std::string("desktop_auth_health_unverified");
  auto reason = preflight::version::backend_version_reason(document->version);
  if (reason == "desktop_backend_version_too_old") return PortPassed{*reason};
  if (reason) return *reason;
  if (document->native_path_leases_supported == std::optional<bool>(true)) return PortPassed{};
  return PortPassed{std::string("native_path_leases_unsupported")};
}

}  // namespace

std::string status_text(long status) {
  static const std::pair<long, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {301, "Moved Permanently"},
      {302, "Found"}, {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {413, "Payload Too Large"}, {415, "Unsupported Media Type"}, {418, "I'm a teapot"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return fmt::format("{} {}", status, reason);
  }
  return fmt::format("{} <unknown status code>", status);
}

LivenessProbe fetch_liveness(std::uint16_t port, std::chrono::nanoseconds timeout) {
  auto client = main::http_client_for_timeout(timeout);
  if (!client) return std::move(client).take_error();
  for (std::string_view path : {"/api/liveness", "/api/health"}) {
    auto answer = client->get(url(port, path));
    if (!answer) return std::move(answer).take_error();
    if (answer->status == 404 && path == "/api/liveness") continue;
    if (!is_2xx(answer->status)) return NoHealthDocument{};
    auto liveness = parse_liveness(answer->body);
    if (!liveness) return std::move(liveness).take_error();
    return *liveness;
  }
  return NoHealthDocument{};
}

OwnedBackendCheck probe_owned_backend(const DesktopBackendOwnership& ownership,
                                      const std::vector<std::uint16_t>& ports, std::chrono::nanoseconds timeout,
                                      bool verify_desktop_login) {
  // Every probe starts before the first is awaited, so a scan of many ports costs about one time-out.
  std::vector<std::pair<std::uint16_t, std::future<LivenessProbe>>> probes;
  for (std::uint16_t port : ports) {
    probes.emplace_back(port, std::async(std::launch::async, [port, timeout] { return fetch_liveness(port, timeout); }));
  }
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
      owner_mismatch_seen = true;
      continue;
    }
    PortVerdict verdict = check_owned_port(ownership, port, liveness, timeout, verify_desktop_login);
    if (auto* reason = std::get_if<std::string>(&verdict)) return Unmanageable{port, *reason};
    candidates.push_back(Passed{port, std::get<PortPassed>(verdict).note});
  }
  if (candidates.empty()) {
    return NotFound{owner_mismatch_seen ? "owned_backend_owner_mismatch" : "owned_backend_not_found"};
  }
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
    for (std::uint16_t p = kFirstBackendPort; p <= kLastBackendPort; ++p) ports.push_back(p);
  }
  return probe_owned_backend(ownership, ports, timeout, verify_desktop_login);
}

}  // namespace rorer_edazuri::desktop_backend_owner
