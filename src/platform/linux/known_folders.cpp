#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/fs.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

// The value of XDG_DOWNLOAD_DIR in ~/.config/user-dirs.dirs, with "$HOME" expanded.
std::optional<fs::path> user_dirs_download(const fs::path& home, const fs::path& config) {
  // The desktop's file, not ours: a link is followed, but a pipe or an outsized file is not read.
  auto text = base::read_small_file(config / "user-dirs.dirs", {base::kRecordFileLimit, base::Links::follow});
  if (!text || !text->has_value()) return std::nullopt;
  std::istringstream in(**text);
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.rfind("$HOME", 0) == 0) return home / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return fs::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> profile_dir() {
  if (auto home = absolute_env("HOME")) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> roaming_app_data_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return config;
  if (auto home = profile_dir()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> local_app_data_dir() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return data;
  if (auto home = profile_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> downloads_dir() {
  if (auto dir = absolute_env("XDG_DOWNLOAD_DIR")) return dir;
  auto home = profile_dir();
  if (!home) return std::nullopt;
  if (auto config = roaming_app_data_dir()) {
    if (auto dir = user_dirs_download(*home, *config)) return dir;
  }
  return *home / "Downloads";
}

}  // namespace rorer_edazuri::platform
