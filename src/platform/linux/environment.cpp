/*
 * Looks up an environment variable and returns a copy, keeping an unset one (nullopt) apart from
 * an empty one.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace rorer_edazuri::platform {

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe): never written
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace rorer_edazuri::platform
