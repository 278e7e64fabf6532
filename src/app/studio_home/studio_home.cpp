#include "app/studio_home/studio_home.h"

#include "base/fs.h"
#include "platform/known_folders.h"
#include "base/text.h"

namespace rorer_edazuri::studio_home {

namespace fs = std::filesystem;

fs::path vozev_dir(const fs::path& profile) { return profile / ".vozev-ai"; }

fs::path default_studio_home(const fs::path& profile) { return vozev_dir(profile) / "studio"; }

std::string comparable_path(std::string_view path) {
  std::string text = base::replace_all(path, "/", "\\");
  while (text.size() > 1 && text.back() == '\\') text.pop_back();
  return base::ascii_lower(text);
}

std::optional<fs::path> read_custom_studio_home(const fs::path& profile) {
  auto contents = base::read_file_if_exists(vozev_dir(profile) / "desktop_studio_home");
  if (!contents || !contents->has_value()) return std::nullopt;
  std::string_view text = base::trim(**contents);
  if (text.empty()) return std::nullopt;
  fs::path custom{std::string(text)};
  if (!custom.is_absolute()) return std::nullopt;
  if (comparable_path(custom.string()) == comparable_path(default_studio_home(profile).string())) {
    return std::nullopt;
  }
  return custom;
}

fs::path effective_studio_home(const fs::path& profile) {
  if (auto custom = read_custom_studio_home(profile)) return *custom;
  return default_studio_home(profile);
}

std::optional<fs::path> custom_studio_home_for_profile() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return read_custom_studio_home(*profile);
}

}  // namespace rorer_edazuri::studio_home
