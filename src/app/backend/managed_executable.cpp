/*
 * Finds the studio's environment on disk, turns it into a Python command line and picks a working
 * folder for child processes. The launcher path found by the search is the input for building the
 * launch, which swaps it for the interpreter beside it. Folder choice is separate: the current
 * folder is tested against the system's folders and the APPDIR tree, and the application root
 * under the home folder is the fallback. Path containment is mostly decided on normalized text,
 * without touching the disk.
 */
#include "app/backend/managed_executable.h"

#include "app/studio_home/studio_home.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::process {

namespace {

// Does not follow a final link, so a dangling link counts as existing. A path that cannot be
// examined counts as absent.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

// Either the package folder or its installed metadata is enough.
bool studio_package_installed(const fs::path& root, const platform::VenvLayout& layout) {
  for (const fs::path& site : platform::venv_site_packages(root, layout)) {
    if (path_exists(site / "vozev_cli")) return true;
    std::error_code ec;
    // An error while listing ends the loop for this folder, and the search goes on with the next
    // one.
    for (auto it = fs::directory_iterator(site, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // 16 is the length of "vozev-" (6) plus ".dist-info" (10), so a name such as
      // vozev-1.2.dist-info passes.
      if (name.size() >= 16 && name.rfind("vozev-", 0) == 0 && name.ends_with(".dist-info")) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<fs::path> find_managed_executable(const fs::path& studio, const platform::VenvLayout& layout) {
  const fs::path roots[] = {studio / "vozev_studio", studio / ".venv"};
  using Test = bool (*)(const fs::path&, const platform::VenvLayout&);
  // Strongest evidence first: launcher with interpreter, interpreter with installed package,
  // interpreter alone, launcher alone.
  const Test passes[] = {
      [](const fs::path& r, const platform::VenvLayout& l) {
        return path_exists(platform::venv_launcher(r, l)) && path_exists(platform::venv_python(r, l));
      },
      [](const fs::path& r, const platform::VenvLayout& l) {
        return path_exists(platform::venv_python(r, l)) && studio_package_installed(r, l);
      },
      [](const fs::path& r, const platform::VenvLayout& l) { return path_exists(platform::venv_python(r, l)); },
      [](const fs::path& r, const platform::VenvLayout& l) { return path_exists(platform::venv_launcher(r, l)); },
  };
  // Passes are the outer loop, so quality beats location: a .venv with launcher and interpreter
  // wins over a vozev_studio that has just an interpreter. Swapping the loops would reverse that.
  for (Test pass : passes) {
    for (const fs::path& root : roots) {
      if (pass(root, layout)) return platform::venv_launcher(root, layout);
    }
  }
  return std::nullopt;
}

std::optional<fs::path> resolve_backend_binary() {
  auto profile = platform::profile_dir();
  if (!profile) return std::nullopt;
  return find_managed_executable(studio_home::effective_studio_home(*profile));
}

base::Result<PythonLaunch> build_python_launch(const fs::path& executable, const std::vector<std::string>& args,
                                               bool isolated, const platform::VenvLayout& layout) {
  if (!executable.has_parent_path()) return base::err("Managed BRIX Bot executable has no parent directory.");
  fs::path python = platform::python_beside(executable, layout);
  std::error_code ec;
  // Follows links, so a link to the system's Python is accepted while a dangling one is refused.
  if (!fs::is_regular_file(python, ec)) {
    return base::err("Managed Python interpreter not found beside BRIX Bot: " + python.string());
  }
  // Order matters: Python stops reading its own options at -c, and what follows the code text goes
  // to the program as its arguments. "-X utf8" and "-I" must therefore come before it.
  PythonLaunch launch{python, {"-X", "utf8"}};
  if (isolated) launch.args.push_back("-I");
  launch.args.push_back("-c");
  launch.args.push_back(std::string(kBootstrap));
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  return launch;
}

std::string normalized_path_text(std::string_view path) {
  std::string text = base::replace_all(base::utf8_lossy(path), "/", "\\");
  text = base::ascii_lower(text);  // paths of the managed environment compare ASCII-case-insensitively
  // Lower-casing came first, so "\\?\UNC\" in any case matches here. \\?\UNC\srv\share becomes
  // \\srv\share, and \\?\C:\x becomes c:\x. The longer prefix has to be tested first, because the
  // shorter one matches it too.
  if (text.rfind("\\\\?\\unc\\", 0) == 0) {
    text = "\\\\" + text.substr(8);
  } else if (text.rfind("\\\\?\\", 0) == 0) {
    text = text.substr(4);
  }
  while (!text.empty() && text.back() == '\\') text.pop_back();
  return text;
}

bool is_within_any(std::string_view path, const std::vector<std::string>& folders) {
  std::string x = normalized_path_text(path);
  for (const auto& folder : folders) {
    std::string f = normalized_path_text(folder);
    // "/" normalizes to an empty text, which would otherwise be a prefix of every absolute path.
    if (f.size() < 3) continue;
    if (x == f) return true;
    // The separator test keeps "/process" from counting as inside "/proc".
    if (x.size() > f.size() && x.compare(0, f.size(), f) == 0 && x[f.size()] == '\\') return true;
  }
  return false;
}

SystemFolders system_folders() {
  // The kernel's views and the system's program folders: no home lies there and no child runs there.
  return SystemFolders{{"/proc", "/sys", "/dev"}, {"/proc", "/sys", "/dev", "/bin", "/sbin", "/usr/bin", "/usr/sbin"}};
}

// The forbidden folders are checked before the disk is touched. With `must_exist` false, a home
// that is not there yet is accepted.
base::Result<fs::path> check_home_reachable(const std::optional<fs::path>& home, const SystemFolders& system,
                                            bool must_exist) {
  if (!home) return base::err("Could not determine the home directory");
  if (is_within_any(home->string(), system.home_forbidden)) {
    return base::err("Home directory " + home->string() + " is inside the Windows directory");
  }
  std::error_code ec;
  if (must_exist && !fs::is_directory(*home, ec)) {
    return base::err("Home directory " + home->string() + " is not reachable");
  }
  return *home;
}

base::Result<fs::path> ensure_app_root_dir(const std::optional<fs::path>& home, const SystemFolders& system,
                                           bool must_exist) {
  auto checked = check_home_reachable(home, system, must_exist);
  if (!checked) return std::move(checked).take_error();
  fs::path root = *checked / ".vozev-ai";
  std::error_code ec;
  // A file or a dangling link of this name is not created over; it fails the directory test below.
  // create_directories also makes a missing home folder, which can happen when `must_exist` is
  // false.
  if (!path_exists(root)) {
    fs::create_directories(root, ec);
    if (ec) return base::err("Failed to create " + root.string() + ": " + ec.message());
  }
  if (fs::is_directory(root, ec)) return root;
  return base::err(root.string() + " is not a directory");
}

base::Result<fs::path> resolve_working_directory() {
  SystemFolders system = system_folders();
  const std::optional<std::string> appdir = platform::environment_variable("APPDIR");
  std::error_code ec;
  fs::path current = fs::current_path(ec);
  // A current folder that cannot be read, for example because it was deleted, goes straight to the
  // fallback.
  if (!ec) {
    bool rejected = is_within_any(current.string(), system.cwd_forbidden);
    if (appdir) {
      // Component by component: /app/dir contains /app/dir/x but not /app/directory. A trailing
      // "/" names the same folder, so the empty last component it leaves is dropped.
      fs::path base_dir = fs::path(*appdir).lexically_normal();
      if (!base_dir.has_filename() && base_dir.has_relative_path()) base_dir = base_dir.parent_path();
      fs::path here = current.lexically_normal();
      auto [end_base, end_current] = std::mismatch(base_dir.begin(), base_dir.end(), here.begin(), here.end());
      // mismatch() reaching the end of the base means all its components lead the current path, so
      // the folder is inside the APPDIR tree or is its root.
      if (end_base == base_dir.end()) rejected = true;
    }
    if (!rejected) return current;
  }
  return ensure_app_root_dir(platform::profile_dir(), system, true);
}

}  // namespace rorer_edazuri::process
