/*
 * Records the desktop sign-out as a marker file that is created or removed, with its mere presence
 * as the state. The two commands share set_under_lock, which takes the auth lock, finds the path
 * and then changes the file; the path-based functions take no lock themselves.
 */
#include "app/backend/signed_out_marker.h"

#include "app/backend/backend_state.h"
#include "app/studio_home/studio_home.h"
#include "base/fs.h"
#include "platform/known_folders.h"

namespace rorer_edazuri::desktop_auth {

namespace fs = std::filesystem;

namespace {

base::Status sign_out_error(const std::string& detail) {
  return base::err("Could not record the desktop sign-out: " + detail);
}

base::Status set_under_lock(BackendProcess& state, bool signed_out) {
  // The guard lives until the return, so the path lookup and the file change both happen under the
  // lock. If the lock cannot be acquired, the marker stays untouched.
  auto guard = state.auth_lock.acquire();
  if (!guard) return std::move(guard).take_error();
  auto path = signed_out_marker_path();
  if (!path) return std::move(path).take_error();
  return set_signed_out_marker(*path, signed_out);
}

}  // namespace

fs::path auth_file_path(const fs::path& profile, std::string_view name) {
  return studio_home::effective_studio_home(profile) / "auth" / std::string(name);
}

base::Result<fs::path> signed_out_marker_path() {
  auto profile = platform::profile_dir();
  if (!profile) return base::err(std::string(kNoHomeDirectory));
  return auth_file_path(*profile, kSignedOutMarkerName);
}

base::Status set_signed_out_marker(const fs::path& path, bool signed_out) {
  if (!signed_out) {
    std::error_code ec;
    // remove returns false both for a missing file and for a failure; only the failure sets the
    // error code, so clearing twice succeeds.
    if (!fs::remove(path, ec) && ec) return sign_out_error(ec.message());
    return {};
  }
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return sign_out_error(ec.message());
  }
  // Replaced whole, never written through a link that stands in its place.
  if (auto written = base::atomic_write(path, "1", {.mode = 0600}); !written) return sign_out_error(written.error());
  return {};
}

bool signed_out_marker_present(const fs::path& path) {
  // Any kind of entry counts, but only one whose metadata can be read: a dangling link does not.
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

base::Status mark_signed_out(BackendProcess& state) { return set_under_lock(state, true); }
base::Status clear_signed_out(BackendProcess& state) { return set_under_lock(state, false); }

}  // namespace rorer_edazuri::desktop_auth
