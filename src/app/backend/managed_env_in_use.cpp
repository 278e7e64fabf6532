#include "app/backend/managed_env_in_use.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/process.h"
#include "platform/venv_layout.h"

namespace rorer_edazuri::process {

namespace fs = std::filesystem;

namespace {

// The paths a process runs from: its image, and the program path it was started as. A venv's
// interpreter is a link to the system's Python, so only the started path shows the environment.
std::vector<std::string> process_paths(pid_t pid) {
  std::vector<std::string> paths;
  if (auto image = platform::process_image_path(pid)) paths.push_back(image->string());
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid), std::ios::binary);
  std::string argv0;
  if (in && std::getline(in, argv0, '\0') && !argv0.empty() && argv0[0] == '/') {
    fs::path started(argv0);
    std::error_code ec;
    fs::path parent = fs::canonical(started.parent_path(), ec);
    if (!ec) paths.push_back((parent / started.filename()).string());
  }
  return paths;
}

std::string trimmed_separators(std::string text) {
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

}  // namespace

base::Result<std::string> normalize_for_process_match(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::err(fmt::format("Could not resolve managed BRIX Bot path {}: {}", path.string(), ec.message()));
  return trimmed_separators(base::utf8_lossy(resolved.string()));
}

bool path_within(std::string_view image, std::string_view folder) {
  if (image.size() < folder.size() || image.compare(0, folder.size(), folder) != 0) return false;
  return image.size() == folder.size() || image[folder.size()] == '/';
}

base::Status find_processes_using_managed_env(const fs::path& executable) {
  fs::path bin = executable.parent_path();
  if (bin.empty() || bin.parent_path().empty() || bin.parent_path() == bin) {
    return base::err("Could not determine the managed BRIX Bot environment for " + executable.string());
  }
  fs::path environment = bin.parent_path();
  fs::path root = environment.parent_path();
  if (root.empty() || root == environment) {
    return base::err("Could not determine the managed BRIX Bot root for " + executable.string());
  }
  auto env_form = normalize_for_process_match(environment);
  if (!env_form) return std::move(env_form).take_error();
  std::vector<std::string> launchers;
  fs::path launcher = root / platform::native_venv_layout().bin_dir / platform::native_venv_layout().launcher;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(launcher, ec))) {
    auto form = normalize_for_process_match(launcher);
    if (!form) return std::move(form).take_error();
    launchers.push_back(*form);
  }

  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return base::err(fmt::format("Could not inspect running processes before BRIX Bot update: {}", std::strerror(errno)));
  }
  std::optional<std::string> in_use;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    for (const std::string& path : process_paths(static_cast<pid_t>(pid))) {
      std::string form = trimmed_separators(base::utf8_lossy(path));
      bool match = path_within(form, *env_form);
      for (const auto& l : launchers) match = match || form == l;
      if (match) {
        in_use = fmt::format("The managed BRIX Bot environment is in use by {} (PID {}). Stop that process, then retry "
                             "the update.",
                             fs::path(form).filename().string(), pid);
        break;
      }
    }
    if (in_use) break;
  }
  ::closedir(proc);
  if (in_use) return base::err(*in_use);
  return {};
}

}  // namespace rorer_edazuri::process
