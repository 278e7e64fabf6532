#pragma once
// The backend preflight: which studio backend, if any, already listens on one of the usual
// loopback ports, and what it is to this application: one it may attach to, one it must leave
// alone, one that blocks, or one whose install cannot be told.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/backend/backend_client.h"
#include "app/backend/backend_health.h"
#include "base/json.h"

namespace rorer_edazuri::preflight::backend {

inline constexpr std::string_view kLogTarget = "rorer_edazuri::preflight::backend";
inline constexpr std::uint16_t kFirstPort = 8888;
inline constexpr std::uint16_t kLastPort = 8908;

// The reason for a backend that names this install but listens under another user of the computer:
// nothing of ours may attach to it or stop it.
inline constexpr std::string_view kOtherUserBackendCode = "other_user_backend_active";

// Sent only to prove that a backend refuses a wrong secret; it can never be a desktop secret.
inline constexpr std::string_view kPreflightProbeSecret = "preflight-probe-not-a-real-token";

// The owner a backend reports: kind and token_sha256, both optional.
using DesktopOwnerHealth = desktop_backend_owner::HealthDesktopOwner;

// The health document read leniently: a value of the wrong type counts as absent. This reading
// only judges what a backend on a usual port is to us; the ownership checks read the same document
// strictly (backend_health.h), since they decide what the shell may do to the backend.
struct BackendIdentity {
  std::optional<std::string> studio_root_id;
  std::optional<std::string> version;
  std::optional<std::string> desktop_auth_stale_reason;
  std::optional<DesktopOwnerHealth> desktop_owner;
  std::optional<std::uint16_t> desktop_protocol_version;
  std::optional<std::uint16_t> desktop_manageability_version;
  std::optional<bool> supports_desktop_auth;
  std::optional<bool> supports_desktop_backend_ownership;
  std::optional<bool> native_path_leases_supported;
};

enum class BackendVerdictKind : std::uint16_t { none = 0, attachable = 1, not_attachable = 2, blocking = 3, ambiguous = 4 };

struct BackendPortVerdict {
  BackendVerdictKind kind = BackendVerdictKind::none;
  std::uint16_t port = 0;
  std::optional<std::string> code;

  bool operator==(const BackendPortVerdict&) const = default;
};

// "none", "attachable", "not_attachable", "blocking", "ambiguous".
std::string_view verdict_kind_name(BackendVerdictKind kind);

// The identity fields of a parsed health document (any JSON value).
BackendIdentity read_backend_identity(const base::Json& document);
// The first missing capability as a reason code, with the backend's own stale reason and the
// version gate; nothing when the backend can serve this shell.
std::optional<std::string> capability_error_code(const BackendIdentity& identity);

// GET /api/health on the port: the identity of a healthy studio backend, or nothing.
std::optional<BackendIdentity> probe_backend_identity(const backend_client::ExchangeLimits& limits, std::uint16_t port);
std::optional<std::pair<std::uint16_t, BackendIdentity>> probe_port_task(const backend_client::ExchangeLimits& limits,
                                                                         std::uint16_t port);
// The login with the fixed probe secret; its status, or nothing when the request failed.
std::optional<long> send_invalid_secret_probe(const backend_client::ExchangeLimits& limits, std::uint16_t port);

// Probes the 21 usual ports at once and judges every backend found, in port order.
std::vector<BackendPortVerdict> check_backend_capabilities(const std::vector<std::uint16_t>& excluded_ports);
// Of the verdicts: a blocking one first, else an attachable one, else a not-attachable one; an
// ambiguous port is never chosen. Kind none when there is nothing.
BackendPortVerdict choose_verdict(const std::vector<BackendPortVerdict>& verdicts);
BackendPortVerdict run_backend_preflight(const std::vector<std::uint16_t>& excluded_ports);

}  // namespace rorer_edazuri::preflight::backend
