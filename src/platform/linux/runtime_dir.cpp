/*
 * Finds the per-user folder for runtime files and refuses one that other users could reach. The
 * system's runtime folder is preferred and must already exist; without one, a folder named after
 * the user id is created under the temporary folder.
 */
#include "platform/runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/known_folders.h"

namespace rorer_edazuri::platform {

namespace fs = std::filesystem;

namespace {

// An existing folder passes on from EEXIST to the same checks. lstat does not follow a link, so a
// symbolic link fails the directory test. Mode 0755 leaves 055 under the mask and is refused; 0700
// leaves 0.
base::Result<fs::path> checked_private_dir(const fs::path& dir, bool create) {
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::err(fmt::format("The runtime folder {} could not be created: {}.", dir.string(), std::strerror(errno)));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return base::err(fmt::format("The runtime folder {} could not be read: {}.", dir.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return base::err(fmt::format(
        "The runtime folder {} is not a private folder of this user. Remove it or set XDG_RUNTIME_DIR, then try again.",
        dir.string()));
  }
  return dir;
}

}  // namespace

base::Result<fs::path> user_runtime_dir() {
  if (auto runtime = known_folder(KnownFolder::runtime)) return checked_private_dir(*runtime, false);
  auto temp = known_folder(KnownFolder::temp);
  if (!temp) return base::err("The temporary folder could not be found. Set TMPDIR or XDG_RUNTIME_DIR and try again.");
  return checked_private_dir(*temp / fmt::format("brix-bot-{}", ::getuid()), true);
}

std::string user_identity() { return std::to_string(::getuid()); }

}  // namespace rorer_edazuri::platform
