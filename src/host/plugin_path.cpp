/*
 * Answers questions about folders and paths: a folder number becomes a directory of the system or
 * the application, and path strings are split, joined and tidied. The command handlers at the end
 * read their arguments from the call, pass them to the functions above, and turn the value or
 * error sentence into the call's answer. Those path functions keep no state and work on text
 * alone, so a path need not exist. Joining and normalizing give a string for any input, while
 * picking out one part of a path can fail.
 */
#include "host/plugin_path.h"

#include <fmt/format.h>

#include "host/app_handle.h"
#include "host/plugin_call.h"
#include "host/paths.h"

namespace rorer_edazuri::host {

namespace fs = std::filesystem;

namespace {

// Passes a failed lookup on with its own error sentence; the base is dereferenced only once it is
// known to hold a path.
base::Result<fs::path> joined(base::Result<fs::path> base, const std::string& child) {
  if (!base) return base;
  return *base / child;
}

}  // namespace

// Numbers 4 and 5 give the same folder, and so do 14 and 15. The log and font folders have no
// lookup of their own: they are a fixed name joined to another folder, which does not create them.
base::Result<fs::path> resolve_base_directory(const PathResolver& paths, std::uint64_t directory) {
  using platform::KnownFolder;
  auto cache = [] { return required_folder(KnownFolder::cache, "cache"); };
  switch (static_cast<BaseDirectory>(directory)) {
    case BaseDirectory::audio: return required_folder(KnownFolder::music, "music");
    case BaseDirectory::cache: return cache();
    case BaseDirectory::config: return required_folder(KnownFolder::config, "configuration");
    case BaseDirectory::data:
    case BaseDirectory::local_data: return required_folder(KnownFolder::data, "local data");
    case BaseDirectory::document: return required_folder(KnownFolder::documents, "documents");
    case BaseDirectory::download: return paths.download_dir();
    case BaseDirectory::picture: return required_folder(KnownFolder::pictures, "pictures");
    case BaseDirectory::public_dir: return required_folder(KnownFolder::public_share, "public");
    case BaseDirectory::video: return required_folder(KnownFolder::videos, "videos");
    case BaseDirectory::resource: return paths.resource_dir();
    case BaseDirectory::temp: return required_folder(KnownFolder::temp, "temporary");
    case BaseDirectory::app_config: return paths.app_config_dir();
    case BaseDirectory::app_data:
    case BaseDirectory::app_local_data: return paths.app_local_data_dir();
    case BaseDirectory::app_cache: return paths.app_cache_dir();
    case BaseDirectory::app_log: return joined(paths.app_local_data_dir(), "logs");
    case BaseDirectory::desktop: return required_folder(KnownFolder::desktop, "desktop");
    case BaseDirectory::executable: return required_folder(KnownFolder::executables, "executables");
    case BaseDirectory::font: return joined(required_folder(KnownFolder::data, "local data"), "fonts");
    case BaseDirectory::home: return paths.home_dir();
    case BaseDirectory::runtime: return required_folder(KnownFolder::runtime, "runtime");
    case BaseDirectory::template_dir: return required_folder(KnownFolder::templates, "templates");
  }
  // The switch has no default, so a number without a case, such as 0 or 24, falls out of it to
  // this error.
  return base::err(fmt::format("There is no folder numbered {}.", directory));
}

base::Result<std::string> path_basename(const std::string& path, const std::string& strip_ext) {
  // Normalizing first resolves the dots: "a/b/.." becomes "a/", whose file name is empty, and the
  // branch below then finds "a".
  auto name = fs::path(path).lexically_normal().filename().string();
  if (name.empty() || name == "." || name == "..") {
    // "a/b/" names b, as a shell's basename does.
    auto trimmed = fs::path(path).lexically_normal().parent_path().filename().string();
    // The root ends here, since its parent is itself and has no file name, and so does "..", whose
    // parent is empty.
    if (path.empty() || trimmed.empty() || trimmed == "." || trimmed == "..") {
      return base::err(fmt::format("The path \"{}\" has no file name.", path));
    }
    name = trimmed;
  }
  // The name must be longer than the extension, so stripping never leaves it empty: "report.txt"
  // without ".txt" is "report", but ".txt" stays ".txt".
  if (!strip_ext.empty() && name.size() > strip_ext.size() && name.ends_with(strip_ext)) {
    name.resize(name.size() - strip_ext.size());
  }
  return name;
}

// The path is not normalized here, so dots count as ordinary parts: "a/b/.." gives "a/b".
base::Result<std::string> path_dirname(const std::string& path) {
  fs::path p(path);
  if (p.has_filename() == false && p.has_parent_path()) p = p.parent_path();  // "a/b/" is inside "a"
  auto parent = p.parent_path();
  // A bare name such as "a" has an empty parent, and the root is its own parent; both are errors.
  if (parent.empty() || parent == p) return base::err(fmt::format("The path \"{}\" has no parent folder.", path));
  return parent.string();
}

base::Result<std::string> path_extname(const std::string& path) {
  auto ext = fs::path(path).extension().string();
  // A lone dot counts as no extension, so "name." fails, as does ".profile", whose leading dot
  // starts the name. "a.tar.gz" gives "gz".
  if (ext.size() <= 1) return base::err(fmt::format("The path \"{}\" has no extension.", path));
  return ext.substr(1);
}

std::string path_join(const std::vector<std::string>& parts) {
  fs::path out;
  for (const auto& part : parts) {
    // Appending an empty part would add a trailing separator. An absolute part replaces everything
    // joined before it.
    if (!part.empty()) out /= part;
  }
  return out.lexically_normal().string();
}

std::string path_normalize(const std::string& path) {
  if (path.empty()) return ".";
  auto normal = fs::path(path).lexically_normal().string();
  // Keep "a/b" rather than "a/b/" so results compare equal however the folder was written.
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

Plugin make_path_plugin() {
  Plugin plugin;
  plugin.name = "path";
  auto& c = plugin.commands;
  c["resolve_directory"] = [](PluginCall& call) {
    auto directory = take<std::uint64_t>(call, "directory");
    if (!directory) return;
    auto sub = take_optional<std::string>(call, "path");
    // Two optionals are nested here: the outer one is empty when reading the argument failed, the
    // inner one when no path was given.
    if (!sub) return;
    auto folder = resolve_base_directory(call.app.paths(), *directory);
    if (!folder) return (void)call.call.responder.reject(folder.error());
    // Joining an absolute path would discard the folder and answer with that path alone, so it is
    // refused before the join.
    if (*sub && fs::path(**sub).is_absolute()) {
      return (void)call.call.responder.reject(fmt::format("The path \"{}\" must be relative to the folder.", **sub));
    }
    call.call.responder.resolve(*sub ? path_join({folder->string(), **sub}) : folder->string());
  };
  c["basename"] = [](PluginCall& call) {
    auto path = take<std::string>(call, "path");
    // The extension is read only if the path was, so the single check below covers both failures.
    auto ext = path ? take_optional<std::string>(call, "ext") : std::nullopt;
    if (!ext) return;
    auto strip = ext->value_or("");
    // Pages may write "txt" or ".txt"; both strip the dot as well.
    if (!strip.empty() && strip.front() != '.') strip.insert(strip.begin(), '.');
    answer_result(call, path_basename(*path, strip));
  };
  c["dirname"] = [](PluginCall& call) {
    if (auto path = take<std::string>(call, "path")) answer_result(call, path_dirname(*path));
  };
  c["extname"] = [](PluginCall& call) {
    if (auto path = take<std::string>(call, "path")) answer_result(call, path_extname(*path));
  };
  c["is_absolute"] = [](PluginCall& call) {
    if (auto path = take<std::string>(call, "path")) call.call.responder.resolve(fs::path(*path).is_absolute());
  };
  c["normalize"] = [](PluginCall& call) {
    if (auto path = take<std::string>(call, "path")) call.call.responder.resolve(path_normalize(*path));
  };
  c["join"] = [](PluginCall& call) {
    if (auto paths = take<std::vector<std::string>>(call, "paths")) call.call.responder.resolve(path_join(*paths));
  };
  c["resolve"] = [](PluginCall& call) {
    auto paths = take<std::vector<std::string>>(call, "paths");
    if (!paths) return;
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (ec) return (void)call.call.responder.reject(fmt::format("The working folder is unknown: {}.", ec.message()));
    // The working folder goes first, so relative parts land beneath it, while an absolute part
    // takes its place: from "/home/u", "a" and "../b/" give "/home/u/b".
    std::vector<std::string> all{cwd.string()};
    all.insert(all.end(), paths->begin(), paths->end());
    call.call.responder.resolve(path_normalize(path_join(all)));
  };
  // Must follow the last registration, because a command added after this loop would be missing
  // from the manifest and its default set.
  for (const auto& [name, command] : plugin.commands) plugin.manifest.commands.push_back(name);
  plugin.manifest.default_set = plugin.manifest.commands;
  return plugin;
}

}  // namespace rorer_edazuri::host
