/*
 * Turns the tool's output into a struct of optional members, and that struct back into JSON. The
 * text is first checked to begin with an object, then parsed strictly, and then each known member
 * is read by a helper for its type. An error at any stage travels back in the Result, so a caller
 * gets either a fully checked struct or a message, not a half-filled one.
 */
#include "app/studio/desktop_capability.h"

#include <fmt/format.h>

namespace rorer_edazuri::preflight::managed {

namespace {

// The value of a member, or nothing when it is missing or null.
const base::Json* reported(const base::Json& object, std::string_view key) {
  // The returned pointer leads into the object itself, so it is good only while that object lives
  // unchanged.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Error wrong_type(std::string_view key, std::string_view expected, const base::Json& value) {
  return base::err(fmt::format("The desktop capability member {} must be {}, not {}.", key, expected,
                               base::describe_json_type(value)));
}

// A member that is not reported leaves out untouched and still succeeds, so the caller must pass
// in an empty optional. The two readers below work the same way.
base::Status read_u16(const base::Json& object, std::string_view key, std::optional<std::uint16_t>& out) {
  const base::Json* value = reported(object, key);
  if (value == nullptr) return {};
  // Only a whole number in range counts: 1.5, -1 and 70000 are not versions of anything.
  if (!value->is_number_unsigned() || value->get<std::uint64_t>() > 0xffff) {
    return wrong_type(key, "a whole number from 0 to 65535", *value);
  }
  // The range test above keeps this cast from cutting anything off: 65535 is stored whole and
  // 65536 has already been refused.
  out = static_cast<std::uint16_t>(value->get<std::uint64_t>());
  return {};
}

// Nothing is converted: the number 1 or the text "true" is an error, not a true.
base::Status read_bool(const base::Json& object, std::string_view key, std::optional<bool>& out) {
  const base::Json* value = reported(object, key);
  if (value == nullptr) return {};
  if (!value->is_boolean()) return wrong_type(key, "true or false", *value);
  out = value->get<bool>();
  return {};
}

base::Status read_text(const base::Json& object, std::string_view key, std::optional<std::string>& out) {
  const base::Json* value = reported(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return wrong_type(key, "a string", *value);
  out = value->get<std::string>();
  return {};
}

// These are the four blanks JSON itself allows between tokens. std::isspace would also let through
// a vertical tab or a form feed.
bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An absent value becomes an explicit null instead of a left-out member, so the written object has
// the same members whatever was reported.
template <class T>
base::OrderedJson optional_json(const std::optional<T>& value) {
  return value ? base::OrderedJson(*value) : base::OrderedJson(nullptr);
}

}  // namespace

base::Result<DesktopCapability> read_desktop_capability(const base::Json& value) {
  if (!value.is_object()) {
    return base::err("The desktop capability document must be a JSON object, not " + base::describe_json_type(value) +
                     ".");
  }
  DesktopCapability c;
  // The braced list runs every reader, in the order written, before the loop looks at the first
  // result. With two bad members the error names the one listed first, and the partly filled
  // struct is dropped.
  for (base::Status step : {
           read_u16(value, "desktop_protocol_version", c.desktop_protocol_version),
           read_u16(value, "desktop_manageability_version", c.desktop_manageability_version),
           read_bool(value, "supports_api_only", c.supports_api_only),
           read_bool(value, "supports_provision_desktop_auth", c.supports_provision_desktop_auth),
           read_bool(value, "supports_desktop_backend_ownership", c.supports_desktop_backend_ownership),
           read_text(value, "desktop_auth_stale_reason", c.desktop_auth_stale_reason),
           read_bool(value, "studio_install_ok", c.studio_install_ok),
           read_text(value, "studio_install_reason", c.studio_install_reason),
           read_bool(value, "llama_runtime_ok", c.llama_runtime_ok),
           read_text(value, "llama_runtime_reason", c.llama_runtime_reason),
           read_text(value, "version", c.version),
       }) {
    if (!step) return std::move(step).take_error();
  }
  return c;
}

base::Result<DesktopCapability> parse_desktop_capability(std::string_view output) {
  std::size_t start = 0;
  while (start < output.size() && is_json_blank(output[start])) ++start;
  // Anything but the object itself before it (a log line, a byte-order mark) is refused here, since
  // the JSON reader would skip some of it.
  if (start == output.size() || output[start] != '{') {
    // Empty or all-blank output ends here too. A line feed and a space before the brace are
    // skipped, while "INFO {" is refused at its first letter.
    return base::err("The desktop capability output does not begin with a JSON object.");
  }
  // Only the leading blanks are cut off; whatever follows the object is left for the strict parser
  // to judge.
  auto document = base::parse_json_strict(output.substr(start));
  if (!document) return std::move(document).take_error();
  return read_desktop_capability(*document);
}

// Reading this object back gives an equal struct, because the readers take null as not reported. A
// new member has to be added both here and in read_desktop_capability to keep that true.
base::OrderedJson desktop_capability_json(const DesktopCapability& c) {
  base::OrderedJson out = base::OrderedJson::object();
  out["desktop_protocol_version"] = optional_json(c.desktop_protocol_version);
  out["desktop_manageability_version"] = optional_json(c.desktop_manageability_version);
  out["supports_api_only"] = optional_json(c.supports_api_only);
  out["supports_provision_desktop_auth"] = optional_json(c.supports_provision_desktop_auth);
  out["supports_desktop_backend_ownership"] = optional_json(c.supports_desktop_backend_ownership);
  out["desktop_auth_stale_reason"] = optional_json(c.desktop_auth_stale_reason);
  out["studio_install_ok"] = optional_json(c.studio_install_ok);
  out["studio_install_reason"] = optional_json(c.studio_install_reason);
  out["llama_runtime_ok"] = optional_json(c.llama_runtime_ok);
  out["llama_runtime_reason"] = optional_json(c.llama_runtime_reason);
  out["version"] = optional_json(c.version);
  return out;
}

}  // namespace rorer_edazuri::preflight::managed
