/*
 * Decides where the studio may be installed and reports the location in force. A picked folder
 * goes through the path checks, then a write probe, then validation of the studio directory
 * derived from it, and only then is recorded; the first refusal ends the chain with nothing saved.
 * Saving repeats the refusals about a running installer and an existing install under the
 * installer's lock, so an earlier go-ahead from ensure_install_location_changeable is not relied
 * on. The answer after a save is read back from the profile.
 */
#include "app/studio/studio_location.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "app/backend/managed_executable.h"
#include "app/studio_home/studio_home.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/file_facts.h"
#include "platform/process.h"

namespace rorer_edazuri::studio_home {

namespace fs = std::filesystem;

namespace {

base::Status refuse_if_installed() {
  if (process::resolve_backend_binary()) return base::err(std::string(kAlreadyInstalled));
  return {};
}

// Creates and removes a probe file in `folder`; the refusal, naming the folder and why, when
// nothing can be created there.
base::Status ensure_folder_writable(const fs::path& folder) {
  // The process id in the name keeps two running instances from colliding on one probe file.
  const fs::path probe = folder / fmt::format(".vozev-write-probe-{}", platform::current_process_id());
  // Cleared so that a value left by an earlier call is not reported as the reason; if fopen fails
  // without setting it, EACCES stands in below.
  errno = 0;
  // "x" makes the call fail on an existing file, so the probe neither truncates nor later removes
  // a file it did not create.
  std::FILE* file = std::fopen(probe.c_str(), "wxe");  // "e": close-on-exec, as every descriptor of ours
  if (!file) {
    const int error = errno != 0 ? errno : EACCES;
    return base::err(fmt::format("BRIX Bot cannot write to the folder {} ({}). Choose another folder.",
                                 base::utf8_lossy(folder.string()),
                                 std::error_code(error, std::generic_category()).message()));
  }
  std::fclose(file);
  std::error_code ignored;
  // The folder has already proved writable, so a failed removal does not change the answer.
  fs::remove(probe, ignored);
  return {};
}

}  // namespace

base::OrderedJson to_json(const StudioInstallLocation& location) {
  base::OrderedJson record = base::OrderedJson::object();
  record["path"] = location.path;
  record["is_default"] = location.is_default;
  record["can_change"] = location.can_change;
  return record;
}

base::Status ensure_install_location_changeable(InstallProcess& install) {
  if (install::is_install_running(install)) return base::err(std::string(install::kAlreadyRunning));
  return refuse_if_installed();
}

base::Status save_studio_install_location(InstallProcess& install, const fs::path& profile, const fs::path& chosen) {
  // The lock is held through the record, so no installer can start while the location changes.
  auto guard = install.data.lock();
  if (guard.was_poisoned()) return base::err(std::string(install::kPoisonedLock));
  if (guard->child) return base::err(std::string(install::kAlreadyRunning));
  if (auto installed = refuse_if_installed(); !installed) return installed;
  return record_studio_home(profile, chosen);
}

StudioInstallLocation studio_install_location(const fs::path& profile) {
  const fs::path fallback = default_studio_home(profile);
  if (auto custom = read_custom_studio_home(profile)) {
    // A recorded choice that names the default path still reports is_default as true.
    return {base::utf8_lossy(custom->string()), same_studio_path(*custom, fallback), true};
  }
  return {base::utf8_lossy(fallback.string()), true, true};
}

bool is_network_folder_text(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  if (path.starts_with(kVerbatim)) return base::starts_with_ignore_ascii_case(path.substr(kVerbatim.size()), "UNC\\");
  return path.starts_with("\\\\");
}

bool is_network_folder(const fs::path& folder) {
  if (is_network_folder_text(folder.string())) return true;
  // On Linux a share is mounted like any folder: only its file system tells. A type that cannot be
  // read is left to the write test that follows.
  auto remote = platform::remote_file_system(folder);
  if (!remote || !*remote) return false;
  log::info(kLogTarget, "[studio] {} lies on a {} file system, which counts as a network folder", folder.string(), **remote);
  return true;
}

base::Result<StudioInstallLocation> choose_picked_folder(InstallProcess& install, const fs::path& picked) {
  if (!picked.is_absolute()) return base::err("Choose a folder on a local drive.");
  if (is_network_folder(picked)) return base::err(std::string(kNetworkFolder));
  if (auto writable = ensure_folder_writable(picked); !writable) return std::move(writable).take_error();
  // The probe tested the picked folder itself; from here on the derived studio directory is what
  // gets validated and recorded.
  const fs::path studio = studio_dir_for_picked_folder(picked);
  if (auto free = validate_install_target(studio); !free) return std::move(free).take_error();
  auto profile = user_home_dir();
  if (!profile) return std::move(profile).take_error();
  if (auto saved = save_studio_install_location(install, *profile, studio); !saved) return std::move(saved).take_error();
  return studio_install_location(*profile);
}

}  // namespace rorer_edazuri::studio_home
