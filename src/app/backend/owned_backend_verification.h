#pragma once
// Proving on a running backend that it is the one an ownership record names: it answers with this
// install's id and the record's owner hash, speaks the desktop protocol, refuses a wrong desktop
// secret, and (when asked) signs in with the real secret and answers the signed-in health request.

#include <chrono>
#include <cstdint>
#include <optional>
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

LivenessProbe fetch_liveness(std::uint16_t port, std::chrono::nanoseconds timeout);

OwnedBackendCheck probe_owned_backend(const DesktopBackendOwnership& ownership,
                                      const std::vector<std::uint16_t>& ports, std::chrono::nanoseconds timeout,
                                      bool verify_desktop_login);
OwnedBackendCheck verify_owned_backend(const DesktopBackendOwnership& ownership, std::chrono::nanoseconds timeout,
                                       std::optional<std::uint16_t> port, bool verify_desktop_login);

// "404 Not Found", "500 Internal Server Error", "599 <unknown status code>".
std::string status_text(long status);

}  // namespace rorer_edazuri::desktop_backend_owner
