#pragma once
// The version gate of the studio backend: releases are numbered year.month.patch, and this shell
// needs at least 2026.8.4.

#include <optional>
#include <string>

namespace rorer_edazuri::preflight::version {

// Nothing when the version is acceptable; else "desktop_backend_version_missing",
// "desktop_backend_version_invalid" or "desktop_backend_version_too_old".
std::optional<std::string> backend_version_reason(const std::optional<std::string>& version);

}  // namespace rorer_edazuri::preflight::version
