#pragma once
// What the managed command-line tool says its backend can do: the document that
// "studio desktop-capabilities --json" prints. Every member is optional (missing or null is "not
// reported"); a member given twice, or a value of the wrong type or out of range, makes the whole
// document invalid; members of other names are ignored. Texts are kept as they are: an empty text
// is reported, not absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace rorer_edazuri::preflight::managed {

// Every line of the managed environment's checks goes to this target.
inline constexpr std::string_view kLogTarget = "rorer_edazuri::preflight::managed";

struct DesktopCapability {
  std::optional<std::uint16_t> desktop_protocol_version;
  std::optional<std::uint16_t> desktop_manageability_version;
  std::optional<bool> supports_api_only;
  std::optional<bool> supports_provision_desktop_auth;
  std::optional<bool> supports_desktop_backend_ownership;
  std::optional<std::string> desktop_auth_stale_reason;
  std::optional<bool> studio_install_ok;
  std::optional<std::string> studio_install_reason;
  std::optional<bool> llama_runtime_ok;
  std::optional<std::string> llama_runtime_reason;
  std::optional<std::string> version;

  bool operator==(const DesktopCapability&) const = default;
};

// The members of a parsed JSON value, which must be an object.
base::Result<DesktopCapability> read_desktop_capability(const base::Json& value);

// The tool's whole standard output: one document, with nothing but blanks, tabs, carriage returns
// and line feeds around it.
base::Result<DesktopCapability> parse_desktop_capability(std::string_view output);

// The eleven members in their written order, null for "not reported".
base::OrderedJson desktop_capability_json(const DesktopCapability& capability);

}  // namespace rorer_edazuri::preflight::managed
