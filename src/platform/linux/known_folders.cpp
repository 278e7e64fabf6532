/*
 * Answers where the user's standard folders are, from the environment, the account database and
 * the desktop's user-dirs.dirs. A request enters at known_folder and goes down one of three
 * routes: a bare variable, a base folder with a place under home, or a user folder that asks
 * user-dirs.dirs first. These routes share absolute_env, so a relative value is treated as unset
 * in each. Nothing is cached or created here: each call looks again, and a returned path may not
 * exist.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails this test too, since its first character is the terminating zero. Falling
  // back is better than resolving a relative path against whatever the working folder happens to
  // be.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> home_folder() {
  // HOME wins over the account database, so a session started with a different HOME keeps to it.
  if (auto home = absolute_env("HOME")) return home;
  return account_home_dir();
}

// A base folder: its variable, else its place under the home folder.
std::optional<fs::path> base_folder(const char* variable, const char* under_home) {
  if (auto set = absolute_env(variable)) return set;
  if (auto home = home_folder()) return *home / under_home;
  return std::nullopt;
}

std::optional<std::string> read_user_dirs_file(const fs::path& config) {
  // The desktop's file, not ours: a link is followed, but a pipe or an outsized file is not read.
  auto text = base::read_small_file(config / "user-dirs.dirs", {base::kRecordFileLimit, base::Links::follow});
  // A failed read and a read that found nothing both end here, so the caller simply moves on to
  // the next source.
  if (!text || !text->has_value()) return std::nullopt;
  return std::move(**text);
}

// A folder of the user's own files: user-dirs.dirs, its variable, its usual name under home.
std::optional<fs::path> user_folder(const char* variable, const char* usual_name) {
  auto home = home_folder();
  // Without a home folder neither "$HOME/..." entries nor the usual name can be resolved, so only
  // the variable is left.
  if (!home) return absolute_env(variable);
  if (auto config = base_folder("XDG_CONFIG_HOME", ".config")) {
    if (auto text = read_user_dirs_file(*config)) {
      auto folders = parse_user_dirs(*text, *home);
      // An entry in the file beats the environment variable of the same name, which is tried only
      // when the file has no usable entry.
      if (auto found = folders.find(variable); found != folders.end()) return found->second;
    }
  }
  if (auto set = absolute_env(variable)) return set;
  return *home / usual_name;
}

// The quoted value at the start of `rest` with its backslash escapes undone; none when the
// closing quote is missing.
std::optional<std::string> unquoted(std::string_view rest) {
  if (rest.empty() || rest.front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == '"') return value;
    // The escaped character is taken as it stands, so "a\"b" yields a"b and does not end at the
    // inner quote. A backslash as the very last character is kept, but the value then has no
    // closing quote and is refused.
    if (c == '\\' && i + 1 < rest.size()) c = rest[++i];
    value += c;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> account_home_dir() {
  // getpwuid_r: the entry is the caller's own, so threads asking at once do not share one.
  passwd entry{};
  passwd* found = nullptr;
  // The strings that entry points to live in this buffer, so the path must be built from pw_dir
  // before the function returns. An entry too large for it makes the call fail, which gives none.
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (entry.pw_dir == nullptr || entry.pw_dir[0] != '/') return std::nullopt;
  return fs::path(entry.pw_dir);
}

// Reads lines of the form XDG_..._DIR="value" and skips whatever does not fit, so one bad line
// does not lose the others. When a key occurs twice, the later usable line wins.
std::map<std::string, fs::path> parse_user_dirs(std::string_view text, const fs::path& home) {
  std::map<std::string, fs::path> folders;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    // The length test matters because prefix and suffix may overlap: "XDG_DIR" passes both checks
    // with 7 characters, and "XDG__DIR" has 8 with nothing in between.
    if (!key.starts_with("XDG_") || !key.ends_with("_DIR") || key.size() <= 8) continue;
    auto value = unquoted(line.substr(equals + 1));
    if (!value || value->find('\0') != std::string::npos) continue;
    std::string_view v = *value;
    if (v == "$HOME" || v.starts_with("$HOME/")) {
      // Drops "$HOME" and then the slashes after it. With a slash left, the rest would be an
      // absolute path, and joining it to home would discard home: "$HOME/Music" must become home /
      // "Music".
      v.remove_prefix(5);
      while (!v.empty() && v.front() == '/') v.remove_prefix(1);
      folders[std::string(key)] = v.empty() ? home : home / fs::path(v);
    } else if (v.starts_with("/")) {
      folders[std::string(key)] = fs::path(v);
    }
  }
  return folders;
}

std::optional<fs::path> known_folder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::home: return home_folder();
    case KnownFolder::config: return base_folder("XDG_CONFIG_HOME", ".config");
    case KnownFolder::data: return base_folder("XDG_DATA_HOME", ".local/share");
    case KnownFolder::cache: return base_folder("XDG_CACHE_HOME", ".cache");
    case KnownFolder::executables: return base_folder("XDG_BIN_HOME", ".local/bin");
    // No fallback under home here: without the variable the caller gets none.
    case KnownFolder::runtime: return absolute_env("XDG_RUNTIME_DIR");
    case KnownFolder::temp: {
      std::error_code ec;
      auto temp = fs::temp_directory_path(ec);
      if (ec) return std::nullopt;
      return temp;
    }
    case KnownFolder::desktop: return user_folder("XDG_DESKTOP_DIR", "Desktop");
    case KnownFolder::documents: return user_folder("XDG_DOCUMENTS_DIR", "Documents");
    case KnownFolder::downloads: return user_folder("XDG_DOWNLOAD_DIR", "Downloads");
    case KnownFolder::music: return user_folder("XDG_MUSIC_DIR", "Music");
    case KnownFolder::pictures: return user_folder("XDG_PICTURES_DIR", "Pictures");
    case KnownFolder::public_share: return user_folder("XDG_PUBLICSHARE_DIR", "Public");
    case KnownFolder::templates: return user_folder("XDG_TEMPLATES_DIR", "Templates");
    case KnownFolder::videos: return user_folder("XDG_VIDEOS_DIR", "Videos");
  }
  return std::nullopt;
}

}  // namespace rorer_edazuri::platform
