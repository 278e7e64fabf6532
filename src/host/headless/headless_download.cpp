/*
 * Lets a test play the engine's side of a download, with the application's callbacks held in a
 * DownloadEnd until the test finishes or fails it. Both endings go through the same exchange under
 * the lock, so the first one wins and later ones do nothing. The callbacks then run unlocked and
 * may call back into the download.
 */
#include "host/headless/headless_download.h"

#include <utility>

namespace rorer_edazuri::host::headless {

base::Status HeadlessDownload::set_destination(const std::filesystem::path& path) {
  // As a real engine's handle does: the name is claimed, never taken from a file already there.
  if (auto claimed = claim_download_destination(path); !claimed) return claimed;
  std::lock_guard<std::mutex> lock(mutex_);
  destination_ = path;
  return {};
}
void HeadlessDownload::finish() { finish_at(destination()); }
void HeadlessDownload::finish_without_path() { finish_at(std::nullopt); }
void HeadlessDownload::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set even when the download has already ended; in that case fail() returns early and no
    // callback runs.
    cancelled_ = true;
  }
  fail("the download was cancelled");
}
void HeadlessDownload::on_finished(std::function<void(const std::filesystem::path&)> done) {
  std::lock_guard<std::mutex> lock(mutex_);
  end_.on_finished(std::move(done));
}
void HeadlessDownload::on_failed(std::function<void(const std::string&)> failed) {
  std::lock_guard<std::mutex> lock(mutex_);
  end_.on_failed(std::move(failed));
}
std::optional<std::filesystem::path> HeadlessDownload::destination() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destination_;
}
bool HeadlessDownload::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}
void HeadlessDownload::finish_at(std::optional<std::filesystem::path> reported) {
  DownloadEnd end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_.ended()) return;
    // The callbacks move out to a local and a fresh end takes their place. Ending that one too
    // keeps ended() true, so a cancel() made inside the callback finds nothing left to do.
    end = std::exchange(end_, DownloadEnd{});
    end_.finish({});  // marks this one ended
  }
  end.finish(reported.value_or(std::filesystem::path()));
}
void HeadlessDownload::fail(const std::string& error) {
  DownloadEnd end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (end_.ended()) return;
    end = std::exchange(end_, DownloadEnd{});
    end_.fail({});
  }
  end.fail(error);
}

}  // namespace rorer_edazuri::host::headless
