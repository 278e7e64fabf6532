/*
 * Reads variables through the reader it is given and turns raw bytes into usable text. Both value
 * lookups go through one UTF-8 check, while the set test skips it.
 */
#include "app/browser_net/proxy/proxy_environment.h"

#include "base/text.h"
#include "platform/environment.h"

namespace rorer_edazuri::browser_proxy {

EnvironmentReader process_environment() {
  return [](const std::string& name) { return platform::environment_variable(name); };
}

std::optional<std::string> ProxyEnvironment::valid(std::string_view name) const {
  auto value = read_(std::string(name));
  if (!value || !base::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> ProxyEnvironment::proxy_env_var(std::string_view upper, std::string_view lower) const {
  for (auto name : {upper, lower}) {
    auto value = valid(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string ProxyEnvironment::standard_value(std::string_view upper, std::string_view lower) const {
  // A value that is not valid UTF-8 counts as unset, so the lower-case one is still tried. An
  // empty upper-case value ends the search here, where proxy_env_var would go on.
  if (auto value = valid(upper)) return std::move(*value);
  return valid(lower).value_or(std::string());
}

bool ProxyEnvironment::is_set(std::string_view name) const { return read_(std::string(name)).has_value(); }

}  // namespace rorer_edazuri::browser_proxy
