#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "host/download.h"

namespace rorer_edazuri::host::headless {

// A download as a test drives it: it records where the application put it or whether it was
// cancelled, and the test ends it.
class HeadlessDownload final : public Download {
 public:
  HeadlessDownload(std::string label, std::string url, std::string suggested, std::optional<std::uint64_t> size)
      : label_(std::move(label)), url_(std::move(url)), suggested_(std::move(suggested)), size_(size) {}
  std::string url() const override { return url_; }
  std::string webview_label() const override { return label_; }
  std::string suggested_name() const override { return suggested_; }
  std::optional<std::uint64_t> expected_size() const override { return size_; }
  base::Status set_destination(const std::filesystem::path& path) override;
  void cancel() override;
  void on_finished(std::function<void(const std::filesystem::path&)> done) override;
  void on_failed(std::function<void(const std::string&)> failed) override;

  std::optional<std::filesystem::path> destination() const;
  bool cancelled() const;
  // The test ends it (call on the loop, as the toolkit reports it there): complete at its
  // destination, complete with no path reported, or failed.
  void finish();
  void finish_without_path();
  void fail(const std::string& error);

 private:
  std::string label_, url_, suggested_;
  std::optional<std::uint64_t> size_;
  mutable std::mutex mutex_;
  void finish_at(std::optional<std::filesystem::path> reported);

  std::optional<std::filesystem::path> destination_;
  bool cancelled_ = false;
  DownloadEnd end_;
};

}  // namespace rorer_edazuri::host::headless
