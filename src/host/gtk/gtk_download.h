#pragma once
// A WebKitDownload as the application's download handle. Every web context reports its downloads
// ("download-started"); the view a download belongs to is the one the engine names for it. The
// download waits in "decide-destination" until the application sets a destination or cancels.

#include <memory>
#include <mutex>
#include <string>

#include <webkit2/webkit2.h>

#include "host/download.h"

namespace rorer_edazuri::host::gtk {

class GtkBackend;

class GtkDownload final : public Download, public std::enable_shared_from_this<GtkDownload> {
 public:
  // Main thread: follows `download` from its start; the handle keeps itself alive until it ends.
  static void follow(GtkBackend& backend, WebKitDownload* download);
  ~GtkDownload() override;

  std::string url() const override { return url_; }
  std::string webview_label() const override { return label_; }
  std::string suggested_name() const override { return suggested_; }
  std::optional<std::uint64_t> expected_size() const override { return expected_size_; }
  base::Status set_destination(const std::filesystem::path& path) override;
  void cancel() override;
  void on_finished(std::function<void(const std::filesystem::path&)> done) override;
  void on_failed(std::function<void(const std::string&)> failed) override;

 private:
  GtkDownload(GtkBackend& backend, WebKitDownload* download);
  static gboolean on_decide_destination(WebKitDownload*, gchar* suggested, gpointer self);
  static void on_failed_signal(WebKitDownload*, GError* error, gpointer self);
  static void on_finished_signal(WebKitDownload*, gpointer self);

  GtkBackend& backend_;
  WebKitDownload* download_;
  std::string url_, label_, suggested_;
  std::optional<std::uint64_t> expected_size_;  // set with `suggested_`, before the application hears
  std::mutex mutex_;
  DownloadEnd end_;  // main thread once the download runs
  std::string failure_;
  std::shared_ptr<GtkDownload> self_;  // alive until the download ends
};

}  // namespace rorer_edazuri::host::gtk
