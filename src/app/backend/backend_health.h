#pragma once
// The backend's health document as the ownership test reads it: strictly (a wrong type, a value
// out of range or a key given twice makes the whole document unreadable), the owner test, and the
// capabilities this shell needs of a backend it manages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend/desktop_backend_owner.h"
#include "base/result.h"

namespace rorer_edazuri::desktop_backend_owner {

struct HealthDesktopOwner {
  std::optional<std::string> kind;
  std::optional<std::string> token_sha256;
};

struct DesktopLiveness {
  std::optional<std::string> status;
  std::optional<std::string> service;
  std::optional<std::uint16_t> desktop_protocol_version;
  std::optional<std::uint16_t> desktop_manageability_version;
  std::optional<bool> supports_desktop_auth;
  std::optional<bool> supports_desktop_backend_ownership;
  std::optional<std::string> studio_root_id;
  std::optional<HealthDesktopOwner> desktop_owner;
};

// What the signed-in health answer tells.
struct HealthResponse {
  std::optional<std::string> version;
  std::optional<bool> native_path_leases_supported;
};

base::Result<DesktopLiveness> parse_liveness(std::string_view body);
base::Result<HealthResponse> parse_health_response(std::string_view body);
bool liveness_is_owned(const DesktopLiveness& liveness, const DesktopBackendMetadata& expected);
std::optional<std::string> liveness_capability_error(const DesktopLiveness& liveness);

}  // namespace rorer_edazuri::desktop_backend_owner
