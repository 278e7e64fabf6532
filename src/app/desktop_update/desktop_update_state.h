#pragma once
// The desktop self-update's state, carried from one update command to the next: the release the
// last check found, the path of the bundle prepared and verified for it, and whether a download
// is fetching it. It lives in memory only; after a restart a check must find the release again
// (and then adopts a bundle an earlier run left, if it still verifies).
//
// Two locks, taken in this order when both are needed: `bundle_files` serialises the work on the
// prepared bundle's files (hashing, writing, removing), which never runs under `record`'s lock;
// `record` guards the three fields and is only held for short reads and changes, so the
// synchronous status command never waits for file work. Every change of `release` or of
// `bundle_path` to a new path is made while `bundle_files` is held.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/desktop_update/feed.h"
#include "base/sync.h"

namespace rorer_edazuri {

namespace desktop_updater {

class Updater;

struct DesktopUpdateRecord {
  std::optional<Release> release;
  std::optional<std::filesystem::path> bundle_path;
  bool downloading = false;
};

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

}  // namespace desktop_updater

struct DesktopUpdate {
  explicit DesktopUpdate(std::shared_ptr<const desktop_updater::Updater> updater);

  // The updater every update command uses; never null.
  const std::shared_ptr<const desktop_updater::Updater> updater;
  base::Mutex<desktop_updater::DesktopUpdateRecord> record;
  std::mutex bundle_files;
};

}  // namespace rorer_edazuri
