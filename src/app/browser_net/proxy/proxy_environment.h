#pragma once
// The proxy environment variables (ALL_PROXY, HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lower-case
// twins, REQUEST_METHOD) as the proxy settings read them. Two lookups are in use and they differ on
// purpose: the settings reader's own skips an empty upper-case value for the lower-case one, while
// the standard rules take the upper-case value whenever it is set, even empty.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::browser_proxy {

// A variable's raw bytes, or nothing when it is not set. Bytes that are not valid UTF-8 are handed
// over as they are, so that "set but not valid Unicode" stays distinguishable from "not set".
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

// The process's own environment.
EnvironmentReader process_environment();

class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(EnvironmentReader read) : read_(std::move(read)) {}

  // The upper-case variable when it is set, valid Unicode and not empty; otherwise the lower-case
  // one under the same conditions; otherwise nothing.
  std::optional<std::string> proxy_env_var(std::string_view upper, std::string_view lower) const;
  // The upper-case variable when it is set and valid Unicode, even empty; otherwise the lower-case
  // one; otherwise empty text.
  std::string standard_value(std::string_view upper, std::string_view lower) const;
  // Whether the variable is set at all, whatever its bytes.
  bool is_set(std::string_view name) const;

 private:
  std::optional<std::string> valid(std::string_view name) const;

  EnvironmentReader read_;
};

}  // namespace rorer_edazuri::browser_proxy
