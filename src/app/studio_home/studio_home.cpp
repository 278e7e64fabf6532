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

fs::path pointer_file(const fs::path& profile) { return vozev_dir(profile) / "desktop_studio_home"; }

PointerReading read_pointer(const fs::path& profile) {
  // The pointer is one path: a larger file is not one we wrote, and is never read whole.
  auto contents = base::read_small_file(pointer_file(profile), {base::kPointerFileLimit});
  if (!contents) return PointerReading{std::nullopt, contents.error()};
  if (!contents->has_value() || !base::is_valid_utf8(**contents)) return {};
  std::string_view text = base::trim(**contents);
  if (text.empty()) return {};
  fs::path custom{std::string(text)};
  if (!custom.is_absolute()) return {};
  if (comparable_path(custom.string()) == comparable_path(default_studio_home(profile).string())) return {};
  return PointerReading{std::move(custom), std::nullopt};
}

StudioHomeLookup::StudioHomeLookup(fs::path profile) : profile_(std::move(profile)), reading_(read_pointer(profile_)) {}

fs::path StudioHomeLookup::effective() const { return reading_.custom ? *reading_.custom : default_studio_home(profile_); }

std::optional<fs::path> read_custom_studio_home(const fs::path& profile) { return read_pointer(profile).custom; }

fs::path effective_studio_home(const fs::path& profile) { return StudioHomeLookup(profile).effective(); }

std::optional<fs::path> custom_studio_home_for_profile() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return read_custom_studio_home(*profile);
}

}  // namespace rorer_edazuri::studio_home
