#pragma once
// Proving on a running backend that it is the one an ownership record names: it answers with this
// install's id and the record's owner hash, speaks the desktop protocol, refuses a wrong desktop
// secret, and (when asked) signs in with the real secret and answers the signed-in health request.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "app/backend/backend_health.h"
#include "app/backend/backend_state.h"

namespace rorer_edazuri::desktop_backend_owner {

inline constexpr std::uint16_t kFirstBackendPort = 8888;
inline constexpr std::uint16_t kLastBackendPort = 8908;

// Sent only to prove that the backend refuses a wrong secret; never a valid desktop secret.
inline constexpr std::string_view kInvalidDesktopSecret = "desktop-owner-probe-wrong-secret-text";

struct Adoptable {
  process::AdoptionCandidate candidate;
};
struct Unmanageable {
  std::uint16_t port = 0;
  std::string reason;
};
struct NotFound {
  std::string reason;
};
using OwnedBackendCheck = std::variant<Adoptable, Unmanageable, NotFound>;

struct NoHealthDocument {};
// A health document, "no backend of ours there", or the error of the request.
using LivenessProbe = std::variant<DesktopLiveness, NoHealthDocument, base::Error>;

// GET /api/liveness (on 404 /api/health) within `timeout`; a stop request ends it at once.
LivenessProbe fetch_liveness(std::uint16_t port, std::chrono::nanoseconds timeout, std::stop_token stop = {});

OwnedBackendCheck probe_owned_backend(const DesktopBackendOwnership& ownership,
                                      const std::vector<std::uint16_t>& ports, std::chrono::nanoseconds timeout,
                                      bool verify_desktop_login);
OwnedBackendCheck verify_owned_backend(const DesktopBackendOwnership& ownership, std::chrono::nanoseconds timeout,
                                       std::optional<std::uint16_t> port, bool verify_desktop_login);

// The reason when the system shows that a credential's connection does not end at the recorded
// backend: the credential was not sent.
inline constexpr std::string_view kProcessMismatch = "desktop_backend_process_mismatch";

}  // namespace rorer_edazuri::desktop_backend_owner
