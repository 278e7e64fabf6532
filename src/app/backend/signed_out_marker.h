#pragma once
// The user's desktop sign-out, kept as the file auth/.desktop_signed_out in the studio home so that
// it survives restarts: while it exists, desktop authentication answers "signed out" and never
// touches the secret or the backend.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace rorer_edazuri {
struct BackendProcess;
}

namespace rorer_edazuri::desktop_auth {

inline constexpr std::string_view kSignedOutMarkerName = ".desktop_signed_out";
inline constexpr std::string_view kDesktopSecretName = ".desktop_secret";
inline constexpr std::string_view kNoHomeDirectory = "Could not determine home directory";

// <effective studio home of the profile>/auth/<name>.
std::filesystem::path auth_file_path(const std::filesystem::path& profile, std::string_view name);
// The marker of the current user, or "Could not determine home directory".
base::Result<std::filesystem::path> signed_out_marker_path();
// Creates the marker (one byte, "1") or removes it; removing a missing marker succeeds.
base::Status set_signed_out_marker(const std::filesystem::path& path, bool signed_out);
// Whether anything exists at the marker's path; an entry that cannot be inspected counts as absent.
bool signed_out_marker_present(const std::filesystem::path& path);

// The bodies of the two commands: under the backend state's auth lock, mark or clear the sign-out.
base::Status mark_signed_out(BackendProcess& state);
base::Status clear_signed_out(BackendProcess& state);

}  // namespace rorer_edazuri::desktop_auth
