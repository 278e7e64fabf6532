#include "app/backend/preflight_version.h"

#include <cstdint>
#include <vector>

#include "base/text.h"

namespace rorer_edazuri::preflight::version {

std::optional<std::string> backend_version_reason(const std::optional<std::string>& version) {
  if (!version || version->empty()) return "desktop_backend_version_missing";
  std::vector<std::uint64_t> parts;
  for (std::string_view piece : base::split(*version, '.')) {
    auto value = base::parse_u64(piece);
    if (!value) return "desktop_backend_version_invalid";
    parts.push_back(*value);
  }
  if (parts.size() != 3) return "desktop_backend_version_invalid";
  if (parts < std::vector<std::uint64_t>{2026, 8, 4}) return "desktop_backend_version_too_old";
  return std::nullopt;
}

}  // namespace rorer_edazuri::preflight::version
