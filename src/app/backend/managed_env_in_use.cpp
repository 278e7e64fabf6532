/*
 * Looks through the process table for a program that runs from a managed environment or from the
 * launcher beside it. The environment and launcher are first resolved to link-free paths, then the
 * paths of each process are brought into the same text form and compared until the first match.
 * The result is an error status both when a process is found and when the search itself cannot be
 * done, so success means that the listing worked and nothing matched.
 */
#include "app/backend/managed_env_in_use.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/process_table.h"
#include "platform/venv_layout.h"

namespace rorer_edazuri::process {

namespace fs = std::filesystem;

namespace {

// The paths a process runs from: its image, and the program path it was started as. A venv's
// interpreter is a link to the system's Python, so only the started path shows the environment.
std::vector<std::string> process_paths(platform::ProcessId pid) {
  // If /e/bin/python links to /usr/bin/python3, the image shows the system path and the started
  // path shows /e/bin/python, which lies inside /e.
  std::vector<std::string> paths;
  if (auto image = platform::process_image_path(pid)) paths.push_back(image->string());
  auto arguments = platform::process_command_line(pid);
  // A relative program name is skipped: it depends on a working folder that is not known here.
  if (arguments && !arguments->empty() && !arguments->front().empty() && arguments->front()[0] == '/') {
    fs::path started(arguments->front());
    std::error_code ec;
    // Just the parent is resolved. Resolving the last component too would follow the interpreter's
    // link out of the environment.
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

// The path must exist, because canonical() fails otherwise.
base::Result<std::string> normalize_for_process_match(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return base::err(fmt::format("Could not resolve managed BRIX Bot path {}: {}", path.string(), ec.message()));
  return trimmed_separators(base::utf8_lossy(resolved.string()));
}

// Plain text comparison, so both sides must already be normalized. "/a/env" contains
// "/a/env/bin/x" but not "/a/env2/x", where the next character is no separator.
bool path_within(std::string_view image, std::string_view folder) {
  if (image.size() < folder.size() || image.compare(0, folder.size(), folder) != 0) return false;
  return image.size() == folder.size() || image[folder.size()] == '/';
}

base::Status find_processes_using_managed_env(const fs::path& executable) {
  fs::path bin = executable.parent_path();
  // Two levels above the executable are needed: /s/env/bin/tool gives bin /s/env/bin, environment
  // /s/env and root /s. A path too short for that is refused before any process is looked at.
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
  // symlink_status does not follow the link, so a dangling launcher link counts as present, and
  // resolving it then ends the check with an error. A launcher that is absent is simply not
  // searched for.
  if (fs::exists(fs::symlink_status(launcher, ec))) {
    auto form = normalize_for_process_match(launcher);
    if (!form) return std::move(form).take_error();
    launchers.push_back(*form);
  }

  auto pids = platform::process_ids();
  if (!pids) return base::err("Could not inspect running processes before BRIX Bot update: " + pids.error());
  std::optional<std::string> in_use;
  for (platform::ProcessId pid : *pids) {
    for (const std::string& path : process_paths(pid)) {
      // Same lossy conversion and trimming as for the environment path, so names that are not
      // valid UTF-8 still compare equal.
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
  if (in_use) return base::err(*in_use);
  return {};
}

}  // namespace rorer_edazuri::process
