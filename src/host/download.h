#pragma once
// A download a page started in a webview. The back end hands each one, once its suggested name is
// known, to the application's one download handler (AppHandle::set_download_handler), which
// decides where it goes or cancels it; with no handler it is cancelled, so nothing is written
// where the application did not choose. The handle then reports, once, how the download ended.
//
// Every operation may be called from any thread; the callbacks run on the main thread.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace rorer_edazuri::host {

class Download {
 public:
  virtual ~Download() = default;
  // The address the download came from, and the view it started in ("" when the engine cannot
  // tell, such as a download asked for without a page).
  virtual std::string url() const = 0;
  virtual std::string webview_label() const = 0;
  // The file name the server or the page proposed.
  virtual std::string suggested_name() const = 0;
  // The file's length as the server announced it; nothing when it announced none.
  virtual std::optional<std::uint64_t> expected_size() const = 0;

  // Where the file is written; the download waits for this (or cancel()). The name is claimed
  // at once: a file already at that path is never touched, and the call fails instead.
  virtual base::Status set_destination(const std::filesystem::path& path) = 0;
  virtual void cancel() = 0;
  // How it ended: the file is complete at `path` (empty when the engine did not say where), or it
  // failed (cancelled included) with a text. Each download reports through its own callbacks, so
  // two downloads of one address are never taken for each other.
  virtual void on_finished(std::function<void(const std::filesystem::path& path)> done) = 0;
  virtual void on_failed(std::function<void(const std::string& error)> failed) = 0;
};

using DownloadHandler = std::function<void(std::shared_ptr<Download> download)>;

// Creates the empty file a download will fill, only where nothing is yet: what the handles do
// before their engine may write (or, failing, remove) anything there.
base::Status claim_download_destination(const std::filesystem::path& path);

// The end callbacks of one download, kept until it ends and then run once.
class DownloadEnd {
 public:
  void on_finished(std::function<void(const std::filesystem::path&)> done) { done_ = std::move(done); }
  void on_failed(std::function<void(const std::string&)> failed) { failed_ = std::move(failed); }
  void finish(const std::filesystem::path& path) {
    if (ended_) return;
    ended_ = true;
    if (done_) done_(path);
  }
  void fail(const std::string& error) {
    if (ended_) return;
    ended_ = true;
    if (failed_) failed_(error);
  }
  bool ended() const { return ended_; }

 private:
  bool ended_ = false;
  std::function<void(const std::filesystem::path&)> done_;
  std::function<void(const std::string&)> failed_;
};

}  // namespace rorer_edazuri::host
