/*
 * Adapts the desktop updater to the host's plugin interface, translating results, progress
 * callbacks and errors. A check puts the release it found into a handle inside the returned update
 * info; download and install unwrap that handle to learn which release is meant. The info from a
 * check must therefore come back with its handle intact, as the service itself remembers no past
 * check.
 */
#include "app/desktop_update/updater_plugin_service.h"

#include "app/desktop_update/updater.h"

namespace rorer_edazuri::desktop_updater {

namespace {

// Owns a copy of the release, so it outlives the result of the check that made it.
struct ReleaseHandle final : host::UpdateRelease {
  explicit ReleaseHandle(Release release) : release(std::move(release)) {}
  const Release release;
};

class UpdaterService final : public host::UpdaterService {
 public:
  explicit UpdaterService(std::shared_ptr<const Updater> updater) : updater_(std::move(updater)) {}

  base::Result<std::optional<host::UpdateInfo>> check() override {
    auto found = updater_->check();
    if (!found) return std::move(found).take_error();
    // Finding no update is a success with an empty optional, not an error.
    if (!*found) return std::optional<host::UpdateInfo>{};
    const Release& release = **found;
    // A release whose date can't be turned into text fails the whole check.
    auto date = release_date_text(release);
    if (!date) return std::move(date).take_error();
    host::UpdateInfo info;
    info.version = release.version;
    info.current_version = release.current_version;
    info.date = *date;
    info.body = release.notes;
    info.raw_json = release.raw_json;
    info.release = std::make_shared<ReleaseHandle>(release);
    return std::optional<host::UpdateInfo>{std::move(info)};
  }

  base::Result<std::vector<std::uint8_t>> download(const host::UpdateInfo& update,
                                                   const host::DownloadProgress& progress) override {
    auto release = release_of(update);
    if (!release) return std::move(release).take_error();
    DownloadCallbacks callbacks;
    // Both lambdas hold `progress` by reference, so they must not run after this call returns.
    // Either host callback may be unset.
    callbacks.started = [&](std::optional<std::uint64_t> total) {
      if (progress.started) progress.started(total);
    };
    callbacks.piece = [&](std::uint64_t piece, std::optional<std::uint64_t>) {
      if (progress.chunk) progress.chunk(piece);
    };
    return updater_->download(**release, callbacks);
  }

  base::Status install(host::AppHandle& app, const host::UpdateInfo& update,
                       std::span<const std::uint8_t> bundle) override {
    auto release = release_of(update);
    if (!release) return std::move(release).take_error();
    auto outcome = updater_->install(app, **release, bundle);
    if (!outcome) return std::move(outcome).take_error();
    return {};
  }

 private:
  static base::Result<const Release*> release_of(const host::UpdateInfo& update) {
    // The cast gives null for an empty handle and for another kind of release alike. The returned
    // pointer lives only as long as the handle.
    const auto* handle = dynamic_cast<const ReleaseHandle*>(update.release.get());
    if (handle == nullptr) return base::err("This update was not found by the desktop updater.");
    return &handle->release;
  }

  std::shared_ptr<const Updater> updater_;
};

}  // namespace

std::shared_ptr<host::UpdaterService> make_updater_service(std::shared_ptr<const Updater> updater) {
  return std::make_shared<UpdaterService>(std::move(updater));
}

}  // namespace rorer_edazuri::desktop_updater
