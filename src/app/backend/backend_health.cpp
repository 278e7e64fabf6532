/*
 * Turns the JSON bodies of the backend's health answers into records of optional fields, then
 * judges such a record. Both parsers stop at the first error, while a field that reads as absent
 * stays empty and is no error there. The two judgements give an empty field its meaning: it counts
 * as not owned, or as a capability not supported. Ownership and capabilities are separate
 * questions, so a caller that needs both has to ask both.
 */
#include "app/backend/backend_health.h"

#include <limits>

#include <fmt/format.h>

#include "base/json.h"

namespace rorer_edazuri::desktop_backend_owner {

namespace {

// The range is checked before the narrowing cast. 65535 is kept, but 65537 is an error; cast
// unchecked it would become 1 and pass for protocol version 1.
template <class T>
base::Status read_u16(const base::Json& o, std::string_view key, std::optional<T>& out) {
  auto value = base::optional_u64(o, key);
  if (!value) return std::move(value).take_error();
  if (value->has_value() && **value > std::numeric_limits<std::uint16_t>::max()) {
    return base::err(fmt::format("the field \"{}\" is out of range: {}", key, **value));
  }
  if (value->has_value()) out = static_cast<std::uint16_t>(**value);
  return {};
}

base::Status read_text(const base::Json& o, std::string_view key, std::optional<std::string>& out) {
  auto value = base::optional_string(o, key);
  if (!value) return std::move(value).take_error();
  out = *value;
  return {};
}

base::Status read_flag(const base::Json& o, std::string_view key, std::optional<bool>& out) {
  auto value = base::optional_bool(o, key);
  if (!value) return std::move(value).take_error();
  out = *value;
  return {};
}

}  // namespace

base::Result<DesktopLiveness> parse_liveness(std::string_view body) {
  auto parsed = base::parse_json_strict(body);
  if (!parsed) return std::move(parsed).take_error();
  const base::Json& o = *parsed;
  if (!o.is_object()) return base::err("the health document is not a JSON object");
  DesktopLiveness d;
  // The braced list runs all seven reads, left to right, before the loop looks at the first
  // result. With several bad fields the error returned is therefore that of the first in this
  // order.
  for (auto status : {read_text(o, "status", d.status), read_text(o, "service", d.service),
                      read_u16(o, "desktop_protocol_version", d.desktop_protocol_version),
                      read_u16(o, "desktop_manageability_version", d.desktop_manageability_version),
                      read_flag(o, "supports_desktop_auth", d.supports_desktop_auth),
                      read_flag(o, "supports_desktop_backend_ownership", d.supports_desktop_backend_ownership),
                      read_text(o, "studio_root_id", d.studio_root_id)}) {
    if (!status) return std::move(status).take_error();
  }
  // A missing or null owner still parses and leaves desktop_owner empty, which liveness_is_owned
  // refuses. Any other value that is not an object fails the whole parse.
  auto owner = o.find("desktop_owner");
  if (owner != o.end() && !owner->is_null()) {
    if (!owner->is_object()) {
      return base::err(fmt::format("the field \"desktop_owner\" must be an object, not {}",
                                   base::describe_json_type(*owner)));
    }
    HealthDesktopOwner h;
    if (auto s = read_text(*owner, "kind", h.kind); !s) return std::move(s).take_error();
    if (auto s = read_text(*owner, "token_sha256", h.token_sha256); !s) return std::move(s).take_error();
    d.desktop_owner = h;
  }
  return d;
}

base::Result<HealthResponse> parse_health_response(std::string_view body) {
  auto parsed = base::parse_json_strict(body);
  if (!parsed) return std::move(parsed).take_error();
  if (!parsed->is_object()) return base::err("the health document is not a JSON object");
  HealthResponse h;
  if (auto s = read_text(*parsed, "version", h.version); !s) return std::move(s).take_error();
  if (auto s = read_flag(*parsed, "native_path_leases_supported", h.native_path_leases_supported); !s) {
    return std::move(s).take_error();
  }
  return h;
}

// Each optional is tested before it is read, so a document with gaps gives false. The root id and
// the token hash must both equal the recorded ones; a matching service name alone is not enough.
bool liveness_is_owned(const DesktopLiveness& d, const DesktopBackendMetadata& expected) {
  if (!d.status || (*d.status != "healthy" && *d.status != "alive")) return false;
  if (!d.service || (*d.service != "Vozev UI Backend" && *d.service != "Quorvel UI Backend")) return false;
  if (!d.desktop_owner || !d.studio_root_id) return false;
  if (*d.studio_root_id != expected.studio_root_id) return false;
  if (!d.desktop_owner->kind || *d.desktop_owner->kind != kOwnerKind) return false;
  return d.desktop_owner->token_sha256 && *d.desktop_owner->token_sha256 == expected.token_sha256;
}

// The first failed check decides the code: protocol version 2 without the auth flag gives
// "desktop_protocol_incompatible". Comparing whole optionals makes an empty field fail like a
// wrong one. The protocol must be exactly 1, whereas any manageability version above 0 will do.
std::optional<std::string> liveness_capability_error(const DesktopLiveness& d) {
  if (d.desktop_protocol_version != std::optional<std::uint16_t>(1)) return "desktop_protocol_incompatible";
  if (d.supports_desktop_auth != std::optional<bool>(true)) return "desktop_auth_unsupported";
  if (!d.desktop_manageability_version || *d.desktop_manageability_version == 0) {
    return "desktop_manageability_unsupported";
  }
  if (d.supports_desktop_backend_ownership != std::optional<bool>(true)) {
    return "desktop_backend_ownership_unsupported";
  }
  return std::nullopt;
}

}  // namespace rorer_edazuri::desktop_backend_owner
