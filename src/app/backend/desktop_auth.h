#pragma once
// Desktop authentication: the application proves with the studio's desktop secret that it may
// sign in to its own backend. Here: the login request body shared by every caller of the login
// endpoint, and the paths of the files beside the secret.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::desktop_auth {

// {"secret":"<secret>"}, compact, with standard JSON escaping and UTF-8 left as it is.
std::string login_request_body(std::string_view secret);

// <effective studio home>/auth/<name>; nothing when the profile folder cannot be resolved.
std::optional<std::filesystem::path> auth_file_path(std::string_view name);

}  // namespace rorer_edazuri::desktop_auth
