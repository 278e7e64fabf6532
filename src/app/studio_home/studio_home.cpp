#include "app/studio_home/studio_home.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/venv_layout.h"

namespace rorer_edazuri::studio_home {

namespace {

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // links followed; a folder of that name does not count
}

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Writes `text` to a new file at `path` (an older file of that name is removed first, so a link
// left there is replaced, never written through).
base::Status write_new_file(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::remove(path, ec);
  std::FILE* file = std::fopen(path.c_str(), "wxe");  // "e": close-on-exec, as every descriptor of ours
  if (!file) return base::err(std::error_code(errno, std::generic_category()).message());
  bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  int write_error = written ? 0 : errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    write_error = errno;
  }
  if (!written) return base::err(std::error_code(write_error, std::generic_category()).message());
  return {};
}

}  // namespace

PathRules native_path_rules() {
  return platform::native_venv_layout().bin_dir == platform::kWindowsVenv.bin_dir ? PathRules::windows
                                                                                   : PathRules::posix;
}

fs::path vozev_dir(const fs::path& profile) { return profile / ".vozev-ai"; }

fs::path profile_studio_home(const fs::path& profile) { return vozev_dir(profile) / "studio"; }

fs::path new_install_home(const fs::path& profile) { return profile / ".brix-bot" / "studio"; }

fs::path default_studio_home(const fs::path& profile) {
  const fs::path studio = profile_studio_home(profile);
  if (metadata_readable(studio / "vozev_studio")) return studio;
  const auto& layout = platform::native_venv_layout();
  const fs::path bin = studio / layout.bin_dir;
  for (const fs::path& marker : {studio / ".vozev-studio-owned", studio / "share" / "studio.conf",
                                 bin / std::string(layout.launcher), bin / "vozev.cmd"}) {
    if (regular_file_at(marker)) return studio;
  }
  return new_install_home(profile);
}

std::string comparable_path(std::string_view path, PathRules rules) {
  std::string text = base::utf8_lossy(path);
  if (rules == PathRules::windows) {
    text = base::replace_all(text, "/", "\\");
    while (!text.empty() && text.back() == '\\') text.pop_back();
    return base::ascii_lower(text);
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool same_studio_path(const fs::path& a, const fs::path& b, PathRules rules) {
  return comparable_path(a.string(), rules) == comparable_path(b.string(), rules);
}

fs::path pointer_file(const fs::path& profile) { return vozev_dir(profile) / kPointerFileName; }

PointerReading read_pointer(const fs::path& profile) {
  // The pointer is one path: a larger file is not one we wrote, and is never read whole.
  auto contents = base::read_small_file(pointer_file(profile), {base::kPointerFileLimit});
  if (!contents) return PointerReading{std::nullopt, contents.error()};
  if (!contents->has_value()) return {};
  const auto junk = [&] {
    return PointerReading{std::nullopt, fmt::format("{} does not hold the path of a folder.", pointer_file(profile).string())};
  };
  if (!base::is_valid_utf8(**contents)) return junk();
  std::string_view text = base::trim(**contents);
  if (text.empty()) return {};
  fs::path custom{std::string(text)};
  if (!custom.is_absolute()) return junk();
  if (same_studio_path(custom, profile_studio_home(profile))) return {};
  return PointerReading{std::move(custom), std::nullopt};
}

StudioHomeLookup::StudioHomeLookup(fs::path profile) : profile_(std::move(profile)), reading_(read_pointer(profile_)) {}

fs::path StudioHomeLookup::effective() const { return reading_.custom ? *reading_.custom : profile_studio_home(profile_); }

std::optional<fs::path> read_custom_studio_home(const fs::path& profile) { return read_pointer(profile).custom; }

fs::path effective_studio_home(const fs::path& profile) { return StudioHomeLookup(profile).effective(); }

std::optional<fs::path> custom_studio_home_for_profile() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return read_custom_studio_home(*profile);
}

base::Result<fs::path> user_home_dir() {
  auto profile = platform::profile_dir();
  if (!profile) return base::err("Could not determine home directory");
  return *profile;
}

fs::path studio_dir_for_picked_folder(const fs::path& picked) {
  fs::path trimmed = picked;
  // "D:\Tools\" names the folder Tools; a root has no name at all.
  if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  std::string name = trimmed.has_relative_path() ? trimmed.filename().string() : std::string();
  for (std::string_view own : {"vozev", "brix-bot", ".vozev-ai", ".brix-bot"}) {
    if (base::equals_ignore_ascii_case(name, own)) return picked / "studio";
  }
  return picked / "BRIX-Bot" / "studio";
}

namespace {

// What the shell itself leaves in a studio folder before anything is installed there: its log
// with the rotated copy, the folder of its phase logs, its capability cache and the signed-out
// marker. None of them makes a folder "not free": the first failed install into a folder leaves
// exactly these behind, and a retry must not be refused for them.
bool shell_own_entry(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  std::error_code ec;
  if (name == "logs") return entry.is_directory(ec);
  if (name == "tauri.log" || name == "tauri.log.1" || name == "desktop_capability_cache.json") {
    return entry.is_regular_file(ec);
  }
  if (name == "auth" && entry.is_directory(ec)) {
    fs::directory_iterator inside(entry.path(), ec);
    if (ec) return false;
    for (const auto& held : inside) {
      if (held.path().filename() != ".desktop_signed_out") return false;
    }
    return true;
  }
  return false;
}

constexpr std::size_t kRefusalNamesLogged = 10;

}  // namespace

base::Status validate_install_target(const fs::path& target) {
  std::error_code ec;
  fs::directory_iterator entries(target, ec);
  if (ec) return {};  // a folder that cannot be listed (or does not exist) holds nothing of ours
  std::vector<std::string> others;
  std::size_t other_count = 0;
  for (; entries != fs::directory_iterator(); entries.increment(ec)) {
    if (ec) break;
    if (shell_own_entry(*entries)) continue;
    if (others.size() < kRefusalNamesLogged) others.push_back(base::utf8_lossy(entries->path().filename().string()));
    ++other_count;
  }
  // An entry that could not be read counts as another file.
  if (ec) ++other_count;
  if (other_count == 0) return {};
  for (const fs::path& marker : {target / ".vozev-studio-owned", target / "share" / "studio.conf",
                                 target / "vozev_studio" / ".vozev-studio-owned"}) {
    if (regular_file_at(marker)) return {};
  }
  const std::string shown = base::utf8_lossy(target.string());
  const std::string more = other_count > others.size() ? fmt::format(" and {} more", other_count - others.size()) : "";
  log::warn(kLogTarget, "{} is not free for an install: it holds {}{}", shown,
            others.empty() ? std::string("an entry that cannot be read") : fmt::format("{}", fmt::join(others, ", ")),
            more);
  return base::err(fmt::format("{} already contains other files. Choose another folder.", shown));
}

base::Status record_studio_home(const fs::path& profile, const fs::path& chosen) {
  const fs::path pointer = pointer_file(profile);
  std::error_code ec;
  if (same_studio_path(chosen, profile_studio_home(profile))) {
    fs::remove(pointer, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::err("Could not reset the install location: " + ec.message());
    }
    return {};
  }
  if (!pointer.has_parent_path()) return base::err("Could not resolve the BRIX Bot folder.");
  fs::create_directories(pointer.parent_path(), ec);
  if (ec) return base::err("Could not save the install location: " + ec.message());
  const fs::path temporary =
      pointer.parent_path() / fmt::format("{}.tmp-{}", kPointerFileName, platform::current_process_id());
  auto written = write_new_file(temporary, base::utf8_lossy(chosen.string()));
  if (written) {
    fs::rename(temporary, pointer, ec);
    if (ec) written = base::err(ec.message());
  }
  if (!written) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return base::err("Could not save the install location: " + written.error());
  }
  return {};
}

}  // namespace rorer_edazuri::studio_home
