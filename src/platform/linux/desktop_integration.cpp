#include "platform/desktop_integration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultsGroup = "[Default Applications]";
constexpr std::string_view kLogTarget = "rorer_edazuri::desktop_integration";

base::Result<fs::path> config_home() {
  auto dir = roaming_app_data_dir();
  if (!dir) return base::err("The configuration folder is not known: set HOME or XDG_CONFIG_HOME.");
  return *dir;
}

base::Result<fs::path> applications_dir() {
  auto dir = local_app_data_dir();
  if (!dir) return base::err("The data folder is not known: set HOME or XDG_DATA_HOME.");
  return *dir / "applications";
}

std::string entry_text(const SchemeHandler& handler) {
  DesktopEntry entry;
  entry.name = handler.name;
  // xdg-open runs handlers itself where no desktop environment does, reading a quoted program
  // as part of its name.
  entry.exec = desktop_exec_value(handler.command, ProgramQuoting::when_needed);
  for (const auto& scheme : handler.schemes) entry.mime_types.push_back("x-scheme-handler/" + scheme);
  entry.no_display = true;  // a handler, not a second launcher in the menus
  return format_desktop_entry(entry);
}

// Our own entries are small files of ours; the desktop's list of default applications is read
// wherever a link takes it, but never blocked on and never read beyond a record's size.
base::Result<std::optional<std::string>> read_entry(const fs::path& path) {
  return base::read_small_file(path, {base::kRecordFileLimit});
}
base::Result<std::optional<std::string>> read_desktop_list(const fs::path& path) {
  return base::read_small_file(path, {base::kRecordFileLimit, base::Links::follow});
}

// Writes `contents` unless the file already holds exactly that (read with `read`).
base::Status write_if_changed(const fs::path& path, const std::string& contents,
                              base::Result<std::optional<std::string>> (*read)(const fs::path&) = read_entry,
                              std::uint32_t mode = 0644) {
  auto current = read(path);
  if (current && *current && **current == contents) return {};
  // What cannot be read in our entry's place (a folder, a pipe, a link) is kept aside, not replaced.
  if (!current && read == read_entry) {
    if (auto aside = base::set_aside_damaged(path, current.error(), kLogTarget); !aside) return aside;
  }
  if (auto written = base::atomic_write(path, contents, {.mode = mode}); !written) {
    return base::err(fmt::format("Could not write {}: {}", path.string(), written.error()));
  }
  return {};
}

// mimeapps.list with the default of each of `mime_types` set to `desktop_file`; every other line
// is kept as it was.
std::string with_defaults(std::string_view text, const std::vector<std::string>& mime_types,
                          const std::string& desktop_file) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  auto is_key = [](const std::string& line, const std::string& key) {
    return line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=';
  };
  std::vector<std::string> out;
  bool in_defaults = false, seen_defaults = false;
  std::size_t group_start = 0;  // the first line of the defaults group in `out`
  // Adds the keys the group lacks, before the blank lines that end it.
  auto close_defaults = [&] {
    std::size_t blanks = 0;
    while (!out.empty() && out.back().empty()) {
      out.pop_back();
      ++blanks;
    }
    for (const auto& type : mime_types) {
      bool present = false;
      for (std::size_t i = group_start; i < out.size(); ++i) present = present || out[i] == type + "=" + desktop_file + ";";
      if (!present) out.push_back(type + "=" + desktop_file + ";");
    }
    out.insert(out.end(), blanks, std::string());
  };
  for (const auto& line : lines) {
    if (!line.empty() && line.front() == '[') {
      if (in_defaults) close_defaults();
      in_defaults = line == kDefaultsGroup;
      seen_defaults = seen_defaults || in_defaults;
      out.push_back(line);
      if (in_defaults) group_start = out.size();
      continue;
    }
    if (in_defaults) {
      bool replaced = false;
      for (const auto& type : mime_types) {
        if (is_key(line, type)) {
          out.push_back(type + "=" + desktop_file + ";");
          replaced = true;
        }
      }
      if (replaced) continue;
    }
    out.push_back(line);
  }
  if (in_defaults) close_defaults();
  if (!seen_defaults) {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
    out.emplace_back(kDefaultsGroup);
    group_start = out.size();
    close_defaults();
  }
  std::string joined;
  for (const auto& line : out) joined += line + "\n";
  return joined;
}

// Where the new list is written. Dotfile managers keep mimeapps.list as a link into their own
// tree in the home folder: the link stays, and the file it leads to is replaced in its own folder.
// A link that leads nowhere, to something other than a file, to a file of another user (a system
// default, say) or out of the home folder is left alone with the reason.
struct ListDestination {
  fs::path path;
  std::uint32_t mode = 0644;
};

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return !folder.empty() && folder_end == folder.end() && path_at != path.end();
}

base::Result<ListDestination> list_destination(const fs::path& list) {
  std::error_code ec;
  const auto link = fs::symlink_status(list, ec);
  if (ec || !fs::is_symlink(link)) return ListDestination{list};
  const fs::path target = fs::canonical(list, ec);
  if (ec) {
    return base::err(fmt::format("{} is a link that leads to no file ({}); it is left as it is.", list.string(),
                                 ec.message()));
  }
  struct stat facts {};
  if (::stat(target.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) {
    return base::err(fmt::format("{} is a link to {}, which is not a regular file; it is left as it is.",
                                 list.string(), target.string()));
  }
  if (facts.st_uid != ::geteuid()) {
    return base::err(fmt::format("{} is a link to {}, which belongs to another user; it is left as it is.",
                                 list.string(), target.string()));
  }
  const auto home = profile_dir();
  const fs::path real_home = home ? fs::weakly_canonical(*home, ec) : fs::path();
  if (!home || ec || !is_inside(target, real_home)) {
    return base::err(fmt::format("{} is a link to {}, outside the home folder; it is left as it is.", list.string(),
                                 target.string()));
  }
  return ListDestination{target, static_cast<std::uint32_t>(facts.st_mode & 07777)};
}

std::optional<std::string> default_in(std::string_view text, const std::string& mime_type) {
  bool in_defaults = false;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.front() == '[') {
      in_defaults = line == kDefaultsGroup;
      continue;
    }
    if (!in_defaults || !line.starts_with(mime_type) || line.size() <= mime_type.size() ||
        line[mime_type.size()] != '=') {
      continue;
    }
    auto value = line.substr(mime_type.size() + 1);
    return std::string(value.substr(0, value.find(';')));
  }
  return std::nullopt;
}

}  // namespace

// ---- start at login ----

LoginStartEntry::LoginStartEntry(std::string id, std::optional<fs::path> autostart_dir)
    : id_(std::move(id)), dir_(std::move(autostart_dir)) {}

base::Result<fs::path> LoginStartEntry::path() const {
  if (dir_) return *dir_ / (id_ + ".desktop");
  auto config = config_home();
  if (!config) return std::move(config).take_error();
  return *config / "autostart" / (id_ + ".desktop");
}

base::Status LoginStartEntry::write(const std::string& name, const LaunchCommand& command) const {
  auto file = path();
  if (!file) return std::move(file).take_error();
  DesktopEntry entry;
  entry.name = name;
  entry.exec = desktop_exec_value(command);
  entry.extra["X-GNOME-Autostart-enabled"] = "true";
  return write_if_changed(*file, format_desktop_entry(entry));
}

base::Status LoginStartEntry::remove() const {
  auto file = path();
  if (!file) return std::move(file).take_error();
  std::error_code ec;
  fs::remove(*file, ec);
  if (ec) return base::err(fmt::format("Could not remove {}: {}.", file->string(), ec.message()));
  return {};
}

base::Result<std::optional<LaunchCommand>> LoginStartEntry::read() const {
  auto file = path();
  if (!file) return std::move(file).take_error();
  auto text = read_entry(*file);
  if (!text) return std::move(text).take_error();
  if (!*text) return std::optional<LaunchCommand>();
  auto values = desktop_entry_values(**text);
  auto exec = values.find("Exec");
  if (exec == values.end()) return base::err(fmt::format("The entry {} names no command.", file->string()));
  auto words = parse_desktop_exec_value(exec->second);
  if (!words) return base::err(fmt::format("The entry {} names a command that cannot be read: {}", file->string(), words.error()));
  LaunchCommand command{words->front(), std::vector<std::string>(words->begin() + 1, words->end())};
  return std::optional<LaunchCommand>(std::move(command));
}

// ---- link scheme ----

base::Result<std::optional<std::string>> default_handler(const std::string& mime_type) {
  auto config = config_home();
  if (!config) return std::move(config).take_error();
  auto text = read_desktop_list(*config / "mimeapps.list");
  if (!text) return std::move(text).take_error();
  if (!*text) return std::optional<std::string>();
  return default_in(**text, mime_type);
}

bool scheme_handler_registered(const SchemeHandler& handler) {
  auto dir = applications_dir();
  if (!dir) return false;
  auto current = read_entry(*dir / (handler.id + ".desktop"));
  if (!current || !*current || **current != entry_text(handler)) return false;
  for (const auto& scheme : handler.schemes) {
    auto chosen = default_handler("x-scheme-handler/" + scheme);
    if (!chosen || *chosen != handler.id + ".desktop") return false;
  }
  return true;
}

base::Status register_scheme_handler(const SchemeHandler& handler) {
  auto dir = applications_dir();
  if (!dir) return std::move(dir).take_error();
  if (auto written = write_if_changed(*dir / (handler.id + ".desktop"), entry_text(handler)); !written) return written;
  auto config = config_home();
  if (!config) return std::move(config).take_error();
  auto list = list_destination(*config / "mimeapps.list");
  if (!list) return std::move(list).take_error();
  auto text = read_desktop_list(list->path);
  if (!text) return std::move(text).take_error();
  std::vector<std::string> types;
  for (const auto& scheme : handler.schemes) types.push_back("x-scheme-handler/" + scheme);
  return write_if_changed(list->path, with_defaults(text->value_or(""), types, handler.id + ".desktop"),
                          read_desktop_list, list->mode);
}

base::Result<fs::path> running_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::err(fmt::format("Could not determine the path of the running program: {}.", ec.message()));
  return path;
}

}  // namespace rorer_edazuri::platform
