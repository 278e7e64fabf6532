#pragma once
// The user's known folders, answered by one rule each:
// - the base folders (configuration, data, cache, executables) from their XDG variable when it
//   holds an absolute path, else their place under the home folder;
// - the folders of the user's own files (desktop, documents, downloads, music, pictures, public,
//   templates, videos) from the desktop's user-dirs.dirs first, then from their XDG variable,
//   else their usual name under the home folder;
// - the home folder from HOME, else the account's entry; the runtime folder only from
//   XDG_RUNTIME_DIR; the temporary folder from TMPDIR, else /tmp.
// Every one follows the environment, so tests point them at a temporary folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rorer_edazuri::platform {

enum class KnownFolder {
  home, config, data, cache, executables, runtime, temp,
  desktop, documents, downloads, music, pictures, public_share, templates, videos,
};

// The folder, or none when it cannot be determined (no home folder, no runtime folder set).
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

inline std::optional<std::filesystem::path> profile_dir() { return known_folder(KnownFolder::home); }
// The home folder of the user's own account entry, whatever HOME says (the two differ under
// "sudo -E", in a service's environment, or when HOME was pointed elsewhere); none without one.
std::optional<std::filesystem::path> account_home_dir();
inline std::optional<std::filesystem::path> roaming_app_data_dir() { return known_folder(KnownFolder::config); }
inline std::optional<std::filesystem::path> local_app_data_dir() { return known_folder(KnownFolder::data); }
inline std::optional<std::filesystem::path> downloads_dir() { return known_folder(KnownFolder::downloads); }

// The folders a user-dirs.dirs text names, by key ("XDG_DOWNLOAD_DIR"). The file is a shell
// fragment of lines `XDG_NAME_DIR="$HOME/Name"` or `XDG_NAME_DIR="/absolute/path"`, with
// backslash escapes inside the quotes; "$HOME" alone names the home folder itself. Lines of
// any other form, relative values and values holding a NUL are skipped.
std::map<std::string, std::filesystem::path> parse_user_dirs(std::string_view text,
                                                             const std::filesystem::path& home);

}  // namespace rorer_edazuri::platform
