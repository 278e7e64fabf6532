#pragma once
// Saving what a local http URL answers: the URL check every such save passes, and the download
// that streams the body into a temporary file beside the destination. The download sends no
// credential, uses no proxy of any kind and follows no redirect; it fetches exactly the URL that
// was checked, as the shared parser wrote it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/native/native_file_dialogs.h"
#include "base/http_client.h"
#include "base/result.h"
#include "base/time_limit.h"
#include "base/url.h"

namespace rorer_edazuri::native_file_dialogs {

inline base::TimeLimit kDownloadConnectLimit{"download connect", std::chrono::seconds(10)};
// The longest wait for the next bytes of a download; a download as a whole has no limit.
inline base::TimeLimit kDownloadIdleLimit{"download idle", std::chrono::seconds(30)};

inline constexpr std::string_view kLocalHttpOnlyText = "Only local http URLs can be saved.";

// The URL as parsed, when it is http without credentials on 127.0.0.0/8, ::1 or localhost.
base::Result<base::Url> check_local_http_url(std::string_view url);

// A body received piece by piece into the temporary file of `destination`, which is handed back
// unmoved (the caller decides whether it may replace a file). `status` is checked first: outside
// 200-299 the answer is "Download failed with status <code>." and no file is made.
class DownloadSink {
 public:
  explicit DownloadSink(std::filesystem::path destination) : destination_(std::move(destination)) {}
  base::Status head(long status);
  base::Status piece(std::span<const std::uint8_t> bytes);
  // The filled temporary file; an empty body still makes one.
  base::Result<ExportTempFile> take();
  // The error a handler gave, which stands over the transport's own.
  const std::optional<std::string>& own_error() const { return own_error_; }

 private:
  base::Status fail(base::Error error);
  std::filesystem::path destination_;
  std::optional<ExportTempFile> file_;
  std::optional<std::string> own_error_;
};

// Streams `url` into `destination` through a temporary file and moves it over the destination.
base::Status download_url_to_file(const base::Url& url, const std::filesystem::path& destination);

}  // namespace rorer_edazuri::native_file_dialogs
